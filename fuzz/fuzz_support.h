// Shared set-up of the decoder fuzz targets: codecs registered once, a pixel limit so that a
// tiny file cannot ask for gigabytes, and a load of the input through a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixolind::fuzz {

inline constexpr uint64_t kFuzzPixelLimit = 2048 * 2048;

// Writes the data to this process's scratch file and loads it through LoadImageFile
// (all decoders, in registry order), releasing whatever was loaded.
void LoadFromBytes(const uint8_t* data, size_t size);

}  // namespace pixolind::fuzz
