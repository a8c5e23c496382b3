#include "app/app_state.h"

namespace pixolind {

AppSettingsRecord& AppSettings() {
  static AppSettingsRecord settings;
  return settings;
}

void ResetAppSettings() {
  AppSettings().OutputImageEncode.store(1);
  AppSettings().OutputImageQualiRate.store(7);
}

}  // namespace pixolind
