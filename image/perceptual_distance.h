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
// given pitch; -1 when it cannot be computed (too small, out of memory). Runs on the calling
// thread.
float PerceptualDistance(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height,
                         int32_t pitch);

// Both figures of one comparison: the 3-norm above and the map's maximum (for the benchmarks).
struct PerceptualDistances {
  float norm3 = -1;
  float maximum = -1;
};
PerceptualDistances PerceptualDistancesOf(const uint8_t* original, const uint8_t* distorted, int32_t width,
                                          int32_t height, int32_t pitch);

// Leaves out of a measurement the pixels within `margin` of the inner borders of a mosaic of
// tiles of `tile_width` x `tile_height` (image/quality_search.h): an encoder's deblocking
// filters smooth the seams between unrelated tiles, which a picture has nowhere else.
struct MosaicSeams {
  int32_t tile_width = 0;  // 0: no seams
  int32_t tile_height = 0;
  int32_t margin = 0;
};

// Both butteraugli figures over the pixels away from the seams: the 3-norm as libjxl forms it
// (the mean of the 3-, 6- and 12-power means of the map) and the maximum. The maps of the last
// few comparisons of sample-sized pictures are kept: the same two pictures measured again (a
// level's goal measures the JPEG its search has just measured, away from other seams) take no
// second comparison.
PerceptualDistances PerceptualDistancesAwayFromSeams(const uint8_t* original, const uint8_t* distorted, int32_t width,
                                                     int32_t height, int32_t pitch, const MosaicSeams& seams);

// Opens libjxl and makes the process's first (small) measurement on a thread of its own, once
// per process, and returns at once: called before a picture that will be measured is loaded,
// so that its first measurement finds libjxl ready.
void PreparePerceptualDistance();

// libjxl measures in linear light. Where a table of its own conversion of the 8-bit values
// proves exact on this processor, measurements hand it linear floats (the same distances for
// less work), else the 8-bit rows. For tests that compare the two ways: whether the table is
// in use, and whether it may be (the default).
bool PerceptualDistanceUsesLinearTable();
void AllowPerceptualDistanceLinearTable(bool allowed);

// Structural similarity (SSIM: Gaussian window 11 x 11, sigma 1.5, K1 0.01, K2 0.03) over the
// window positions inside the picture, the mean of R, G and B: 1 for equal pictures, lower as
// structure is lost. It sees what the butteraugli norms weigh little, such as fine grain
// smoothed away. -1 when a side is below 11 pixels or memory runs out.
double StructuralSimilarity(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height,
                            int32_t pitch, const MosaicSeams& seams = {});

}  // namespace pixolind
