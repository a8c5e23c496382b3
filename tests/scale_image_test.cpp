// SPDX-License-Identifier: GPL-3.0-or-later
// Smooth and raw resize: the rule's worked numbers, failures that leave the image as it was,
// and byte identity with the plain reference on awkward sizes, at each vector level the CPU
// runs and on several thread counts.
#include "image/scale_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "image/image_store.h"
#include "image/pixel_memory.h"
#include "image/resample_internal.h"
#include "support/reference_resize.h"
#include "support/vector_levels.h"

namespace pixolind {
namespace {

// A dynamic image holding `rgba`, released at the end of the test.
class TestImage {
 public:
  // The copy length comes from the vector, not from the image, so rgba must hold exactly width x
  // height x 4 bytes: a longer one would write past the pixels, a shorter one would leave the tail
  // unset.
  TestImage(int width, int height, const std::vector<uint8_t>& rgba) {
    image_ = AllocateImage(kNewDynamicImage, width, height, 0, 0);
    if (image_) std::memcpy(ImagePixels(image_), rgba.data(), rgba.size());
  }
  ~TestImage() {
    if (image_) ReleaseImage(handle());
  }
  // Each object releases its image in the destructor, so a copy would release the same image
  // twice.
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;
  Image* image() const { return image_; }
  ImageId handle() const { return ImageHandle(image_); }
  // Reads size and pixel pointer from the record at the time of the call, so after a resize it
  // returns the new picture. The result is a copy and stays valid when the image's pixels are
  // replaced later.
  std::vector<uint8_t> Pixels() const {
    const uint8_t* p = ImagePixels(image_);
    return {p, p + static_cast<size_t>(image_->width) * image_->height * 4};
  }

