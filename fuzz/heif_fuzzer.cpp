// SPDX-License-Identifier: GPL-3.0-or-later
// HEIF inputs (HEIC and AVIF) through LoadImageFile: every decoder is asked, and the HEIF
// decoder does the work.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs of other formats belong to the other targets: a HEIF file opens with its file type box.
  if (size < 12 || std::memcmp(data + 4, "ftyp", 4) != 0) return -1;
  pixolind::fuzz::LoadFromBytes(data, size);
  return 0;
}
