// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/console_platform.h"

#include <chrono>
#include <string>
#include <thread>

namespace pixolind {

// Keeps windows as a set of ids and writes alerts as lines to the error stream. One mutex guards
// both, so lines from several threads do not mix.
bool ConsolePlatform::OpenWindow(int id, const std::string&, int, int, int) {
  std::lock_guard lock(mutex_);
  windows_.insert(id);
  return true;
}

void ConsolePlatform::CloseWindow(int id) {
  std::lock_guard lock(mutex_);
  windows_.erase(id);
}

bool ConsolePlatform::IsWindowOpen(int id) const {
  std::lock_guard lock(mutex_);
  return windows_.count(id) != 0;
}

AlertAnswer ConsolePlatform::ShowAlert(AlertKind kind, const std::string&, const std::string& text) {
  // Held through the hook and the write: the mutex is not recursive, so the hook must not call
  // ShowAlert or the window methods.
  std::lock_guard lock(mutex_);
  if (kind == AlertKind::kError) error_count_.fetch_add(1);
  if (before_alert_) before_alert_();
  // One line per alert: a line break inside the text becomes a space.
  std::string line = text;
  // Replaced one for one, so "\r\n" becomes two spaces.
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::fprintf(errors_, "%s\n", line.c_str());
  std::fflush(errors_);
  return IsQuestion(kind) ? AlertAnswer::kNo : AlertAnswer::kOk;
}

void ConsolePlatform::WaitForEvents(int timeout_ms) {
  if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
}

}  // namespace pixolind
