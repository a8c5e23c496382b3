// SPDX-License-Identifier: GPL-3.0-or-later
// Shared set-up of the decoder fuzz targets: codecs registered once, the loads' memory budget
// small (scripts/test.sh runs the targets with -malloc_limit_mb just above it and -rss_limit_mb
// above it and the fuzzer's own memory, so that a load costing more than its estimate is a
// finding), PNG checksums ignored so that mutations reach what lies behind them, and a load of
// the input through a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixolind::fuzz {

// Small enough that ordinary inputs reach it (a 2048 x 2048 picture of four JPEG 2000
// components needs 80 MB, a few screens of GIF frames as much), so refusals by the budget are
// fuzzed too.
inline constexpr uint64_t kFuzzMemoryBudget = uint64_t{64} << 20;
// For throughput: a 7 KB input can declare a 56-megapixel PNG that the proportion rules must let
// through (deflate at its best), and a load of that size takes seconds under the sanitizers;
// with larger pictures allowed the PNG target ran 8 times fewer inputs a second. Pictures
// beyond the limit are the benchmark's and the hostile-file tests' (bench/hostile, tests/).
inline constexpr uint64_t kFuzzPixelLimit = 2048 * 2048;

// Writes the data to this process's scratch file and loads it through LoadImageFile (all
// decoders, in registry order), or, for inputs ending in an odd byte, through the shrink's
// LoadResizedImage halving the sides; releases whatever was loaded.
void LoadFromBytes(const uint8_t* data, size_t size);

// For inputs going the shrink's way: the picture from streamed rows must be the one from the
// whole picture (a difference traps). Returns false when the input goes the other way.
bool CompareStreamedWithWhole(const uint8_t* data, size_t size);

}  // namespace pixolind::fuzz
