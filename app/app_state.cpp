// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/app_state.h"

namespace pixolind {

// Holds the one settings record of the process and copies it to and from the plain ShrinkSettings
// that jobs take. The record is a function-local static, so it is built on first use and shared by
// all threads. Start-up resets it before the settings file is loaded. Each field is atomic by
// itself, but the record as a whole is not locked.
AppSettingsRecord& AppSettings() {
  static AppSettingsRecord settings;
  return settings;
}

// The defaults come from a freshly built ShrinkSettings. A new option needs a store here and a
// load in CurrentShrinkSettings, or it never reaches the jobs.
void ResetAppSettings() {
  const ShrinkSettings defaults;
  AppSettings().OutputImageEncode.store(defaults.output_format);
  AppSettings().OutputImageQualiRate.store(defaults.quality_rate);
  AppSettings().OutputNeverBigger.store(defaults.never_bigger);
  AppSettings().FolderIncludeSubfolders.store(defaults.include_subfolders);
  AppSettings().FolderAnyCaseExtensions.store(defaults.any_case_extensions);
  AppSettings().OutputMetadata.store(defaults.metadata);
  AppSettings().OutputKeepFileDate.store(defaults.keep_file_date);
  AppSettings().OutputSizeChoice.store(defaults.size_choice);
  AppSettings().OutputMaxSide.store(defaults.max_side);
  AppSettings().OutputFitWidth.store(defaults.fit_width);
  AppSettings().OutputFitHeight.store(defaults.fit_height);
  AppSettings().OutputScalePercent.store(defaults.scale_percent);
  AppSettings().OutputMaxBytes.store(defaults.max_bytes);
}

// Returns a copy, which later saves leave unchanged. Fields are loaded one after another, so a
// save on another thread in between can give a mix of old and new values.
ShrinkSettings CurrentShrinkSettings() {
  ShrinkSettings settings;
  settings.output_format = AppSettings().OutputImageEncode.load();
  settings.quality_rate = AppSettings().OutputImageQualiRate.load();
  settings.never_bigger = AppSettings().OutputNeverBigger.load();
  settings.include_subfolders = AppSettings().FolderIncludeSubfolders.load();
  settings.any_case_extensions = AppSettings().FolderAnyCaseExtensions.load();
  settings.metadata = AppSettings().OutputMetadata.load();
  settings.keep_file_date = AppSettings().OutputKeepFileDate.load();
  settings.size_choice = AppSettings().OutputSizeChoice.load();
  settings.max_side = AppSettings().OutputMaxSide.load();
  settings.fit_width = AppSettings().OutputFitWidth.load();
  settings.fit_height = AppSettings().OutputFitHeight.load();
  settings.scale_percent = AppSettings().OutputScalePercent.load();
  settings.max_bytes = AppSettings().OutputMaxBytes.load();
  return settings;
}

}  // namespace pixolind
