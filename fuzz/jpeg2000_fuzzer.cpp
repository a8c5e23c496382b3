// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: any input loaded through all decoders in registry order, seeded with JPEG 2000 files.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pixolind::fuzz::LoadFromBytes(data, size);
  return 0;
}
