// SPDX-License-Identifier: GPL-3.0-or-later
// Butteraugli measured from linear floats of the table and from the 8-bit rows: the same
// distances to the last bit, whole and away from a mosaic's seams, for JPEG-like, noisy,
// blurred, flat and extreme pictures, packed and padded rows; the same level found for a
// picture's JPEG either way; and a pair measured again, away from other seams, from its kept
// map: the figures of a fresh comparison, and none for a pair that differs in one byte.
#include "image/perceptual_distance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "image/quality_search.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

// Restores the default when a test ends.
class LinearTableSwitch {
 public:
  ~LinearTableSwitch() { AllowPerceptualDistanceLinearTable(true); }
};

struct Rows {
  int32_t width;
  int32_t height;
  int32_t pitch;
  std::vector<uint8_t> original;
  std::vector<uint8_t> distorted;
};

enum class Distortion { kNoise, kBlur, kQuantised, kInverted, kSame };

// A photograph-like picture, or a flat one, and a distortion of it, in rows of `pitch` bytes.
Rows MakeRows(int32_t width, int32_t height, int32_t pad, Distortion distortion, bool flat, uint32_t seed) {
  const test::Picture picture =
      flat ? test::MakeSolidPicture(width, height, 200, 40, 90) : test::MakeTestPicture(width, height, seed);
  const std::vector<uint8_t> rgb = test::CompositedRgb(picture);
  Rows rows{width, height, width * 3 + pad, {}, {}};
  rows.original.assign(static_cast<size_t>(rows.pitch) * height, 0x5A);
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(&rows.original[static_cast<size_t>(y) * rows.pitch], &rgb[static_cast<size_t>(y) * width * 3],
                static_cast<size_t>(width) * 3);
  }
  rows.distorted = rows.original;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t i = 0; i < width * 3; ++i) {
      const size_t at = static_cast<size_t>(y) * rows.pitch + i;
      const int v = rows.original[at];
      int d = v;
      switch (distortion) {
        case Distortion::kNoise: d = v + static_cast<int>((at * 2654435761u + seed) % 23) - 11; break;
        case Distortion::kBlur:
          if (i >= 3 && i < width * 3 - 3) d = (rows.original[at - 3] + 2 * v + rows.original[at + 3]) / 4;
          break;
        case Distortion::kQuantised: d = v / 24 * 24 + 12; break;
        case Distortion::kInverted: d = 255 - v; break;
        case Distortion::kSame: break;
      }
      rows.distorted[at] = static_cast<uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d);
    }
  }
  return rows;
}

struct Measured {
  PerceptualDistances whole;
  PerceptualDistances away_from_seams;
};

Measured Measure(const Rows& rows, bool linear_table) {
  AllowPerceptualDistanceLinearTable(linear_table);
  const MosaicSeams seams{32, 32, kQualitySampleSeamMargin};
  return {PerceptualDistancesOf(rows.original.data(), rows.distorted.data(), rows.width, rows.height, rows.pitch),
          PerceptualDistancesAwayFromSeams(rows.original.data(), rows.distorted.data(), rows.width, rows.height,
                                           rows.pitch, seams)};
}

// Equal to the last bit (a float's bytes, so that -0 and NaN would show too).
void ExpectSameBits(float linear, float bytes) {
  EXPECT_EQ(std::memcmp(&linear, &bytes, sizeof(float)), 0) << linear << " " << bytes;
}

