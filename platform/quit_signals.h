// SIGTERM, SIGINT and SIGHUP (logout, Ctrl-C, a closed terminal) turned into a quit request that
// both programs poll, so they end through their own orderly path instead of dying mid-file.
#pragma once

namespace pixolind {

// Installs the handlers (once; later calls do nothing).
void InstallQuitSignalHandlers();
// The first quit signal received, or 0.
int QuitSignalReceived();
// Forgets a received signal (tests).
void ClearQuitSignal();

}  // namespace pixolind
