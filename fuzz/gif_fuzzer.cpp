// SPDX-License-Identifier: GPL-3.0-or-later
// GIF inputs through LoadImageFile: every decoder is asked, and the GIF decoder does the work.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs of other formats belong to the other targets.
  if (size < 3 || std::memcmp(data, "GIF", 3) != 0) return -1;
  pixolind::fuzz::LoadFromBytes(data, size);
  return 0;
}
