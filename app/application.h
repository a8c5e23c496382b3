// SPDX-License-Identifier: GPL-3.0-or-later
// The application shell: start-up, the main window with its menu, the event loop and shutdown.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace pixolind {

// Runs start-up (after the platform services), the event loop until a quit action, and the
// shutdown of windows and images. `paths` (files and folders, the program's arguments) are
// handled like a drop once the main window shows. Returns the exit status (0).
int RunApplication(Platform& platform, const std::vector<std::string>& paths = {});

// The credit line of the main window.
extern const char kCreditLine[];

// What the program's command line asks for. `args` are the arguments after the program name
// (the toolkit's own options already taken out, or not yet: --help and --version are found
// either way). "--" makes every later argument a path.
struct ProgramCommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  std::vector<std::string> paths;  // kRun: the files and folders, in order
  std::string error;               // kUsageError: what is wrong, for "pixolind: <error>"
};
ProgramCommandLine ParseProgramCommandLine(const std::vector<std::string>& args);
// The text of --help and of --version.
extern const char kProgramHelp[];
std::string ProgramVersionText();

}  // namespace pixolind