 private:
  Image* image_ = nullptr;
};

// Levels must lie in 0 ... 255, since the cast would wrap others. Alpha is 255 throughout, so
// comparing whole rows also checks that a resize keeps opaque pixels opaque.
std::vector<uint8_t> GreyRow(const std::vector<int>& levels) {
  std::vector<uint8_t> rgba;
  for (int v : levels) rgba.insert(rgba.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 255});
  return rgba;
}

// The standard fixes the sequence of mt19937 for a given seed, so a failing case gives the same
// bytes again on another machine.
std::vector<uint8_t> RandomPixels(int width, int height, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  // Mostly noise, with runs of 0 and 255 so that clamping at both ends is exercised.
  for (uint8_t& byte : rgba) {
    const uint32_t r = random();
    // The low three bits choose the kind of byte: 0 gives 0, 1 gives 255, so about a quarter of
    // the bytes sit at an extreme. The others take bits 8 to 15, which do not depend on that
    // choice.
    byte = (r & 7) == 0 ? 0 : ((r & 7) == 1 ? 255 : static_cast<uint8_t>(r >> 8));
  }
  return rgba;
}

struct GreyCase {
  const char* name;
  std::vector<int> source;
  int new_width;
  std::vector<int> expected;
};

// The height stays 1, so only the filter along the row acts. The results mirror each other: in 8
// to 4, 28 + 227 = 255. In 10 to 5 the middle sample lies exactly on the edge, half its weight
// falls on 255, and 127.5 rounds up to 128.
TEST(ScaleImageTest, SmoothRowsGiveTheWorkedNumbers) {
  const GreyCase cases[] = {
      {"8 to 4", {0, 0, 0, 0, 255, 255, 255, 255}, 4, {0, 28, 227, 255}},
      {"10 to 5", {0, 0, 0, 0, 0, 255, 255, 255, 255, 255}, 5, {0, 0, 128, 255, 255}},
      {"2 to 4, negative sum clamps", {0, 255}, 4, {0, 63, 192, 255}},
  };
  for (const GreyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image(static_cast<int>(c.source.size()), 1, GreyRow(c.source));
    ASSERT_EQ(ScaleImage(image.handle(), c.new_width, 1), 1);
    EXPECT_EQ(image.image()->width, c.new_width);
    EXPECT_EQ(image.image()->height, 1);
    EXPECT_EQ(image.Pixels(), GreyRow(c.expected));
  }
}

TEST(ScaleImageTest, HalvingWeightsOfOutputSampleTwo) {
  // The window 0 ... 9 loses its first index; the weight of 9 is 0 and is left out.
  const SampleWeights axis = SmoothSampleWeights(5, 10, 2);
  EXPECT_EQ(axis.first, 1);
  const double expected[] = {-0.007378, -0.011719, 0.128038, 0.391059, 0.391059, 0.128038, -0.011719, -0.007378};
  // Fatal on purpose: the loop below indexes weights by the expected count. Its tolerance of 5e-7
  // is half a unit of the sixth decimal, to which the expected numbers are given.
  ASSERT_EQ(axis.weights.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_NEAR(axis.weights[i], expected[i], 5e-7) << i;
  // Five output samples have indices 0 ... 4, so index 5 is out of range and yields no weights.
  EXPECT_TRUE(SmoothSampleWeights(5, 10, 5).weights.empty());
}

// Weights that add up to 1 must return a constant colour unchanged, so a rounding drift shows up
// as a value off by one. The sizes shrink, enlarge, change a single axis and include sides of one
// pixel; alpha 77 has to survive like the colours.
TEST(ScaleImageTest, OneColourStaysExact) {
  const int sizes[][4] = {{30, 20, 10, 6}, {7, 9, 21, 4}, {5, 5, 5, 6}, {1, 40, 1, 13}, {64, 1, 3, 1}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " -> " << s[2] << "x" << s[3]);
    std::vector<uint8_t> rgba;
    for (int i = 0; i < s[0] * s[1]; ++i) rgba.insert(rgba.end(), {17, 140, 251, 77});
    TestImage image(s[0], s[1], rgba);
    ASSERT_EQ(ScaleImage(image.handle(), s[2], s[3]), 1);
    std::vector<uint8_t> expected;
    for (int i = 0; i < s[2] * s[3]; ++i) expected.insert(expected.end(), {17, 140, 251, 77});
    EXPECT_EQ(image.Pixels(), expected);
  }
}

TEST(ScaleImageTest, RawModePicksColumns) {
  struct RawCase {
    int width;
    int new_width;
    std::vector<int> columns;
  };
  // The columns agree with floor((x + 0.5) x width / new_width). For 3 to 2 that is floor(0.75) =
  // 0 and floor(2.25) = 2; for 2 to 4 each column appears twice.
  const RawCase cases[] = {{4, 2, {1, 3}}, {3, 2, {0, 2}}, {2, 4, {0, 0, 1, 1}}};
  for (const RawCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " -> " << c.new_width);
    std::vector<int> levels;
    // Each column gets its own level, so an output value names the column it was taken from: 35
    // can only be column 3. A blend of different columns would be noticed too.
    for (int x = 0; x < c.width; ++x) levels.push_back(10 * x + 5);
    TestImage image(c.width, 1, GreyRow(levels));
    ASSERT_EQ(ScaleImage(image.handle(), c.new_width, 1, kScaleRaw), 1);
    std::vector<int> expected;
    for (int column : c.columns) expected.push_back(10 * column + 5);
    EXPECT_EQ(image.Pixels(), GreyRow(expected));
  }
}

TEST(ScaleImageTest, KeepSideAndRecordFields) {
  TestImage image(40, 30, RandomPixels(40, 30, 3));
  // Set by hand so that the checks after the resize can tell kept fields from reset ones.
  image.image()->format_id = 0x474E50;
  image.image()->file_depth = 24;
  ASSERT_EQ(ScaleImage(image.handle(), kKeepSide, 50), 1);
  EXPECT_EQ(GetImageWidth(image.handle()), 40);
  EXPECT_EQ(GetImageHeight(image.handle()), 50);
  EXPECT_EQ(image.image()->format_id, 0x474E50u);
  EXPECT_EQ(image.image()->file_depth, 24);
  // The image and its display object each hold a pointer to the bitmap. Both must name the same
  // one after a resize, and the display's own height must follow as well.
  EXPECT_EQ(image.image()->display->bitmap, image.image()->bitmap);
  EXPECT_EQ(image.image()->display->height, 50);

  // The image is already 40 x 50 here, so the next call asks for the current size. It must report
  // success and keep the very same pixel address.
  const uint8_t* before = ImagePixels(image.image());
  EXPECT_EQ(ScaleImage(image.handle(), 40, 50), 1);
  EXPECT_EQ(ImagePixels(image.image()), before);  // same size: nothing allocated
}

