// SPDX-License-Identifier: GPL-3.0-or-later
// The size rule of the shrink: sides above 3000 pixels divide both sides by 3, sides above
// 2000 by 2; smaller pictures keep their size.
#pragma once

#include <cstdint>

namespace pixolind {

struct ShrunkSize {
  int32_t width = 0;
  int32_t height = 0;
};

// Integer division truncating toward zero, one divisor for both sides, applied once.
inline ShrunkSize ShrunkSizeOf(int32_t width, int32_t height) {
  const int32_t divisor = (width > 3000 || height > 3000) ? 3 : (width > 2000 || height > 2000) ? 2 : 1;
  return {width / divisor, height / divisor};
}

}  // namespace pixolind
