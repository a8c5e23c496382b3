#include "app/app_state.h"

namespace pixolind {

AppSettingsRecord& AppSettings() {
  static AppSettingsRecord settings;
  return settings;
}

void ResetAppSettings() {
  const ShrinkSettings defaults;
  AppSettings().OutputImageEncode.store(defaults.output_format);
  AppSettings().OutputImageQualiRate.store(defaults.quality_rate);
  AppSettings().OutputNeverBigger.store(defaults.never_bigger);
  AppSettings().FolderIncludeSubfolders.store(defaults.include_subfolders);
  AppSettings().FolderAnyCaseExtensions.store(defaults.any_case_extensions);
  AppSettings().OutputMetadata.store(defaults.metadata);
  AppSettings().OutputKeepFileDate.store(defaults.keep_file_date);
}

ShrinkSettings CurrentShrinkSettings() {
  ShrinkSettings settings;
  settings.output_format = AppSettings().OutputImageEncode.load();
  settings.quality_rate = AppSettings().OutputImageQualiRate.load();
  settings.never_bigger = AppSettings().OutputNeverBigger.load();
  settings.include_subfolders = AppSettings().FolderIncludeSubfolders.load();
  settings.any_case_extensions = AppSettings().FolderAnyCaseExtensions.load();
  settings.metadata = AppSettings().OutputMetadata.load();
  settings.keep_file_date = AppSettings().OutputKeepFileDate.load();
  return settings;
}

}  // namespace pixolind
