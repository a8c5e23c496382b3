// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF inputs (both byte orders, classic and BigTIFF) through LoadImageFile: every decoder is
// asked, and the TIFF decoder does the work.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs of other formats belong to the other targets.
  if (size < 8) return -1;
  const bool little = data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0;
  const bool big = data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43);
  if (!little && !big) return -1;
  pixolind::fuzz::LoadFromBytes(data, size);
  return 0;
}
