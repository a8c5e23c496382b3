// SPDX-License-Identifier: GPL-3.0-or-later
// A platform without a display, for the batch command: every alert becomes one line on
// standard error, questions are answered No, choosers return nothing, windows are kept only
// as records. Counts the error alerts so the caller can tell whether anything failed.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/platform.h"

namespace pixolind {

class ConsolePlatform : public Platform {
 public:
  explicit ConsolePlatform(FILE* errors = stderr) : errors_(errors) {}

  int ErrorCount() const { return error_count_.load(); }

  // Called before an alert line is written (the batch command clears its progress line).
  void SetBeforeAlert(std::function<void()> hook) { before_alert_ = std::move(hook); }

  bool OpenWindow(int id, const std::string&, int, int, int) override;
  void CloseWindow(int id) override;
  bool IsWindowOpen(int id) const override;
  void RaiseWindow(int) override {}
  bool CreateMenu(int, const std::string&, const std::vector<MenuItem>&) override { return true; }
  bool AddProgressBar(int, int, Rect) override { return true; }
  bool AddLabel(int, int, Rect, const std::string&) override { return true; }
  void SetLabelText(int, int, const std::string&) override {}
  bool AddButton(int, int, Rect, const std::string&) override { return true; }
  void SetShortcut(int, int, const std::string&) override {}
  bool AddList(int, int, Rect) override { return true; }
  bool AddCheckBox(int, int, Rect, const std::string&) override { return true; }
  void SetChecked(int, int, bool) override {}
  bool IsChecked(int, int) const override { return false; }
  bool AddTextField(int, int, Rect, const std::string&) override { return true; }
  void SetFieldText(int, int, const std::string&) override {}
  std::string FieldText(int, int) const override { return {}; }
  void AcceptDrops(int) override {}
  void ListInsert(int, int, int, const std::string&) override {}
  int ListCount(int, int) const override { return 0; }
  void ListSetData(int, int, int, long long) override {}
  long long ListData(int, int, int) const override { return 0; }
  void ListSelect(int, int, int) override {}
  int ListSelected(int, int) const override { return -1; }
  void SetProgress(int, int, int) override {}
  Event PollEvent() override { return Event{}; }
  // Nothing ever arrives: sleeps the whole timeout.
  void WaitForEvents(int timeout_ms) override;
  AlertAnswer ShowAlert(AlertKind kind, const std::string& heading, const std::string& text) override;
  std::string ChooseOpenFile(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::string ChooseFolder(const std::string&, const std::string&) override { return {}; }
  void RevealInFileManager(const std::string&) override {}

 private:
  FILE* errors_;
  mutable std::mutex mutex_;
  std::set<int> windows_;
  std::atomic<int> error_count_{0};
  std::function<void()> before_alert_;
};

}  // namespace pixolind
