// JPEG encoder: JFIF start, the markers and quantisation tables each quality rate writes
// (read from the file, against tables computed here from the standard's base tables), round
// trips decoded by libjpeg, transparency over white, row order.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/jpeg_error_jump.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::Picture;

struct Decoded {
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<uint8_t> rgb;
};

// libjpeg's own decoder. No destructors in this frame (longjmp); `out` lives in the caller's.
bool DecodeWithLibjpeg(FILE* file, Decoded* out) {
  jpeg_decompress_struct info{};
  test::JpegErrorJump error{};
  info.err = test::UseJpegErrorJump(&error);
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->components = info.num_components;
  out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &out->rgb[static_cast<size_t>(info.output_scanline) * out->width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

Decoded DecodeJpegFile(const std::string& path) {
  Decoded decoded;
  FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_TRUE(file);
  if (file) {
    EXPECT_TRUE(DecodeWithLibjpeg(file, &decoded));
    std::fclose(file);
  }
  return decoded;
}

// The example tables of ITU-T T.81 Annex K (K.1 luminance, K.2 chrominance), row by row.
constexpr uint16_t kBaseLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint16_t kBaseChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in the 8 x 8 block (row-major) of the k-th coefficient in zig-zag order.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A base table scaled for a quality percentage (1..100): 5000 / q below 50, else 200 - 2q,
// in percent, rounded, held to the 8-bit steps baseline files carry.
std::vector<uint16_t> ScaledTable(const uint16_t (&base)[64], int percentage) {
  const int scale = percentage < 50 ? 5000 / percentage : 200 - 2 * percentage;
  std::vector<uint16_t> table(64);
  for (int i = 0; i < 64; ++i) table[i] = static_cast<uint16_t>(std::clamp((base[i] * scale + 50) / 100, 1, 255));
  return table;
}

// What the marker segments of a JPEG file say, up to its first scan.
struct JpegMarkers {
  std::vector<int> frames;                      // the SOFn marker codes, in file order
  std::vector<int> table_precisions;            // per DQT table: 0 for 8-bit, 1 for 16-bit
  std::map<int, std::vector<uint16_t>> tables;  // by table id, row-major order
  bool reached_scan = false;
};

JpegMarkers ReadJpegMarkers(const std::vector<uint8_t>& bytes) {
  JpegMarkers markers;
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return markers;
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return markers;
    const uint8_t code = bytes[at + 1];
    const size_t length = size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (length < 2 || at + 2 + length > bytes.size()) return markers;
    const uint8_t* segment = &bytes[at + 4];
    const size_t size = length - 2;
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) markers.frames.push_back(code);
    if (code == 0xDB) {
      for (size_t i = 0; i < size;) {
        const int precision = segment[i] >> 4, id = segment[i] & 15;
        const size_t step = precision == 0 ? 1 : 2;
        if (i + 1 + 64 * step > size) return markers;
        std::vector<uint16_t> table(64);
        for (int k = 0; k < 64; ++k) {
          const uint8_t* value = &segment[i + 1 + k * step];
          table[kZigZag[k]] = static_cast<uint16_t>(step == 1 ? value[0] : value[0] << 8 | value[1]);
        }
        markers.table_precisions.push_back(precision);
        markers.tables[id] = table;
        i += 1 + 64 * step;
      }
    }
    if (code == 0xDA) {
      markers.reached_scan = true;
      return markers;
    }
    at += 2 + length;
  }
  return markers;
}

double MeanAbsoluteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

class JpegEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }

  int32_t Save(const Picture& picture, const std::string& name, int32_t flags, int32_t depth = 24) {
    return WriteImageWithEncoder(dir_.File(name).c_str(), picture.rgba.data(), kFormatJpeg, picture.width,
                                 picture.height, picture.width * 4, 32, 0, flags, depth);
  }

  test::TempDir dir_;
};

