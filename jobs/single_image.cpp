// SPDX-License-Identifier: GPL-3.0-or-later
// The command behind "Einzelnes Bild schrumpfen": one chosen file, shrunk next to itself.
#include "jobs/shrink_jobs.h"
#include "platform/platform.h"

namespace pixolind {

// Asks the current platform for a picture, passes its path and an output base derived from it to
// ShrinkImageFile, then reports progress and, if the picture was scaled to fit, its new size.
// Without a platform or a chosen file it returns before shrinking.
void ShrinkSingleImage(const ShrinkSettings& settings) {
  Platform* platform = CurrentPlatform();
  if (!platform) return;
  const std::string path = platform->ChooseOpenFile(std::string(kAppTitle) + " Open Inputfile",
                                                    kPictureFileDefaultPattern, PictureFileFilter());
  if (path.empty()) return;
  const ShrinkResult result = ShrinkImageFile(path, OutputBaseBeside(path), settings);
  // The reporter can be empty, so it is tested before the call.
  if (const JobProgress progress = JobProgressReporter()) progress(100);
  if (result.scaled_to_fit) {
    platform->ShowAlert(AlertKind::kNotice, kAppTitle,
                        "Das Bild wurde auf " + std::to_string(result.width) + " x " + std::to_string(result.height) +
                            " Pixel verkleinert, damit die Dateigröße eingehalten wird: " + result.output);
  }
}

}  // namespace pixolind
