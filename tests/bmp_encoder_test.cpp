// SPDX-License-Identifier: GPL-3.0-or-later
// BMP encoder: header fields, bottom-up padded rows and the alpha bit field, checked byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::Picture;

// Neither reader checks bounds, so callers settle the file's length first. Widening to uint32_t
// before the shift keeps a high top byte out of a signed int's sign bit.
uint32_t Little16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }
uint32_t Little32(const std::vector<uint8_t>& b, size_t at) { return Little16(b, at) | (Little16(b, at + 2) << 16); }

// The picture the file holds, as RGBA rows top-down (alpha 255 for 24-bit files).
Picture ReadBmpPixels(const std::vector<uint8_t>& bytes) {
  Picture picture;
  // The fields read below end at byte 29, within these 54 bytes.
  if (bytes.size() < 54) return picture;
  const uint32_t offset = Little32(bytes, 10);
  const int width = static_cast<int>(Little32(bytes, 18));
  const int height = static_cast<int>(Little32(bytes, 22));
  const uint32_t channels = Little16(bytes, 28) / 8;
  // Rows are rounded up to a multiple of 4 bytes: 5 pixels of 3 bytes take 15, stored as 16, while
  // 7 pixels of 4 bytes stay at 28.
  const size_t row_bytes = (channels * width + 3) / 4 * 4;
  // Checked before any row pointer is formed. The offset comes from the file itself, so headers of
  // 54 and 122 bytes both work.
  if (offset + row_bytes * height > bytes.size()) return picture;
  picture = test::MakeSolidPicture(width, height, 0, 0, 0);
  for (int y = 0; y < height; ++y) {
    // File row 0 is the picture's bottom row: with height 3, y = 0 reads file row 2.
    const uint8_t* row = &bytes[offset + row_bytes * (height - 1 - y)];
    for (int x = 0; x < width; ++x, row += channels) {
      uint8_t* p = picture.Pixel(x, y);
      p[0] = row[2];
      p[1] = row[1];
      p[2] = row[0];
      p[3] = channels == 4 ? row[3] : 255;
    }
  }
  return picture;
}

class BmpEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  test::TempDir dir_;
};

TEST_F(BmpEncoderTest, TwentyFourBitRowsArePaddedAndBottomUp) {
  const Picture picture = test::MakeTestPicture(5, 3, 8);
  const std::string path = dir_.File("out.bmp");
  // The 20 is the buffer's row size, 5 pixels of 4 bytes, and the final 24 is the depth expected
  // back at offset 28.
  ASSERT_EQ(WriteImageWithEncoder(path.c_str(), picture.rgba.data(), kFormatBmp, 5, 3, 20, 32, 0, 7, 24), 1);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  ASSERT_EQ(bytes.size(), 54u + 16 * 3);
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  EXPECT_EQ(Little32(bytes, 2), bytes.size());
  EXPECT_EQ(Little32(bytes, 10), 54u);  // pixel data offset
  EXPECT_EQ(Little32(bytes, 14), 40u);  // BITMAPINFOHEADER
  EXPECT_EQ(Little16(bytes, 26), 1u);   // planes
  EXPECT_EQ(Little16(bytes, 28), 24u);
  EXPECT_EQ(Little32(bytes, 30), 0u);   // BI_RGB
  EXPECT_EQ(Little32(bytes, 34), 48u);  // image size
  // Last picture row first, B G R, one padding byte.
  const uint8_t* bottom_left = picture.Pixel(0, 2);
  EXPECT_EQ(bytes[54], bottom_left[2]);
  EXPECT_EQ(bytes[55], bottom_left[1]);
  EXPECT_EQ(bytes[56], bottom_left[0]);
  // Byte 15 of the first stored row, just after its 5 * 3 colour bytes.
  EXPECT_EQ(bytes[54 + 15], 0);
  EXPECT_EQ(ReadBmpPixels(bytes).rgba, picture.rgba);  // opaque: the composite changes nothing
}

TEST_F(BmpEncoderTest, ThirtyTwoBitKeepsStraightAlphaInABitFieldsHeader) {
  Picture picture = test::MakeTestPicture(7, 4, 2);
  // Alpha runs 0, 37, ... 222 across row 1, so colours multiplied by alpha on the way would differ
  // in the final comparison.
  for (int x = 0; x < 7; ++x) picture.Pixel(x, 1)[3] = static_cast<uint8_t>(x * 37);
  Image* image = AllocateImage(kNewDynamicImage, 7, 4, 0, 0);
  ASSERT_TRUE(image);
  std::copy(picture.rgba.begin(), picture.rgba.end(), ImagePixels(image));
  const std::string path = dir_.File("alpha.bmp");
  // The shortest form: the BMP encoder at the image's file depth, 32.
  const int32_t result = SaveImageFile(ImageHandle(image), path.c_str());
  // Released before the assertion, because a failing ASSERT returns from the test and would leak
  // the image.
  ReleaseImage(ImageHandle(image));
  ASSERT_EQ(result, 1);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  // Rows of 7 * 4 = 28 bytes need no padding, which gives 14 + 108 + 112 = 234 bytes.
  ASSERT_EQ(bytes.size(), 14u + 108 + 7 * 4 * 4);
  EXPECT_EQ(Little32(bytes, 10), 122u);
  EXPECT_EQ(Little32(bytes, 14), 108u);  // BITMAPV4HEADER
  EXPECT_EQ(Little16(bytes, 28), 32u);
  EXPECT_EQ(Little32(bytes, 30), 3u);  // BI_BITFIELDS
  // The four masks describe a little-endian pixel stored as B, G, R, A, the order ReadBmpPixels
  // assumes.
  EXPECT_EQ(Little32(bytes, 54), 0x00FF0000u);
  EXPECT_EQ(Little32(bytes, 58), 0x0000FF00u);
  EXPECT_EQ(Little32(bytes, 62), 0x000000FFu);
  EXPECT_EQ(Little32(bytes, 66), 0xFF000000u);
  EXPECT_EQ(ReadBmpPixels(bytes).rgba, picture.rgba);
}

TEST_F(BmpEncoderTest, BottomUpBufferIsWrittenUpsideDown) {
  const Picture picture = test::MakeTestPicture(6, 5, 3);
  const std::string path = dir_.File("flipped.bmp");
  ASSERT_EQ(WriteImageWithEncoder(path.c_str(), picture.rgba.data(), kFormatBmp, 6, 5, 24, 32, kEncodeBottomUp, 7, 32),
            1);
  // The reader returns rows top-down, so a buffer taken as bottom-up comes back with picture row 4
  // at y = 0.
  const Picture read = ReadBmpPixels(test::ReadFileBytes(path));
  // Must hold before the loop, which takes raw row pointers into both pictures.
  ASSERT_EQ(read.rgba.size(), picture.rgba.size());
  for (int y = 0; y < 5; ++y) {
    SCOPED_TRACE(y);
    EXPECT_TRUE(std::equal(read.Pixel(0, y), read.Pixel(0, y) + 24, picture.Pixel(0, 4 - y)));
  }
}

}  // namespace
}  // namespace pixolind
