// Shared set-up of the decoder fuzz targets: codecs registered once, the loads' memory budget
// small (scripts/test.sh runs the targets with -malloc_limit_mb just above it and -rss_limit_mb
// above it and the fuzzer's own memory, so that a load costing more than its estimate is a
// finding), PNG checksums ignored so that mutations reach what lies behind them, and a load of
// the input through a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixolind::fuzz {

inline constexpr uint64_t kFuzzMemoryBudget = uint64_t{256} << 20;
// For throughput: a 7 KB input can declare a 56-megapixel PNG that the proportion rules must let
// through (deflate at its best), and decoding it under the sanitizers takes half a minute. At
// 16 megapixels a load stays within seconds, and a picture with its planes can still exceed
// the budget (four JPEG 2000 components: 320 MB), so refusals by the budget are fuzzed too.
inline constexpr uint64_t kFuzzPixelLimit = 4096 * 4096;

// Writes the data to this process's scratch file and loads it through LoadImageFile
// (all decoders, in registry order), releasing whatever was loaded.
void LoadFromBytes(const uint8_t* data, size_t size);

}  // namespace pixolind::fuzz
