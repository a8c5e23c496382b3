// Pixolind: the desktop program. Takes no arguments; documents handed over are ignored.
#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "image/allocator_tuning.h"
#include "jobs/folder_job.h"
#include "platform/qt/qt_platform.h"

int main(int argc, char** argv) {
  pixolind::TuneAllocatorForLargeBlocks();
  std::unique_ptr<pixolind::Platform> platform = pixolind::CreateQtPlatform(argc, argv);
  const int status = pixolind::RunApplication(*platform);
  if (pixolind::FolderJobWorking()) {
    // A folder worker may still be shrinking: end the process without running destructors
    // under its feet. A half-written picture stays under its hidden temporary name.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  pixolind::SetCurrentPlatform(nullptr);
  platform.reset();
  return status;
}
