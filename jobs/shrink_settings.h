// SPDX-License-Identifier: GPL-3.0-or-later
// What a shrink takes from the program's settings, handed to the jobs as a value. The program
// and the batch command each build it from their own settings; the defaults live here.
#pragma once

#include <cstdint>

namespace pixolind {

inline constexpr int64_t kDefaultOutputFormat = 1;  // JPEG 2000 under ".jpg"
inline constexpr int64_t kDefaultQualityRate = 7;   // 1..10
inline constexpr bool kDefaultNeverBigger = false;
inline constexpr bool kDefaultIncludeSubfolders = false;
inline constexpr bool kDefaultAnyCaseExtensions = false;
inline constexpr int64_t kDefaultMetadata = 0;  // carry nothing
inline constexpr bool kDefaultKeepFileDate = false;

// How the shrink picks the output's pixel size (OutputSizeChoice).
inline constexpr int64_t kSizeByRule = 0;       // sides above 3000 ÷ 3, above 2000 ÷ 2
inline constexpr int64_t kSizeLongestSide = 1;  // the longer side at most max_side
inline constexpr int64_t kSizeFitBox = 2;       // inside fit_width x fit_height
inline constexpr int64_t kSizePercent = 3;      // scale_percent of each side
inline constexpr int64_t kDefaultSizeChoice = kSizeByRule;
inline constexpr int64_t kDefaultMaxSide = 1920;
inline constexpr int64_t kDefaultFitWidth = 1920;
inline constexpr int64_t kDefaultFitHeight = 1080;
inline constexpr int64_t kDefaultScalePercent = 50;
inline constexpr int64_t kDefaultMaxBytes = 0;  // no limit

struct ShrinkSettings {
  // OutputImageEncode: 1 = JPEG 2000, 2 = PNG, 3 = JPEG, 4 = WebP, 5 = AVIF; others write nothing.
  int64_t output_format = kDefaultOutputFormat;
  int64_t quality_rate = kDefaultQualityRate;  // OutputImageQualiRate
  // FolderIncludeSubfolders: folder jobs also take the sub-folders' files, mirrored below
  // the output folder.
  bool include_subfolders = kDefaultIncludeSubfolders;
  // FolderAnyCaseExtensions: folder jobs take IMG_0001.JPG too.
  bool any_case_extensions = kDefaultAnyCaseExtensions;
  // OutputNeverBigger: an output not smaller than its source is replaced by the source's bytes.
  bool never_bigger = kDefaultNeverBigger;
  // OutputMetadata: 0 = none, 1 = Exif, XMP and IPTC, 2 = all but the location (MetadataMode in
  // codecs/metadata.h); other values carry nothing.
  int64_t metadata = kDefaultMetadata;
  // OutputKeepFileDate: an output takes its source's modification and access times.
  bool keep_file_date = kDefaultKeepFileDate;
  // OutputSizeChoice and the values of each choice (OutputMaxSide, OutputFitWidth,
  // OutputFitHeight, OutputScalePercent); no choice ever enlarges.
  int64_t size_choice = kDefaultSizeChoice;
  int64_t max_side = kDefaultMaxSide;
  int64_t fit_width = kDefaultFitWidth;
  int64_t fit_height = kDefaultFitHeight;
  int64_t scale_percent = kDefaultScalePercent;
  // OutputMaxBytes: above 0, no output is larger (quality searched, then the picture made
  // smaller in steps when even the lowest quality is too big).
  int64_t max_bytes = kDefaultMaxBytes;
};

}  // namespace pixolind
