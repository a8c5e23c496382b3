// SPDX-License-Identifier: GPL-3.0-or-later
// A plain, step-by-step reading of the palette quantiser (learning in gamma space, unbias,
// sort, index, the nearest-entry search that ends each direction on its own, dithering):
// the fast quantiser must give the same palette and the same indices.
#pragma once

#include <cstdint>
#include <vector>

namespace pixolind::test {

struct ReferenceQuantized {
  std::vector<uint8_t> palette;  // 4 bytes R, G, B, A for each of the 2^depth entries
  std::vector<uint8_t> indices;  // one palette index per pixel, rows top-down, unpacked
};

// RGBA pixels with pitch 4 x width; depth 1, 2, 4 or 8.
ReferenceQuantized ReferenceQuantize(const uint8_t* rgba, int width, int height, int depth, bool dither);

// g[i] = 255 x (i / 255)^(1 / 1.8), to the nearest integer.
std::vector<double> ReferenceGammaTable();

}  // namespace pixolind::test
