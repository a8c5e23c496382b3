// Pixolind: the desktop program. Takes no arguments; documents handed over are ignored.
#include "app/application.h"
#include "image/allocator_tuning.h"
#include "platform/qt/qt_platform.h"
#include "platform/quit_signals.h"

int main(int argc, char** argv) {
  pixolind::TuneAllocatorForLargeBlocks();
  pixolind::InstallQuitSignalHandlers();
  std::unique_ptr<pixolind::Platform> platform = pixolind::CreateQtPlatform(argc, argv);
  // Returns only after a running folder job has stopped.
  const int status = pixolind::RunApplication(*platform);
  pixolind::SetCurrentPlatform(nullptr);
  platform.reset();
  return status;
}
