// SPDX-License-Identifier: GPL-3.0-or-later
// SIGTERM, SIGINT and SIGHUP (logout, Ctrl-C, a closed terminal) turned into a quit request that
// both programs poll, so they end through their own orderly path instead of dying mid-file.
// A signal the caller set to be ignored (nohup, a shell's background job) stays ignored. A
// second quit signal ends the process at once by that signal, after removing the temporary
// files registered below.
#pragma once

namespace pixolind {

// Installs the handlers (once; later calls do nothing).
void InstallQuitSignalHandlers();
// The first quit signal received, or 0.
int QuitSignalReceived();
// Forgets a received signal (tests).
void ClearQuitSignal();

// The read end of a pipe that becomes readable when a quit signal arrives, for event loops
// that wait in a toolkit (a modal dialog's loop); -1 if the pipe could not be made. Made on
// the first call, also before the handlers are installed.
int QuitSignalDescriptor();
// Empties that pipe, so that its readability means a new signal.
void DrainQuitSignalDescriptor();

// Gives the quit signals this program catches their default action back (the end of the
// work, where a signal need not wait for anything).
void StopCatchingQuitSignals();
// Ends the process by `signal_number` with the signal's default action, as shells expect of a
// program stopped by Ctrl-C (a calling loop sees it and stops too). Returns only if the
// process survived it.
void EndByQuitSignal(int signal_number);

// A file that a second quit signal removes before it ends the process (a temporary output
// being written). Registered for its lifetime; a path that does not fit is simply not covered.
class QuitSignalTemporaryFile {
 public:
  explicit QuitSignalTemporaryFile(const char* path);
  ~QuitSignalTemporaryFile();
  QuitSignalTemporaryFile(const QuitSignalTemporaryFile&) = delete;
  QuitSignalTemporaryFile& operator=(const QuitSignalTemporaryFile&) = delete;

 private:
  int slot_;
};

}  // namespace pixolind
