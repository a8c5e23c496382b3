#include "platform/quit_signals.h"

#include <signal.h>

#include <atomic>

namespace pixolind {

namespace {

std::atomic<int> g_quit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

void OnQuitSignal(int signal_number) {
  int none = 0;
  g_quit_signal.compare_exchange_strong(none, signal_number);
}

}  // namespace

void InstallQuitSignalHandlers() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    // Restarted system calls: a signal must not make a read or write in a codec fail.
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);
    return true;
  }();
  (void)installed;
}

int QuitSignalReceived() { return g_quit_signal.load(); }

void ClearQuitSignal() { g_quit_signal.store(0); }

}  // namespace pixolind