TEST(ScaleImageTest, NumberedImageKeepsItsId) {
  Image* image = AllocateImage(3, 12, 12, 1, 0x00FF00);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(ScaleImage(3, 4, 4), 1);
  // The slot must still lead to the same record, because callers may hold the Image pointer across
  // a resize; only the size and pixels change.
  EXPECT_EQ(ImageExists(3), image);
  EXPECT_EQ(GetImageWidth(3), 4);
  EXPECT_EQ(std::vector<uint8_t>(ImagePixels(image), ImagePixels(image) + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
  ReleaseImage(3);
}

// Each case has one side out of range and the other valid, so that side alone must cause the
// refusal. Both modes are tried, and size and pixels are compared after each call.
TEST(ScaleImageTest, FailuresLeaveTheImageUnchanged) {
  TestImage image(2, 3, RandomPixels(2, 3, 9));
  const std::vector<uint8_t> pixels = image.Pixels();
  struct FailCase {
    const char* name;
    int new_width;
    int new_height;
  };
  // 2 / 3 is integer division and gives 0. The largest side accepted is 32767, so 32768 is the
  // first width refused.
  const FailCase cases[] = {{"width 0 (2 divided by 3)", 2 / 3, 1},
                            {"negative height", 2, -3},
                            {"width above 32767", 32768, 3},
                            {"height above 32767", 2, 40000}};
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int mode : {0, kScaleRaw}) {
      EXPECT_EQ(ScaleImage(image.handle(), c.new_width, c.new_height, mode), 0);
      EXPECT_EQ(GetImageWidth(image.handle()), 2);
      EXPECT_EQ(GetImageHeight(image.handle()), 3);
      EXPECT_EQ(image.Pixels(), pixels);
    }
  }
  EXPECT_EQ(ScaleImage(ImageId{0x7fff0}, 1, 1), 0);  // no such numbered slot or handle
}

TEST(ScaleImageTest, MultiFrameImageIsNotResized) {
  Image* image = AllocateImage(kNewDynamicImage, 6, 6, 1, 0x123456);
  ASSERT_NE(image, nullptr);
  DisplayObject* display = nullptr;
  PixelBitmap* bitmap = nullptr;
  ASSERT_TRUE(CreateBitmapPair(6, 6, &display, &bitmap));
  // Frame 0 shares the image's own display and bitmap, while frame 1 brings the pair made above.
  // The test hands the vector and that pair to the image and does not free them itself.
  // frame_count has to match the vector's length.
  image->frames = new std::vector<ImageFrame>{{image->display, image->bitmap, 100}, {display, bitmap, 100}};
  image->frame_count = 2;
  EXPECT_EQ(ScaleImage(ImageHandle(image), 3, 3), 0);
  EXPECT_EQ(GetImageWidth(ImageHandle(image)), 6);
  ReleaseImage(ImageHandle(image));
}

struct SizeCase {
  int width, height, new_width, new_height;
};

// Shared by the smooth, per-level and raw tests. Expected pixels are computed from the same random
// source at run time, so rows can be added or moved without updating stored results.
const SizeCase kAwkwardSizes[] = {
    {1, 37, 1, 12},    {37, 1, 12, 1},   {1, 1, 5, 3},        {5, 3, 1, 1},       {1, 50, 3, 17},
    {31, 17, 15, 8},   {33, 21, 11, 7},  {60, 45, 20, 15},    {45, 60, 22, 30},   {6, 4, 2, 1},
    {7, 5, 19, 11},    {3, 2, 40, 9},    {17, 17, 17, 5},     {17, 17, 5, 17},    {19, 23, 19, 24},
    {101, 3, 50, 3},   {3, 101, 3, 34},  {200, 150, 67, 50},  {150, 200, 50, 67}, {64, 64, 1, 64},
    {1000, 7, 333, 2}, {9, 300, 3, 100}, {257, 129, 128, 64}, {40, 25, 7, 60},    {12, 80, 36, 20},
};

