// Shared set-up of the decoder fuzz targets: codecs registered once, the loads' memory budget
// small (scripts/test.sh runs the targets with -rss_limit_mb and -malloc_limit_mb just above
// it, so that a load costing more than its estimate is a finding), PNG checksums ignored so
// that mutations reach what lies behind them, and a load of the input through a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixolind::fuzz {

inline constexpr uint64_t kFuzzMemoryBudget = uint64_t{256} << 20;

// Writes the data to this process's scratch file and loads it through LoadImageFile
// (all decoders, in registry order), releasing whatever was loaded.
void LoadFromBytes(const uint8_t* data, size_t size);

}  // namespace pixolind::fuzz
