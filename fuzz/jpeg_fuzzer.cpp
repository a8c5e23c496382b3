// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG inputs through LoadImageFile: every decoder is asked, and the JPEG decoder does the work.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs of other formats belong to the other targets.
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return -1;
  pixolind::fuzz::LoadFromBytes(data, size);
  return 0;
}
