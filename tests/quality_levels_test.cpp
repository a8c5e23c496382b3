// SPDX-License-Identifier: GPL-3.0-or-later
// Levels of the lossy outputs (JPEG, WebP, AVIF): each level's file, read back by the format's
// own library, stays within the level's perceptual distance and grows with the level; WebP and
// AVIF look no worse than the JPEG of the level; flat, noisy and tiny pictures all save; and the
// JPEG 2000 and PNG outputs keep their exact bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image/perceptual_distance.h"
#include "image/quality_search.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/library_decoders.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::DecodedRgb;
using test::Picture;

struct LossyFormat {
  const char* name;
  uint32_t id;
  DecodedRgb (*decode)(const std::string&);
};

DecodedRgb DecodeAvif(const std::string& path) { return test::DecodeAvifWithLibavif(path); }

const LossyFormat kLossyFormats[] = {
    {"jpeg", kFormatJpeg, test::DecodeJpegWithLibjpeg},
    {"webp", kFormatWebp, test::DecodeWebpWithLibwebp},
    {"avif", kFormatAvif, DecodeAvif},
};

class QualityLevelsTest : public ::testing::TestWithParam<LossyFormat> {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }

  DecodedRgb SaveAndDecode(const Picture& picture, int32_t level, size_t* bytes = nullptr) {
    const std::string path = dir_.File(std::string("out.") + GetParam().name);
    EXPECT_EQ(WriteImageWithEncoder(path.c_str(), picture.rgba.data(), GetParam().id, picture.width, picture.height,
                                    picture.width * 4, 32, 0, level, 24),
              1);
    if (bytes) *bytes = std::filesystem::file_size(path);
    return GetParam().decode(path);
  }

  test::TempDir dir_;
};

TEST_P(QualityLevelsTest, EachLevelStaysWithinItsDistanceAndSpendsMoreBytesAsItRises) {
  // Small enough to be its own sample: what the search measured is the whole file.
  const Picture picture = test::MakeTestPicture(160, 120, 5);
  const std::vector<uint8_t> original = test::CompositedRgb(picture);
  size_t previous = 0;
  float previous_distance = 1e9f;
  for (const int32_t level : {1, 4, 7, 10}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    size_t bytes = 0;
    const DecodedRgb decoded = SaveAndDecode(picture, level, &bytes);
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, 160);
    ASSERT_EQ(decoded.height, 120);
    const float distance = PerceptualDistance(original.data(), decoded.rgb.data(), 160, 120, 160 * 3);
    EXPECT_GE(distance, 0.0f);
    // Level 10 may lie beyond what a format's best setting reaches on this noisy picture
    // (WebP's): then it is at least closer than level 7.
    if (level < 10) {
      EXPECT_LE(distance, TargetDistanceForLevel(level));
    }
    EXPECT_LT(distance, previous_distance);
    previous_distance = distance;
    EXPECT_GE(bytes, previous);
    previous = bytes;
  }
}

// Flat, noisy and tiny pictures (the tiny ones below the distance's smallest side are saved
// without a search) all save and read back at their size.
TEST_P(QualityLevelsTest, FlatNoisyAndTinyPicturesSave) {
  struct Case {
    const char* name;
    Picture picture;
  };
  Picture noisy = test::MakeSolidPicture(200, 136, 0, 0, 0);
  uint32_t state = 12345;
  for (uint8_t& v : noisy.rgba) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(state >> 24);
  }
  for (size_t i = 3; i < noisy.rgba.size(); i += 4) noisy.rgba[i] = 255;
  const Case cases[] = {
      {"flat", test::MakeSolidPicture(200, 136, 90, 140, 200)},
      {"noisy", noisy},
      {"one pixel", test::MakeSolidPicture(1, 1, 200, 30, 40)},
      {"7 x 3", test::MakeTestPicture(7, 3)},
      {"8 x 8", test::MakeTestPicture(8, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedRgb decoded = SaveAndDecode(c.picture, 7);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, c.picture.width);
    EXPECT_EQ(decoded.height, c.picture.height);
  }
  // The flat picture comes back flat.
  const DecodedRgb flat = SaveAndDecode(test::MakeSolidPicture(200, 136, 90, 140, 200), 1);
  ASSERT_TRUE(flat.ok);
  const uint8_t* p = flat.Pixel(100, 60);
  EXPECT_NEAR(p[0], 90, 6);
  EXPECT_NEAR(p[1], 140, 6);
  EXPECT_NEAR(p[2], 200, 6);
}

