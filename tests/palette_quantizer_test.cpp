// SPDX-License-Identifier: GPL-3.0-or-later
// Palette quantiser: the rule's small cases, packing, the learning plan and gamma, byte
// identity with the plain reference (palette and indices, with and without diffusion, every
// depth, at each vector level the CPU runs), and that every index names an entry at minimum
// distance.
#include "image/palette_quantizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "image/colour_network.h"
#include "support/image_fixtures.h"
#include "support/reference_quantizer.h"
#include "support/vector_levels.h"

namespace pixolind {
namespace {

struct QuantizerDeleter {
  void operator()(PaletteQuantizer* q) const { DestroyPaletteQuantizer(q); }
};
using QuantizerPtr = std::unique_ptr<PaletteQuantizer, QuantizerDeleter>;

QuantizerPtr Create(const std::vector<uint8_t>& rgba, int width, int height, int depth, int flags = 0) {
  return QuantizerPtr(CreatePaletteQuantizer(rgba.data(), width, height, 32, width * 4, depth, flags));
}

// Unpacks every row of the quantiser into one index per pixel.
std::vector<uint8_t> AllIndices(PaletteQuantizer* q, int width, int height, int depth) {
  std::vector<uint8_t> indices;
  const int per_byte = 8 / depth;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = QuantizeRow(q, y);
    for (int x = 0; x < width; ++x) {
      const int shift = 8 - depth * (x % per_byte + 1);
      indices.push_back(static_cast<uint8_t>((row[x / per_byte] >> shift) & ((1 << depth) - 1)));
    }
  }
  return indices;
}

std::vector<uint8_t> Palette(const PaletteQuantizer* q, int depth) {
  const uint8_t* p = QuantizerPalette(q);
  return {p, p + 4 * (1 << depth)};
}

std::vector<uint8_t> RandomPixels(int width, int height, uint32_t seed, bool varied_alpha) {
  std::mt19937 random(seed);
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const uint32_t r = random();
    // A few dozen base colours with noise, so that the network has something to find.
    const uint32_t base = (r % 37) * 0x9E3779B1u;
    for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((base >> (8 * c)) + (r >> (12 + 3 * c)) % 9);
    const uint32_t a = (r >> 24) % 8;
    rgba[i + 3] = !varied_alpha ? 255 : (a == 0 ? 0 : (a == 1 ? 255 : static_cast<uint8_t>(r >> 20)));
  }
  return rgba;
}

std::vector<uint8_t> PhotoPixels(int width, int height, uint32_t seed) {
  return test::MakeTestPicture(width, height, seed).rgba;
}

TEST(PaletteQuantizerTest, RedAndBlueKeepTheirColours) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 16; ++i) rgb.insert(rgb.end(), {uint8_t(i % 2 ? 0 : 255), 0, uint8_t(i % 2 ? 255 : 0)});
  QuantizerPtr q(CreatePaletteQuantizer(rgb.data(), 4, 4, 24, 12, 8, 0));
  ASSERT_NE(q, nullptr);
  const std::vector<uint8_t> palette = Palette(q.get(), 8);
  const std::vector<uint8_t> indices = AllIndices(q.get(), 4, 4, 8);
  for (int i = 0; i < 16; ++i) {
    const std::vector<uint8_t> entry(palette.begin() + 4 * indices[i], palette.begin() + 4 * indices[i] + 4);
    EXPECT_EQ(entry, (i % 2 ? std::vector<uint8_t>{0, 0, 255, 255} : std::vector<uint8_t>{255, 0, 0, 255})) << i;
  }
}

