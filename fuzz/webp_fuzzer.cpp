// SPDX-License-Identifier: GPL-3.0-or-later
// WebP inputs (still and animated) through LoadImageFile: every decoder is asked, and the WebP
// decoder does the work.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs of other formats belong to the other targets.
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0) return -1;
  pixolind::fuzz::LoadFromBytes(data, size);
  return 0;
}
