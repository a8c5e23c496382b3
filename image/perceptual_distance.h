// SPDX-License-Identifier: GPL-3.0-or-later
// Perceptual distance between two pictures: the butteraugli distance of libjxl (0 for equal
// pictures; about 1 where a difference starts to be seen at a normal viewing distance), taken
// as the 3-norm over the picture's distance map, which is steadier than its maximum.
#pragma once

#include <cstdint>

namespace pixolind {

// Smallest side the distance is computed for; smaller pictures give -1.
inline constexpr int32_t kPerceptualDistanceMinSide = 8;

// Distance of `distorted` from `original`, both 8-bit sRGB rows of 3 bytes a pixel with the
// given pitch; -1 when it cannot be computed (too small, out of memory). Uses two threads.
float PerceptualDistance(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height,
                         int32_t pitch);

// Both figures of one comparison: the 3-norm above and the map's maximum (for the benchmarks).
struct PerceptualDistances {
  float norm3 = -1;
  float maximum = -1;
};
PerceptualDistances PerceptualDistancesOf(const uint8_t* original, const uint8_t* distorted, int32_t width,
                                          int32_t height, int32_t pitch);

}  // namespace pixolind
