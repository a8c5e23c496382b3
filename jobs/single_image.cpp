// The command behind "Einzelnes Bild schrumpfen": one chosen file, shrunk next to itself.
#include "jobs/shrink_jobs.h"
#include "platform/platform.h"

namespace pixolind {

void ShrinkSingleImage(const ShrinkSettings& settings) {
  Platform* platform = CurrentPlatform();
  if (!platform) return;
  const std::string path = platform->ChooseOpenFile(std::string(kAppTitle) + " Open Inputfile",
                                                    kPictureFileDefaultPattern, PictureFileFilter());
  if (path.empty()) return;
  ShrinkImageFile(path, OutputBaseBeside(path), settings);
  if (const JobProgress progress = JobProgressReporter()) progress(100);
}

}  // namespace pixolind