// Goes through ScaleImage and the image record, with whatever level and thread count the default
// tuning picks. The per-level tests further down call ResamplePixels directly instead.
TEST(ScaleImageTest, SmoothMatchesReferenceOnAwkwardSizes) {
  uint32_t seed = 1;
  for (const SizeCase& s : kAwkwardSizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " -> " << s.new_width << "x" << s.new_height);
    const std::vector<uint8_t> source = RandomPixels(s.width, s.height, seed++);
    const std::vector<uint8_t> expected =
        test::ReferenceResizeSmooth(source.data(), s.width, s.height, s.new_width, s.new_height);
    TestImage image(s.width, s.height, source);
    ASSERT_EQ(ScaleImage(image.handle(), s.new_width, s.new_height), 1);
    EXPECT_EQ(image.Pixels(), expected);
  }
}

// Without a cap the resize uses the widest level it has within what the CPU runs. Under an
// emulated CPU model, CI names the model's level in PIXOLIND_EXPECT_CPU_LEVEL.
TEST(ScaleImageTest, UncappedLevelIsTheWidestTheCpuRuns) {
  // The level is a cap and this is the highest one, so it means no limit. The tuning outlasts the
  // test, which is why it is set back at the end.
  SetResampleTuning(0, VectorLevel::kAvx512);
  std::printf("CPU vector level %s; the resize runs %s\n", VectorLevelName(CpuVectorLevel()),
              VectorLevelName(ResampleVectorLevel()));
  EXPECT_EQ(ResampleVectorLevel(), CpuVectorLevel());
  VectorLevel expected;
  // Without a named level the function returns false, `expected` stays unset and the comparison is
  // skipped. Comparing names rather than enum values makes a failure readable.
  if (test::ExpectedCpuVectorLevel(&expected)) {
    EXPECT_STREQ(VectorLevelName(CpuVectorLevel()), VectorLevelName(expected));
  }
  SetResampleTuning(0, VectorLevel::kScalar);
  EXPECT_EQ(ResampleVectorLevel(), VectorLevel::kScalar);
  SetResampleTuning(0, VectorLevel::kAvx512);
}

// One vector level per test (the resize has scalar, AVX2 and AVX-512 loops), on several thread
// counts.
class ScaleImageLevelTest : public testing::TestWithParam<VectorLevel> {
 protected:
  // A skip in SetUp keeps the test body from running, so no level is tried that the CPU lacks.
  // GoogleTest still calls TearDown, which is harmless as it only restores the default tuning.
  void SetUp() override {
    const std::string skipped = test::WhyVectorLevelIsSkipped(GetParam());
    if (!skipped.empty()) GTEST_SKIP() << skipped;
  }
  // Restored here rather than in the tests, because a failed ASSERT leaves the body early and the
  // cap would then carry over into later tests.
  void TearDown() override { SetResampleTuning(0, VectorLevel::kAvx512); }
};

