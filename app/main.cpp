// Pixolind: the desktop program. Files and folders given as arguments (a file manager's
// "Open With") are shrunk like files and folders dropped on the main window.
#include <filesystem>
#include <string>
#include <vector>

#include "app/application.h"
#include "image/allocator_tuning.h"
#include "platform/qt/qt_platform.h"
#include "platform/quit_signals.h"

int main(int argc, char** argv) {
  pixolind::TuneAllocatorForLargeBlocks();
  pixolind::InstallQuitSignalHandlers();
  std::unique_ptr<pixolind::Platform> platform = pixolind::CreateQtPlatform(argc, argv);
  // The toolkit has taken its own options out of argv; the rest are paths, made absolute so
  // that alerts and questions name them in full.
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(argv[i], error);
    paths.push_back(error ? std::string(argv[i]) : path.lexically_normal().string());
  }
  // Returns only after a running folder job has stopped.
  const int status = pixolind::RunApplication(*platform, paths);
  pixolind::SetCurrentPlatform(nullptr);
  platform.reset();
  return status;
}
