// SPDX-License-Identifier: GPL-3.0-or-later
// Pixolind: the desktop program. Files and folders given as arguments (a file manager's
// "Open With") are shrunk like files and folders dropped on the main window.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/application.h"
#include "image/allocator_tuning.h"
#include "platform/qt/qt_platform.h"
#include "platform/quit_signals.h"

namespace {

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

}  // namespace

int main(int argc, char** argv) {
  // --help and --version need no display: answered before the toolkit starts.
  const pixolind::ProgramCommandLine early = pixolind::ParseProgramCommandLine(Arguments(argc, argv));
  if (early.action == pixolind::ProgramCommandLine::Action::kHelp) {
    std::fputs(pixolind::kProgramHelp, stdout);
    return 0;
  }
  if (early.action == pixolind::ProgramCommandLine::Action::kVersion) {
    std::fputs(pixolind::ProgramVersionText().c_str(), stdout);
    return 0;
  }
  pixolind::TuneAllocatorForLargeBlocks();
  pixolind::InstallQuitSignalHandlers();
  std::unique_ptr<pixolind::Platform> platform = pixolind::CreateQtPlatform(argc, argv);
  // The toolkit has taken its own options out of argv; what is left is the program's.
  const pixolind::ProgramCommandLine command = pixolind::ParseProgramCommandLine(Arguments(argc, argv));
  if (command.action == pixolind::ProgramCommandLine::Action::kUsageError) {
    std::fprintf(stderr, "pixolind: %s\nTry 'pixolind --help' for more information.\n", command.error.c_str());
    return 2;
  }
  // Paths made absolute so that alerts and questions name them in full.
  std::vector<std::string> paths;
  for (const std::string& arg : command.paths) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(arg, error);
    paths.push_back(error ? arg : path.lexically_normal().string());
  }
  // Returns only after a running folder job has stopped.
  const int status = pixolind::RunApplication(*platform, paths);
  pixolind::SetCurrentPlatform(nullptr);
  platform.reset();
  return status;
}
