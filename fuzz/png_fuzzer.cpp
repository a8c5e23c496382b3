// SPDX-License-Identifier: GPL-3.0-or-later
// PNG inputs through LoadImageFile: every decoder is asked, and the PNG decoder does the work.
// Inputs going the shrink's way are loaded with their rows streamed and whole, and the two
// pictures compared: the streamed rows are the decoder's own reading, the whole picture libpng's.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Inputs of other formats belong to the other targets.
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return -1;
  if (!pixolind::fuzz::CompareStreamedWithWhole(data, size)) pixolind::fuzz::LoadFromBytes(data, size);
  return 0;
}
