// SPDX-License-Identifier: GPL-3.0-or-later
// WebP encoder: lossy RIFF files decoded by libwebp itself (size, known colours), transparency
// over white, the clamped quality rate, row order, the size limit and failures leaving no file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/library_decoders.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::DecodedRgb;
using test::Picture;

// Four flat quarters (red, green, blue, grey): colours that must survive lossy coding.
Picture MakeQuarters(int width, int height) {
  Picture picture = test::MakeSolidPicture(width, height, 0, 0, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The two comparisons give 0 or 1, so the index runs row by row: 0 red, 1 green, 2 blue, 3
      // grey. At 61 x 43 the splits fall at x = 30 and y = 21, and pixel (52, 6) gets 0 * 2 + 1 =
      // 1, green.
      const int quarter = (y >= height / 2) * 2 + (x >= width / 2);
      static constexpr uint8_t kColours[4][3] = {{220, 30, 40}, {30, 180, 60}, {40, 60, 200}, {128, 128, 128}};
      for (int c = 0; c < 3; ++c) picture.Pixel(x, y)[c] = kColours[quarter][c];
    }
  }
  return picture;
}

// Compares the first three bytes only, so an RGBA pixel can be checked against an RGB one.
void ExpectColourNear(const uint8_t* pixel, const uint8_t* expected, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(pixel[c], expected[c], tolerance) << "channel " << c;
  }
}

class WebpEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }

  // For this format flags carries the quality rate. The source is passed as tightly packed 32-bit
  // rows, top row first; the result is 1 on success and 0 on failure.
  int32_t Save(const Picture& picture, const std::string& name, int32_t flags, int32_t depth = 24) {
    return WriteImageWithEncoder(dir_.File(name).c_str(), picture.rgba.data(), kFormatWebp, picture.width,
                                 picture.height, picture.width * 4, 32, 0, flags, depth);
  }
  std::vector<uint8_t> Bytes(const std::string& name) const { return test::ReadFileBytes(dir_.File(name)); }
  DecodedRgb Decode(const std::string& name) const {
    DecodedRgb decoded = test::DecodeWebpWithLibwebp(dir_.File(name));
    // EXPECT rather than ASSERT, because ASSERT macros need a void function. A failed decode is
    // still returned, so callers assert a size before they read pixels.
    EXPECT_TRUE(decoded.ok) << "libwebp cannot decode " << name;
    return decoded;
  }

  // GoogleTest builds a new fixture for each test, so every test gets its own TempDir object.
  test::TempDir dir_;
};

TEST_F(WebpEncoderTest, LossyFileDecodesToTheRightSizeAndColours) {
  const Picture picture = MakeQuarters(61, 43);  // odd sides: chroma is subsampled 2 x 2
  ASSERT_EQ(Save(picture, "out.webp", 7), 1);
  const std::vector<uint8_t> bytes = Bytes("out.webp");
  // Guards the iterator ranges below, which read up to byte 16.
  ASSERT_GT(bytes.size(), 20u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // Bytes 4 to 7 hold the RIFF size and are skipped. The trailing space belongs to the chunk name
  // and tells it from VP8L and VP8X.
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WEBPVP8 ");  // simple lossy, no alpha chunk

  const DecodedRgb decoded = Decode("out.webp");
  ASSERT_EQ(decoded.width, 61);
  ASSERT_EQ(decoded.height, 43);
  struct Probe {
    int x, y;
  };
  // At least one probe per quarter, all several pixels from the splits at x = 30 and y = 21, where
  // subsampled chroma mixes neighbouring colours.
  for (const Probe probe : {Probe{8, 8}, Probe{52, 6}, Probe{5, 36}, Probe{50, 38}, Probe{20, 15}}) {
    SCOPED_TRACE(testing::Message() << "pixel " << probe.x << "," << probe.y);
    ExpectColourNear(decoded.Pixel(probe.x, probe.y), picture.Pixel(probe.x, probe.y), 8);
  }
}

TEST_F(WebpEncoderTest, PhotographLikePictureStaysClose) {
  const Picture picture = test::MakeTestPicture(160, 120, 5);
  ASSERT_EQ(Save(picture, "photo.webp", 7), 1);
  const DecodedRgb decoded = Decode("photo.webp");
  const std::vector<uint8_t> rgb = test::CompositedRgb(picture);
  ASSERT_EQ(decoded.rgb.size(), rgb.size());
  double sum = 0;
  // The bytes are promoted to int before the subtraction, so negative differences survive until
  // abs. The limit is on the mean, so single pixels may be further off.
  for (size_t i = 0; i < rgb.size(); ++i) sum += std::abs(decoded.rgb[i] - rgb[i]);
  EXPECT_LT(sum / static_cast<double>(rgb.size()), 6.0);
}

TEST_F(WebpEncoderTest, TransparentAreasComeOutWhite) {
  Picture picture = test::MakeSolidPicture(48, 48, 10, 20, 30);
  for (int y = 0; y < 24; ++y) {
    // Only alpha changes; the dark colour stays underneath, so an encoder that ignored alpha would
    // fail the white probe.
    for (int x = 0; x < 24; ++x) picture.Pixel(x, y)[3] = 0;
  }
  for (int y = 24; y < 48; ++y) {
    for (int x = 0; x < 24; ++x) picture.Pixel(x, y)[3] = 128;  // half over white
  }
  ASSERT_EQ(Save(picture, "alpha.webp", 10, 32), 1);  // no 32-bit entry: composited first
  const std::vector<uint8_t> bytes = Bytes("alpha.webp");
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "VP8 ");  // opaque: no alpha plane
  const DecodedRgb decoded = Decode("alpha.webp");
  ASSERT_EQ(decoded.width, 48);
  const uint8_t white[3] = {255, 255, 255};
  const uint8_t colour[3] = {10, 20, 30};
  // Source-over on white in integers: red is (1280 + 32385) / 255 = 132, green 137, blue 142.
  const uint8_t half[3] = {(10 * 128 + 127 * 255) / 255, (20 * 128 + 127 * 255) / 255, (30 * 128 + 127 * 255) / 255};
  ExpectColourNear(decoded.Pixel(6, 6), white, 4);
  ExpectColourNear(decoded.Pixel(40, 40), colour, 6);
  ExpectColourNear(decoded.Pixel(6, 40), half, 6);
}

