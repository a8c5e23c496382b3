// The command behind "Einzelnes Bild schrumpfen": one chosen file, shrunk next to itself.
#include "app/app_state.h"
#include "jobs/shrink_jobs.h"
#include "platform/platform.h"

namespace pixolind {

void ShrinkSingleImage() {
  Platform* platform = CurrentPlatform();
  if (!platform) return;
  const std::string filter = "Unterstütze Bilddateien (png,jpg,jpeg,gif)|*.png;*.jpg;*.jpeg;*.gif";
  const std::string path = platform->ChooseOpenFile(std::string(kAppTitle) + " Open Inputfile", "*.jpg", filter);
  if (path.empty()) return;
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  ShrinkImageFile(path, folder + "compres_" + FileNameWithoutExtension(path));
  platform->SetProgress(kMainWindow, kProgressBar, 100);
}

}  // namespace pixolind
