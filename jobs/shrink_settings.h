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
};

}  // namespace pixolind