// Levels outside 1..10 are clamped, as for JPEG: the clamped level gives the same bytes, and a
// higher level a larger file.
TEST_F(WebpEncoderTest, QualityRateIsClampedAndOrdersSizes) {
  const Picture picture = test::MakeTestPicture(96, 80, 2);
  struct Case {
    int32_t flags, same_as;
  };
  for (const Case c : {Case{25, 10}, Case{11, 10}, Case{-3, 1}, Case{0, 1}}) {
    SCOPED_TRACE(testing::Message() << "rate " << c.flags);
    ASSERT_EQ(Save(picture, "a.webp", c.flags), 1);
    ASSERT_EQ(Save(picture, "b.webp", c.same_as), 1);
    // Comparing whole files also requires that encoding the same input twice gives identical
    // bytes.
    EXPECT_EQ(Bytes("a.webp"), Bytes("b.webp"));
  }
  size_t previous = 0;
  for (const int32_t rate : {1, 4, 7, 10}) {
    SCOPED_TRACE(testing::Message() << "rate " << rate);
    ASSERT_EQ(Save(picture, "q.webp", rate), 1);
    const size_t size = std::filesystem::file_size(dir_.File("q.webp"));
    // Strictly greater: two rates giving equal sizes would fail. The first round only needs a file
    // that isn't empty.
    EXPECT_GT(size, previous);
    previous = size;
  }
}

TEST_F(WebpEncoderTest, BottomUpBufferIsWrittenUpsideDown) {
  // Buffer rows: 16 black ones, then 16 white ones; padded pitch.
  constexpr int kPitch = 32 * 3 + 4;
  std::vector<uint8_t> rgb(size_t{kPitch} * 32, 0);
  // A row takes 100 bytes, so white starts at byte 1600 and covers the padding of the lower rows
  // too.
  std::fill(rgb.begin() + 16 * kPitch, rgb.end(), 255);
  const std::string path = dir_.File("flipped.webp");
  // Called directly because Save fixes a 32-bit source, an unpadded pitch and top-down order.
  ASSERT_EQ(WriteImageWithEncoder(path.c_str(), rgb.data(), kFormatWebp, 32, 32, kPitch, 24, kEncodeBottomUp, 10, 24),
            1);
  const DecodedRgb decoded = Decode("flipped.webp");
  ASSERT_EQ(decoded.height, 32);
  // Picture row 2 comes from buffer row 31 - 2 = 29, which is white; without the flip both checks
  // would fail.
  EXPECT_GE(decoded.Pixel(5, 2)[0], 250);  // top of the picture: white
  EXPECT_LE(decoded.Pixel(5, 29)[0], 5);   // bottom: black
}

TEST_F(WebpEncoderTest, SidesAboveTheFormatsLimitAreRefusedAndLeaveNoFile) {
  struct Size {
    int width, height;
    int32_t result;
  };
  // 16383 is the largest value of the 14-bit size fields in a VP8 frame; each side is tried one
  // above it.
  for (const Size size : {Size{16384, 1, 0}, Size{1, 16384, 0}, Size{16383, 2, 1}, Size{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const std::string path = dir_.File("limit.webp");
    // All cases share one path, so a file left by an earlier case would spoil the existence check.
    std::filesystem::remove(path);
    EXPECT_EQ(Save(test::MakeSolidPicture(size.width, size.height, 90, 90, 90), "limit.webp", 7), size.result);
    EXPECT_EQ(std::filesystem::exists(path), size.result == 1);
  }
}

TEST_F(WebpEncoderTest, UnwritablePathFails) {
  EXPECT_EQ(Save(test::MakeSolidPicture(8, 8, 1, 2, 3), "no-such-folder/out.webp", 7), 0);
  // The encoder must not create the missing parent folder either.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("no-such-folder")));
}

}  // namespace
}  // namespace pixolind