TEST(PaletteQuantizerTest, DepthOneThresholdAndPacking) {
  // Ten pixels: luminance 157.02 gives 0, white gives 1.
  std::vector<uint8_t> rgba;
  const bool white[10] = {false, true, true, false, true, false, false, true, true, true};
  for (bool w : white)
    rgba.insert(rgba.end(), {uint8_t(w ? 255 : 200), uint8_t(w ? 255 : 150), uint8_t(w ? 255 : 100), 7});
  QuantizerPtr q = Create(rgba, 10, 1, 1, kQuantizeDither);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Palette(q.get(), 1), (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
  const uint8_t* row = QuantizeRow(q.get(), 0);
  EXPECT_EQ(row[0], 0b01101001);
  EXPECT_EQ(row[1], 0b11000000);  // the low 6 bits past the row's end are 0
}

TEST(PaletteQuantizerTest, PackingAtDepthsTwoAndFour) {
  const std::vector<uint8_t> rgba = RandomPixels(13, 3, 5, false);
  for (int depth : {2, 4}) {
    SCOPED_TRACE(depth);
    const test::ReferenceQuantized expected = test::ReferenceQuantize(rgba.data(), 13, 3, depth, false);
    QuantizerPtr q = Create(rgba, 13, 3, depth);
    ASSERT_NE(q, nullptr);
    const int per_byte = 8 / depth;
    for (int y = 0; y < 3; ++y) {
      const uint8_t* row = QuantizeRow(q.get(), y);
      for (int i = 0; i < (13 + per_byte - 1) / per_byte; ++i) {
        uint8_t byte = 0;
        for (int k = 0; k < per_byte; ++k) {
          const int x = i * per_byte + k;
          if (x < 13) byte |= static_cast<uint8_t>(expected.indices[y * 13 + x] << (8 - depth * (k + 1)));
        }
        EXPECT_EQ(row[i], byte) << "row " << y << " byte " << i;
      }
    }
  }
}

TEST(PaletteQuantizerTest, LearningPlanFollowsThePictureSize) {
  struct PlanCase {
    int width, height, sample_factor, rate_decrement;
  };
  const PlanCase cases[] = {{511, 511, 1, 30}, {512, 512, 2, 30}, {1000, 1000, 4, 31}, {2400, 1200, 10, 33}};
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const LearningPlan plan = MakeLearningPlan(c.width, c.height);
    EXPECT_EQ(plan.sample_factor, c.sample_factor);
    EXPECT_EQ(plan.rate_decrement, c.rate_decrement);
    EXPECT_EQ(plan.samples, static_cast<uint32_t>(c.width * c.height / c.sample_factor));
  }
  // 1000 x 1000 = 4 x 10^6 bytes, a multiple of neither 499 nor 491: the first prime is used.
  EXPECT_EQ(MakeLearningPlan(1000, 1000).step, 4u * 499);
  EXPECT_EQ(MakeLearningPlan(499, 2).step, 4u * 491);
}

TEST(PaletteQuantizerTest, GammaSpaceValues) {
  EXPECT_EQ(GammaSpace(0), 0);
  EXPECT_EQ(GammaSpace(1), 12);
  EXPECT_EQ(GammaSpace(10), 42);
  EXPECT_EQ(GammaSpace(254), 254);
  EXPECT_EQ(GammaSpace(255), 255);
}

struct PictureCase {
  const char* name;
  int width, height;
  std::vector<uint8_t> rgba;
};

// Small enough to quantise at every level under an emulated CPU in a few seconds.
std::vector<PictureCase> SmallPictures() {
  return {{"photo 97x61", 97, 61, PhotoPixels(97, 61, 3)},
          {"opaque colours 50x33", 50, 33, RandomPixels(50, 33, 6, false)},
          {"varied alpha 64x40", 64, 40, RandomPixels(64, 40, 7, true)},
          {"one row 300x1", 300, 1, RandomPixels(300, 1, 8, true)},
          {"one column 1x77", 1, 77, RandomPixels(1, 77, 9, false)}};
}

std::vector<PictureCase> Pictures() {
  std::vector<PictureCase> pictures = SmallPictures();
  pictures.push_back({"photo 700x400 (sample factor 2)", 700, 400, PhotoPixels(700, 400, 4)});
  return pictures;
}

TEST(PaletteQuantizerTest, MatchesReference) {
  for (const PictureCase& p : Pictures()) {
    for (int depth : {1, 2, 4, 8}) {
      for (bool dither : {false, true}) {
        SCOPED_TRACE(testing::Message() << p.name << ", depth " << depth << ", dither " << dither);
        const test::ReferenceQuantized expected =
            test::ReferenceQuantize(p.rgba.data(), p.width, p.height, depth, dither);
        QuantizerPtr q = Create(p.rgba, p.width, p.height, depth, dither ? kQuantizeDither : 0);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(Palette(q.get(), depth), expected.palette);
        EXPECT_EQ(AllIndices(q.get(), p.width, p.height, depth), expected.indices);
      }
    }
  }
}