TEST_P(ScaleImageLevelTest, AwkwardSizesMatchReference) {
  uint32_t seed = 100;
  for (const SizeCase& s : kAwkwardSizes) {
    const std::vector<uint8_t> source = RandomPixels(s.width, s.height, seed++);
    const std::vector<uint8_t> expected =
        test::ReferenceResizeSmooth(source.data(), s.width, s.height, s.new_width, s.new_height);
    // The output must not depend on how the work is split. Some table sizes have fewer output rows
    // than threads, such as 6x4 to 2x1 with 3 or 7.
    for (int threads : {1, 3, 7}) {
      SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " -> " << s.new_width << "x" << s.new_height
                                      << ", threads " << threads);
      SetResampleTuning(threads, GetParam());
      // Since the tuning only caps the level, a narrower loop could run unnoticed and the test
      // would pass without touching the one it is meant for.
      ASSERT_EQ(ResampleVectorLevel(), GetParam());
      // ResamplePixels writes into memory of the caller, which must hold new width x new height x
      // 4 bytes.
      std::vector<uint8_t> out(static_cast<size_t>(s.new_width) * s.new_height * 4);
      ASSERT_TRUE(ResamplePixels(source.data(), s.width, s.height, out.data(), s.new_width, s.new_height, 0));
      EXPECT_EQ(out, expected);
    }
  }
}

// Widths 1 ... 69 meet every remainder of the vector loops (blocks of 32 and 8 pixels across,
// groups of 8 and 4 output pixels along, pairs, single pixels), in both pass orders.
TEST_P(ScaleImageLevelTest, EveryRemainderMatchesReference) {
  SetResampleTuning(1, GetParam());
  uint32_t seed = 300;
  for (int w = 1; w < 70; ++w) {
    // Across first over rows w wide; along first into rows w wide.
    for (const SizeCase& s : {SizeCase{w, 9, w, 4}, SizeCase{2 * w + 1, 3, w, 6}}) {
      SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " -> " << s.new_width << "x" << s.new_height);
      const std::vector<uint8_t> source = RandomPixels(s.width, s.height, seed++);
      std::vector<uint8_t> out(static_cast<size_t>(s.new_width) * s.new_height * 4);
      ASSERT_TRUE(ResamplePixels(source.data(), s.width, s.height, out.data(), s.new_width, s.new_height, 0));
      // Fatal, so a broken loop reports its first bad size and not a long list of them.
      ASSERT_EQ(out, test::ReferenceResizeSmooth(source.data(), s.width, s.height, s.new_width, s.new_height));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ScaleImageLevelTest,
                         testing::Values(VectorLevel::kScalar, VectorLevel::kAvx2, VectorLevel::kAvx512),
                         [](const testing::TestParamInfo<VectorLevel>& info) {
                           // GoogleTest requires these suffixes to be unique and free of spaces
                           // and punctuation.
                           return test::VectorLevelTestName(info.param);
                         });

// Covers both axes at once, where the worked raw cases above only pick columns of a single row.
TEST(ScaleImageTest, RawMatchesReference) {
  uint32_t seed = 500;
  for (const SizeCase& s : kAwkwardSizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " -> " << s.new_width << "x" << s.new_height);
    const std::vector<uint8_t> source = RandomPixels(s.width, s.height, seed++);
    TestImage image(s.width, s.height, source);
    ASSERT_EQ(ScaleImage(image.handle(), s.new_width, s.new_height, kScaleRaw), 1);
    EXPECT_EQ(image.Pixels(), test::ReferenceResizeRaw(source.data(), s.width, s.height, s.new_width, s.new_height));
  }
}

// The shrink rule's own reductions on a larger picture, across the automatic thread split.
TEST(ScaleImageTest, ThirdsAndHalvesMatchReference) {
  // Sides are divided by 3, 2 and 3 and rounded down: 601 / 2 gives 300 and 1001 / 3 gives 333.
  // With a remainder the true ratio is slightly above the whole number, so the weights differ from
  // sample to sample.
  const SizeCase cases[] = {{900, 600, 300, 200}, {601, 899, 300, 449}, {1203, 1001, 401, 333}};
  uint32_t seed = 900;
  for (const SizeCase& s : cases) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
    const std::vector<uint8_t> source = RandomPixels(s.width, s.height, seed++);
    TestImage image(s.width, s.height, source);
    ASSERT_EQ(ScaleImage(image.handle(), s.new_width, s.new_height), 1);
    EXPECT_EQ(image.Pixels(), test::ReferenceResizeSmooth(source.data(), s.width, s.height, s.new_width, s.new_height));
  }
}

}  // namespace
}  // namespace pixolind