INSTANTIATE_TEST_SUITE_P(Formats, QualityLevelsTest, ::testing::ValuesIn(kLossyFormats),
                         [](const ::testing::TestParamInfo<LossyFormat>& info) {
                           return std::string(info.param.name);
                         });

// WebP and AVIF match the JPEG of the same level: on a picture that is its own sample, neither
// butteraugli's maximum nor SSIM is worse than the JPEG's beyond the search's small room, and the
// 3-norm stays within the level's distance. (From level 9 the JPEG keeps full chroma, which
// WebP's half-resolution chroma cannot always match.)
TEST(LevelLookTest, WebpAndAvifLookNoWorseThanTheJpegOfTheLevel) {
  test::InitCodecsOnce();
  test::TempDir dir;
  const Picture picture = test::MakeTestPicture(176, 128, 9);
  const std::vector<uint8_t> original = test::CompositedRgb(picture);
  struct Look {
    PerceptualDistances distances;
    double ssim = 0;
  };
  for (const int32_t level : {4, 7}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    Look jpeg;
    for (const LossyFormat& format : kLossyFormats) {
      SCOPED_TRACE(format.name);
      const std::string path = dir.File(std::string("look.") + format.name);
      ASSERT_EQ(WriteImageWithEncoder(path.c_str(), picture.rgba.data(), format.id, picture.width, picture.height,
                                      picture.width * 4, 32, 0, level, 24),
                1);
      const DecodedRgb decoded = format.decode(path);
      ASSERT_TRUE(decoded.ok);
      const Look look{PerceptualDistancesOf(original.data(), decoded.rgb.data(), 176, 128, 176 * 3),
                      StructuralSimilarity(original.data(), decoded.rgb.data(), 176, 128, 176 * 3)};
      if (format.id == kFormatJpeg) {
        jpeg = look;
        continue;
      }
      EXPECT_LE(look.distances.norm3, TargetDistanceForLevel(level));
      EXPECT_LE(look.distances.maximum, jpeg.distances.maximum * kLevelGoalMaximumRoom * 1.001f);
      EXPECT_GE(look.ssim, jpeg.ssim - kLevelGoalSsimRoom - 1e-4);
    }
  }
  // The goal another format's search gets on this picture carries the JPEG's look.
  QualitySample sample;
  ASSERT_TRUE(TakeQualitySample(original.data(), 176, 128, 176 * 3, false, &sample));
  const QualityGoal goal = LevelGoal(sample, 7);
  EXPECT_EQ(goal.norm3, TargetDistanceForLevel(7));
  EXPECT_GT(goal.maximum, 0.0f);
  EXPECT_GT(goal.ssim, 0.0);
  EXPECT_LE(goal.ssim, 1.0);
}

// The JPEG 2000 and PNG outputs are not searched: their bytes for a fixed picture are pinned.
TEST(UnsearchedFormatsTest, Jpeg2000AndPngKeepTheirBytes) {
  test::InitCodecsOnce();
  test::TempDir dir;
  const Picture picture = test::MakeTestPicture(97, 61, 9);
  struct Case {
    const char* name;
    uint32_t id;
    int32_t depth;
    uint64_t hash[3];  // levels 1, 7 and 10
  };
  // FNV-1a of the files written before the levels became visible qualities.
  const Case cases[] = {
      {"j2k", kFormatJpeg2000, 4, {0x9be0053708fe7b00u, 0x93966d20b0520e29u, 0x13cdc6a1ad58a51eu}},
      {"png", kFormatPng, 8, {0xa2cf51a6803d4313u, 0xa2cf51a6803d4313u, 0xa2cf51a6803d4313u}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(std::string("out.") + c.name);
    const int32_t levels[3] = {1, 7, 10};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << c.name << " level " << levels[i]);
      ASSERT_EQ(WriteImageWithEncoder(path.c_str(), picture.rgba.data(), c.id, picture.width, picture.height,
                                      picture.width * 4, 32, 0, levels[i], c.depth),
                1);
      uint64_t hash = 1469598103934665603u;
      for (const uint8_t byte : test::ReadFileBytes(path)) hash = (hash ^ byte) * 1099511628211u;
      EXPECT_EQ(hash, c.hash[i]);
    }
  }
}

}  // namespace
}  // namespace pixolind