// Without a cap the networks use the widest level the CPU runs. Under an emulated CPU model,
// CI names the level the model has in PIXOLIND_EXPECT_CPU_LEVEL, which checks the detection.
TEST(PaletteQuantizerTest, UncappedLevelIsTheWidestTheCpuRuns) {
  SetQuantizerTuning(0, VectorLevel::kAvx512);
  std::printf("CPU vector level %s; the quantiser runs %s\n", VectorLevelName(CpuVectorLevel()),
              VectorLevelName(QuantizerVectorLevel()));
  EXPECT_EQ(QuantizerVectorLevel(), CpuVectorLevel());
  VectorLevel expected;
  if (test::ExpectedCpuVectorLevel(&expected)) {
    EXPECT_STREQ(VectorLevelName(CpuVectorLevel()), VectorLevelName(expected));
  }
  for (VectorLevel cap : {VectorLevel::kScalar, VectorLevel::kAvx2}) {
    SetQuantizerTuning(0, cap);
    EXPECT_EQ(QuantizerVectorLevel(), LowerVectorLevel(cap, CpuVectorLevel()));
  }
  SetQuantizerTuning(0, VectorLevel::kAvx512);
}

// One vector level per test: palette and indices as the reference gives them, for every
// network size (4 neurons: one AVX2 vector, also at the AVX-512 level; 16 and 256: the
// widest), with and without diffusion, and mapped on one and on three threads.
class PaletteQuantizerLevelTest : public testing::TestWithParam<VectorLevel> {
 protected:
  struct Run {
    int depth;
    bool dither;
    int threads;  // 0: as many as the quantiser chooses
  };

  void SetUp() override {
    const std::string skipped = test::WhyVectorLevelIsSkipped(GetParam());
    if (!skipped.empty()) GTEST_SKIP() << skipped;
  }
  void TearDown() override { SetQuantizerTuning(0, VectorLevel::kAvx512); }

  // The reference's result, made once for all levels.
  static const test::ReferenceQuantized& Reference(const PictureCase& p, int depth, bool dither) {
    static std::map<std::tuple<std::string, int, bool>, test::ReferenceQuantized> made;
    const auto key = std::make_tuple(std::string(p.name), depth, dither);
    auto it = made.find(key);
    if (it == made.end()) {
      it = made.emplace(key, test::ReferenceQuantize(p.rgba.data(), p.width, p.height, depth, dither)).first;
    }
    return it->second;
  }

  void ExpectReferenceBytes(const PictureCase& p, const std::vector<Run>& runs) {
    for (const Run& run : runs) {
      SCOPED_TRACE(testing::Message() << p.name << ", depth " << run.depth << ", dither " << run.dither << ", threads "
                                      << run.threads);
      const test::ReferenceQuantized& expected = Reference(p, run.depth, run.dither);
      SetQuantizerTuning(run.threads, GetParam());
      ASSERT_EQ(QuantizerVectorLevel(), GetParam());
      QuantizerPtr q = Create(p.rgba, p.width, p.height, run.depth, run.dither ? kQuantizeDither : 0);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(Palette(q.get(), run.depth), expected.palette);
      EXPECT_EQ(AllIndices(q.get(), p.width, p.height, run.depth), expected.indices);
    }
  }
};

TEST_P(PaletteQuantizerLevelTest, SmallPicturesMatchReference) {
  std::vector<Run> runs;
  for (int depth : {2, 4, 8}) runs.insert(runs.end(), {{depth, false, 1}, {depth, false, 3}, {depth, true, 1}});
  for (const PictureCase& p : SmallPictures()) ExpectReferenceBytes(p, runs);
}

// Left out of the emulated runs (slow there): the sample factor and the automatic thread split
// of a larger picture.
TEST_P(PaletteQuantizerLevelTest, LargePictureMatchesReference) {
  ExpectReferenceBytes({"photo 700x400 (sample factor 2)", 700, 400, PhotoPixels(700, 400, 4)}, {{8, false, 0}});
}