TEST(PerceptualDistanceTest, LinearTableMeasuresExactlyAsTheBytes) {
  const LinearTableSwitch restore;
  if (!PerceptualDistanceUsesLinearTable()) GTEST_SKIP() << "no exact table on this processor: bytes only";
  struct Case {
    int32_t width;
    int32_t height;
    int32_t pad;
    Distortion distortion;
    bool flat;
  };
  const Case cases[] = {
      {128, 128, 0, Distortion::kNoise, false},   {96, 64, 5, Distortion::kBlur, false},
      {64, 96, 0, Distortion::kQuantised, false}, {256, 64, 3, Distortion::kInverted, false},
      {40, 40, 0, Distortion::kSame, false},      {64, 64, 1, Distortion::kNoise, true},
      {33, 90, 0, Distortion::kQuantised, true},  {200, 120, 0, Distortion::kBlur, false},
  };
  uint32_t seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pad " << c.pad << " distortion "
                                    << static_cast<int>(c.distortion) << (c.flat ? " flat" : ""));
    const Rows rows = MakeRows(c.width, c.height, c.pad, c.distortion, c.flat, seed++);
    const Measured linear = Measure(rows, true);
    const Measured bytes = Measure(rows, false);
    ASSERT_GE(bytes.whole.norm3, 0);
    ExpectSameBits(linear.whole.norm3, bytes.whole.norm3);
    ExpectSameBits(linear.whole.maximum, bytes.whole.maximum);
    ExpectSameBits(linear.away_from_seams.norm3, bytes.away_from_seams.norm3);
    ExpectSameBits(linear.away_from_seams.maximum, bytes.away_from_seams.maximum);
  }
}

TEST(PerceptualDistanceTest, JpegLevelLookTheSameEitherWay) {
  const LinearTableSwitch restore;
  if (!PerceptualDistanceUsesLinearTable()) GTEST_SKIP() << "no exact table on this processor: bytes only";
  test::InitCodecsOnce();
  const test::Picture picture = test::MakeTestPicture(176, 128, 9);
  const std::vector<uint8_t> rgb = test::CompositedRgb(picture);
  for (const int32_t level : {1, 4, 7, 10}) {
    SCOPED_TRACE(level);
    std::vector<uint8_t> linear(rgb.size());
    std::vector<uint8_t> bytes(rgb.size());
    AllowPerceptualDistanceLinearTable(true);
    ASSERT_TRUE(EncoderLevelLook(kFormatJpeg, rgb.data(), 176, 128, level, linear.data()));
    AllowPerceptualDistanceLinearTable(false);
    ASSERT_TRUE(EncoderLevelLook(kFormatJpeg, rgb.data(), 176, 128, level, bytes.data()));
    EXPECT_EQ(linear, bytes);
  }
}

TEST(PerceptualDistanceTest, PairMeasuredAgainGivesTheFiguresOfAFreshComparison) {
  const LinearTableSwitch restore;
  if (!PerceptualDistanceUsesLinearTable()) GTEST_SKIP() << "no exact table on this processor: bytes only";
  const Rows rows = MakeRows(128, 128, 2, Distortion::kNoise, false, 21);
  Rows other_original = rows;
  other_original.original[5 * rows.pitch + 7] ^= 1;
  Rows other_distorted = rows;
  other_distorted.distorted[100 * rows.pitch + 300] ^= 1;
  const MosaicSeams first{64, 64, kQualitySampleSeamMargin};
  struct Case {
    const Rows* rows;
    MosaicSeams seams;
  };
  // The table's and the bytes' maps are kept apart: measured the other way, each pair is fresh.
  const Case cases[] = {{&rows, first},
                        {&rows, {32, 32, 4}},
                        {&rows, {}},
                        {&other_original, {32, 32, 4}},
                        {&other_distorted, {32, 32, 4}}};
  AllowPerceptualDistanceLinearTable(true);
  PerceptualDistancesAwayFromSeams(rows.original.data(), rows.distorted.data(), 128, 128, rows.pitch, first);
  std::vector<PerceptualDistances> again;
  for (const Case& c : cases) {
    again.push_back(PerceptualDistancesAwayFromSeams(c.rows->original.data(), c.rows->distorted.data(), 128, 128,
                                                     c.rows->pitch, c.seams));
  }
  AllowPerceptualDistanceLinearTable(false);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const PerceptualDistances fresh = PerceptualDistancesAwayFromSeams(
        c.rows->original.data(), c.rows->distorted.data(), 128, 128, c.rows->pitch, c.seams);
    ASSERT_GT(fresh.norm3, 0);
    ExpectSameBits(again[i].norm3, fresh.norm3);
    ExpectSameBits(again[i].maximum, fresh.maximum);
  }
  EXPECT_NE(again[1].norm3, again[3].norm3);
}

}  // namespace
}  // namespace pixolind
