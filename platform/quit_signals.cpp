// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/quit_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pixolind {

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_quit_signal{0};
std::atomic<int> g_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// Files a second signal removes. A slot is free, being filled by its owner, held, or taken by
// the handler; only the handler reads a taken slot, and its owner never reuses it.
enum SlotState : int { kSlotFree, kSlotFilling, kSlotHeld, kSlotTaken };
struct TemporarySlot {
  std::atomic<int> state{kSlotFree};
  char path[PATH_MAX];
};
// Two folder-job lanes and the GUI thread's own shrink write at most a few at a time.
constexpr int kTemporarySlots = 16;
TemporarySlot g_temporaries[kTemporarySlots];

// Async-signal-safe: atomics, unlink, sigaction, raise, write.
void RemoveTemporaryFiles() {
  for (TemporarySlot& slot : g_temporaries) {
    int held = kSlotHeld;
    if (slot.state.compare_exchange_strong(held, kSlotTaken)) unlink(slot.path);
  }
}

void OnQuitSignal(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  if (!g_quit_signal.compare_exchange_strong(none, signal_number)) {
    // The second one: the user does not want to wait for the picture in hand. The raised
    // signal stays pending while this handler runs (it is blocked here) and ends the process
    // with the default action as soon as the handler returns.
    RemoveTemporaryFiles();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
  }
  if (const int fd = g_pipe_write.load(); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);  // a full pipe is awake already
  }
  errno = saved_errno;
}

}  // namespace

void InstallQuitSignalHandlers() {
  static const bool installed = [] {
    QuitSignalDescriptor();
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kQuitSignals) sigaddset(&action.sa_mask, signal_number);
    // Restarted system calls: a signal must not make a read or write in a codec fail.
    action.sa_flags = SA_RESTART;
    for (const int signal_number : kQuitSignals) {
      // What the caller ignores (nohup: SIGHUP; a shell's background job: SIGINT) stays
      // ignored, as for any program.
      struct sigaction inherited {};
      if (sigaction(signal_number, nullptr, &inherited) == 0 && !(inherited.sa_flags & SA_SIGINFO) &&
          inherited.sa_handler == SIG_IGN) {
        continue;
      }
      sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

int QuitSignalReceived() { return g_quit_signal.load(); }

void ClearQuitSignal() {
  g_quit_signal.store(0);
  DrainQuitSignalDescriptor();
}

int QuitSignalDescriptor() {
  static const int read_end = [] {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_pipe_write.store(ends[1]);
    return ends[0];
  }();
  return read_end;
}

void DrainQuitSignalDescriptor() {
  const int fd = QuitSignalDescriptor();
  if (fd < 0) return;
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

void StopCatchingQuitSignals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (const int signal_number : kQuitSignals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == OnQuitSignal) {
      sigaction(signal_number, &default_action, nullptr);
    }
  }
}

void EndByQuitSignal(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  if (sigaction(signal_number, &default_action, nullptr) != 0) return;
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal_number);
}

QuitSignalTemporaryFile::QuitSignalTemporaryFile(const char* path) : slot_(-1) {
  const size_t length = std::strlen(path);
  if (length >= PATH_MAX) return;
  for (int i = 0; i < kTemporarySlots; ++i) {
    int free_slot = kSlotFree;
    if (!g_temporaries[i].state.compare_exchange_strong(free_slot, kSlotFilling)) continue;
    std::memcpy(g_temporaries[i].path, path, length + 1);
    g_temporaries[i].state.store(kSlotHeld);
    slot_ = i;
    return;
  }
}

QuitSignalTemporaryFile::~QuitSignalTemporaryFile() {
  if (slot_ < 0) return;
  // A slot the handler took stays taken: the process is ending.
  int held = kSlotHeld;
  g_temporaries[slot_].state.compare_exchange_strong(held, kSlotFree);
}

}  // namespace pixolind