INSTANTIATE_TEST_SUITE_P(Levels, PaletteQuantizerLevelTest,
                         testing::Values(VectorLevel::kScalar, VectorLevel::kAvx2, VectorLevel::kAvx512),
                         [](const testing::TestParamInfo<VectorLevel>& info) {
                           return test::VectorLevelTestName(info.param);
                         });

// Independent of the search's walk: the distance of the rule over the gamma-space colour map
// (which is the palette's colours through the gamma table), checked against every entry.
TEST(PaletteQuantizerTest, EveryIndexIsAtMinimumDistance) {
  const std::vector<double> g = test::ReferenceGammaTable();
  for (const PictureCase& p : Pictures()) {
    SCOPED_TRACE(p.name);
    QuantizerPtr q = Create(p.rgba, p.width, p.height, 8);
    ASSERT_NE(q, nullptr);
    const std::vector<uint8_t> palette = Palette(q.get(), 8);
    const std::vector<uint8_t> indices = AllIndices(q.get(), p.width, p.height, 8);
    int misses = 0;
    for (size_t i = 0; i < indices.size(); ++i) {
      const uint8_t* px = &p.rgba[4 * i];
      const int a = px[3];
      const int r = a ? static_cast<int>(g[px[0]]) : 0;
      const int gr = a ? static_cast<int>(g[px[1]]) : 0;
      const int b = a ? static_cast<int>(g[px[2]]) : 0;
      const double t = 1.0 - a / 255.0;
      const double w = 1.0 - t * t;
      auto distance = [&](int k) {
        const uint8_t* e = &palette[4 * k];
        const int er = static_cast<int>(g[e[0]]), eg = static_cast<int>(g[e[1]]), eb = static_cast<int>(g[e[2]]);
        return w * ((eg - gr) * (eg - gr)) + w * ((er - r) * (er - r)) + w * ((eb - b) * (eb - b)) +
               static_cast<double>((e[3] - a) * (e[3] - a));
      };
      double best = distance(0);
      for (int k = 1; k < 256; ++k) best = std::min(best, distance(k));
      if (distance(indices[i]) != best && ++misses < 5) ADD_FAILURE() << "pixel " << i << " index " << int(indices[i]);
    }
    EXPECT_EQ(misses, 0);
  }
}

TEST(PaletteQuantizerTest, RefusesWhatItCannotDo) {
  const std::vector<uint8_t> rgba(4 * 4 * 4, 128);
  EXPECT_EQ(CreatePaletteQuantizer(rgba.data(), 4, 4, 32, 16, 3, 0), nullptr);
  EXPECT_EQ(CreatePaletteQuantizer(rgba.data(), 4, 4, 16, 16, 8, 0), nullptr);
  EXPECT_EQ(CreatePaletteQuantizer(rgba.data(), 0, 4, 32, 16, 8, 0), nullptr);
  EXPECT_EQ(CreatePaletteQuantizer(nullptr, 4, 4, 32, 16, 8, 0), nullptr);
  QuantizerPtr q = Create(rgba, 4, 4, 4);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(QuantizeRow(q.get(), 4), nullptr);
}

// Rows with gaps between them (a pitch above 4 x width) give the same result as packed rows.
TEST(PaletteQuantizerTest, PitchWithGaps) {
  const std::vector<uint8_t> rgba = PhotoPixels(30, 20, 11);
  std::vector<uint8_t> gapped(20 * 130, 0xEE);
  for (int y = 0; y < 20; ++y) std::copy_n(&rgba[y * 120], 120, &gapped[y * 130]);
  QuantizerPtr packed = Create(rgba, 30, 20, 8);
  QuantizerPtr spaced(CreatePaletteQuantizer(gapped.data(), 30, 20, 32, 130, 8, 0));
  ASSERT_NE(spaced, nullptr);
  EXPECT_EQ(Palette(spaced.get(), 8), Palette(packed.get(), 8));
  EXPECT_EQ(AllIndices(spaced.get(), 30, 20, 8), AllIndices(packed.get(), 30, 20, 8));
}

}  // namespace
}  // namespace pixolind