TEST_F(JpegEncoderTest, StartsWithJfifAndRoundTrips) {
  const Picture picture = test::MakeTestPicture(53, 35, 3);
  ASSERT_EQ(Save(picture, "out.jpg", 10), 1);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(dir_.File("out.jpg"));
  ASSERT_GT(bytes.size(), 11u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}));
  EXPECT_EQ(std::string(bytes.begin() + 6, bytes.begin() + 11), std::string("JFIF\0", 5));

  const Decoded decoded = DecodeJpegFile(dir_.File("out.jpg"));
  EXPECT_EQ(decoded.width, 53);
  EXPECT_EQ(decoded.height, 35);
  EXPECT_EQ(decoded.components, 3);
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < picture.rgba.size(); i += 4) rgb.insert(rgb.end(), &picture.rgba[i], &picture.rgba[i + 3]);
  EXPECT_LT(MeanAbsoluteDifference(decoded.rgb, rgb), 3.0);
}

// Every rate writes a baseline file (SOF0, 8-bit tables) whose tables are the base tables
// scaled for 10 x the rate; the lowest rates are where unlimited steps would pass 255.
TEST_F(JpegEncoderTest, EveryRateWritesBaselineTablesOfItsPercentage) {
  const struct {
    int32_t flags;
    int percentage;
  } cases[] = {{1, 10}, {2, 20}, {3, 30},   {4, 40},   {5, 50}, {6, 60}, {7, 70},
               {8, 80}, {9, 90}, {10, 100}, {25, 100}, {0, 1},  {-3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.flags));
    ASSERT_EQ(Save(test::MakeTestPicture(24, 16), "q.jpg", c.flags), 1);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(dir_.File("q.jpg"));
    const JpegMarkers markers = ReadJpegMarkers(bytes);
    ASSERT_TRUE(markers.reached_scan);
    EXPECT_EQ(markers.frames, std::vector<int>{0xC0});
    EXPECT_EQ(markers.table_precisions, (std::vector<int>{0, 0}));
    ASSERT_EQ(markers.tables.size(), 2u);
    EXPECT_EQ(markers.tables.at(0), ScaledTable(kBaseLuma, c.percentage));
    EXPECT_EQ(markers.tables.at(1), ScaledTable(kBaseChroma, c.percentage));
    // libjpeg reads the file back.
    const Decoded decoded = DecodeJpegFile(dir_.File("q.jpg"));
    EXPECT_EQ(decoded.width, 24);
    EXPECT_EQ(decoded.height, 16);
  }
}

TEST_F(JpegEncoderTest, TransparentAreasComeOutWhite) {
  Picture picture = test::MakeSolidPicture(32, 32, 10, 20, 30);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) picture.Pixel(x, y)[3] = 0;
  }
  ASSERT_EQ(Save(picture, "alpha.jpg", 10, 32), 1);  // no 32-bit entry: composited first
  const Decoded decoded = DecodeJpegFile(dir_.File("alpha.jpg"));
  ASSERT_EQ(decoded.rgb.size(), 32u * 32 * 3);
  EXPECT_GE(decoded.rgb[(4 * 32 + 4) * 3], 250);
  EXPECT_LE(decoded.rgb[(24 * 32 + 24) * 3], 20);
}

TEST_F(JpegEncoderTest, BottomUpBufferIsWrittenUpsideDown) {
  // Buffer rows: 16 black ones, then 16 white ones.
  std::vector<uint8_t> rgb(size_t{32} * 32 * 3, 0);
  std::fill(rgb.begin() + 16 * 32 * 3, rgb.end(), 255);
  const std::string path = dir_.File("flipped.jpg");
  ASSERT_EQ(WriteImageWithEncoder(path.c_str(), rgb.data(), kFormatJpeg, 32, 32, 32 * 3, 24, kEncodeBottomUp, 10, 24),
            1);
  const Decoded decoded = DecodeJpegFile(path);
  ASSERT_EQ(decoded.rgb.size(), rgb.size());
  EXPECT_GE(decoded.rgb[(2 * 32 + 5) * 3], 250);  // top of the picture: white
  EXPECT_LE(decoded.rgb[(29 * 32 + 5) * 3], 5);   // bottom: black
}

}  // namespace
}  // namespace pixolind
