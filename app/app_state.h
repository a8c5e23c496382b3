// SPDX-License-Identifier: GPL-3.0-or-later
// Program-wide state of the application: the settings (title and ids come with it).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "jobs/shrink_settings.h"
#include "platform/platform.h"
#include "platform/window_ids.h"

namespace pixolind {

// Output format, quality, never bigger, metadata, file dates, the folder options, the size choice
// and the byte limit, as loaded from and saved to config.dat. Atomic: the GUI thread saves new
// values while other code may read them.
struct AppSettingsRecord {
  std::atomic<int64_t> OutputImageEncode{kDefaultOutputFormat};
  std::atomic<int64_t> OutputImageQualiRate{kDefaultQualityRate};
  std::atomic<bool> OutputNeverBigger{kDefaultNeverBigger};
  std::atomic<bool> FolderIncludeSubfolders{kDefaultIncludeSubfolders};
  std::atomic<bool> FolderAnyCaseExtensions{kDefaultAnyCaseExtensions};
  std::atomic<int64_t> OutputMetadata{kDefaultMetadata};
  std::atomic<bool> OutputKeepFileDate{kDefaultKeepFileDate};
  std::atomic<int64_t> OutputSizeChoice{kDefaultSizeChoice};
  std::atomic<int64_t> OutputMaxSide{kDefaultMaxSide};
  std::atomic<int64_t> OutputFitWidth{kDefaultFitWidth};
  std::atomic<int64_t> OutputFitHeight{kDefaultFitHeight};
  std::atomic<int64_t> OutputScalePercent{kDefaultScalePercent};
  std::atomic<int64_t> OutputMaxBytes{kDefaultMaxBytes};
};
AppSettingsRecord& AppSettings();
void ResetAppSettings();  // the defaults
// The settings a shrink started now uses.
ShrinkSettings CurrentShrinkSettings();

}  // namespace pixolind
