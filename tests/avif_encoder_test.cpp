// SPDX-License-Identifier: GPL-3.0-or-later
// AVIF encoder: files read back by libavif and by the program's own HEIF decoder, odd sizes with
// subsampled chroma, chroma by level, transparency over white, row order, failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/library_decoders.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::DecodedRgb;
using test::Picture;

// Encodes small synthetic pictures to AVIF files in a temporary folder and decodes them again to
// compare size, chroma format and colour. The codecs are set up once for the suite, before the
// first save. AVIF is lossy here, so colours are compared within a tolerance per channel, at
// points away from edges wherever a picture has more than one colour.
void ExpectColourNear(const uint8_t* got, const uint8_t* want, int tolerance) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "channel " << i;
}

class AvifEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }

  // Pictures are RGBA, hence four bytes per pixel in the row stride and 32 bits for the buffer.
  // `depth` is the requested output depth and is separate from that. Returns 1 on success and 0 on
  // failure.
  int32_t Save(const Picture& picture, const std::string& name, int32_t level, int32_t depth = 24) {
    return WriteImageWithEncoder(dir_.File(name).c_str(), picture.rgba.data(), kFormatAvif, picture.width,
                                 picture.height, picture.width * 4, 32, 0, level, depth);
  }

  test::TempDir dir_;
};

// Odd and one-pixel sides come back at their size and colour, through libavif and through the
// program's own decoder.
TEST_F(AvifEncoderTest, OddSizesRoundTrip) {
  // Where chroma is halved, an odd side rounds up: a width of 3 needs 2 chroma samples, and a
  // width of 1 still needs one.
  for (const auto& [width, height] :
       {std::pair{1, 1}, std::pair{3, 5}, std::pair{17, 9}, std::pair{33, 1}, std::pair{1, 40}, std::pair{101, 67}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    const Picture picture = test::MakeSolidPicture(width, height, 200, 120, 40);
    ASSERT_EQ(Save(picture, "odd.avif", 7), 1);
    // Starts as the opposite of the expected value, so a decoder that never sets it fails the
    // test.
    bool yuv444 = true;
    const DecodedRgb decoded = test::DecodeAvifWithLibavif(dir_.File("odd.avif"), &yuv444);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, width);
    EXPECT_EQ(decoded.height, height);
    EXPECT_FALSE(yuv444);
    const uint8_t want[3] = {200, 120, 40};
    // The last pixel of the last row depends on the chroma sample that is only partly covered at
    // odd sizes.
    ExpectColourNear(decoded.Pixel(width - 1, height - 1), want, 6);

    const ImageId image = LoadImageFile(kNewDynamicImage, dir_.File("odd.avif").c_str());
    ASSERT_NE(ImageExists(image), nullptr);
    EXPECT_EQ(GetImageWidth(image), width);
    EXPECT_EQ(GetImageHeight(image), height);
    ReleaseImage(image);
  }
}

TEST_F(AvifEncoderTest, ChromaIsFullFromLevelNine) {
  const Picture picture = test::MakeTestPicture(64, 48, 3);
  // Levels 8 and 9 sit on either side of the switch; 1 and 10 are the far ends.
  for (const auto& [level, full] :
       {std::pair{1, false}, std::pair{8, false}, std::pair{9, true}, std::pair{10, true}}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(Save(picture, "c.avif", level), 1);
    bool yuv444 = !full;
    ASSERT_TRUE(test::DecodeAvifWithLibavif(dir_.File("c.avif"), &yuv444).ok);
    EXPECT_EQ(yuv444, full);
  }
}

TEST_F(AvifEncoderTest, TransparentAreasComeOutWhite) {
  Picture picture = test::MakeSolidPicture(48, 48, 10, 20, 30);
  // The left half becomes fully transparent above row 24 and half transparent below it; the right
  // half stays opaque.
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) picture.Pixel(x, y)[3] = 0;
  }
  for (int y = 24; y < 48; ++y) {
    for (int x = 0; x < 24; ++x) picture.Pixel(x, y)[3] = 128;
  }
  ASSERT_EQ(Save(picture, "alpha.avif", 10, 32), 1);  // no 32-bit entry: composited first
  const DecodedRgb decoded = test::DecodeAvifWithLibavif(dir_.File("alpha.avif"));
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.width, 48);
  const uint8_t white[3] = {255, 255, 255};
  const uint8_t colour[3] = {10, 20, 30};
  // Alpha 128 over white: for red, (10 * 128 + 127 * 255) / 255 = 33665 / 255 = 132. Green gives
  // 137 and blue 142.
  const uint8_t half[3] = {(10 * 128 + 127 * 255) / 255, (20 * 128 + 127 * 255) / 255, (30 * 128 + 127 * 255) / 255};
  ExpectColourNear(decoded.Pixel(6, 6), white, 4);
  ExpectColourNear(decoded.Pixel(40, 40), colour, 6);
  ExpectColourNear(decoded.Pixel(6, 40), half, 6);
}

TEST_F(AvifEncoderTest, BottomUpBufferIsWrittenUpsideDown) {
  std::vector<uint8_t> rgb(size_t{32} * 32 * 3, 0);
  // Rows 16 to 31 in memory turn white: 16 rows of 32 pixels at 3 bytes skip the first 1536 of
  // 3072 bytes.
  std::fill(rgb.begin() + 16 * 32 * 3, rgb.end(), 255);
  const std::string path = dir_.File("flipped.avif");
  // With kEncodeBottomUp the first row in memory is the bottom of the picture, so the white rows
  // end up on top.
  ASSERT_EQ(WriteImageWithEncoder(path.c_str(), rgb.data(), kFormatAvif, 32, 32, 32 * 3, 24, kEncodeBottomUp, 10, 24),
            1);
  const DecodedRgb decoded = test::DecodeAvifWithLibavif(path);
  ASSERT_TRUE(decoded.ok);
  EXPECT_GE(decoded.Pixel(5, 2)[0], 245);  // top of the picture: white
  EXPECT_LE(decoded.Pixel(5, 29)[0], 10);  // bottom: black
}

TEST_F(AvifEncoderTest, UnwritablePathFailsAndLeavesNoFile) {
  // The folder "missing" is never created, so the output cannot be opened.
  const std::string path = dir_.File("missing/out.avif");
  EXPECT_EQ(Save(test::MakeTestPicture(20, 20), "missing/out.avif", 7), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace pixolind
