// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG encoder: JFIF start, the markers, tables, chroma and scans each level writes (read from
// the file), round trips decoded by libjpeg, transparency over white, row order.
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
#include <utility>
#include <vector>

#include "codecs/codecs.h"
#include "image/pixel_memory.h"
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
  bool full_chroma = false;  // the luma component is not sampled more densely than chroma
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
  out->full_chroma = info.comp_info[0].h_samp_factor == 1 && info.comp_info[0].v_samp_factor == 1;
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

// Position in the 8 x 8 block (row-major) of the k-th coefficient in zig-zag order.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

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

// What a level writes: 8-bit quantisation tables (every decoder takes them), 2 x 2 chroma below
// level 9 and full chroma from there, progressive scans (SOF2) for a picture of some size, and
// a baseline file (SOF0) for a tiny one where that is smaller. Levels outside 1..10 are clamped.
TEST_F(JpegEncoderTest, LevelsChooseTablesChromaAndScans) {
  struct Case {
    int32_t flags;
    int width, height;
    bool full_chroma;
    int frame;
  };
  const Case cases[] = {
      {1, 640, 480, false, 0xC2}, {7, 640, 480, false, 0xC2}, {8, 640, 480, false, 0xC2},
      {9, 640, 480, true, 0xC2},  {10, 640, 480, true, 0xC2}, {7, 16, 16, false, 0xC0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.flags << ", " << c.width << "x" << c.height);
    ASSERT_EQ(Save(test::MakeTestPicture(c.width, c.height, 6), "level.jpg", c.flags), 1);
    const JpegMarkers markers = ReadJpegMarkers(test::ReadFileBytes(dir_.File("level.jpg")));
    ASSERT_TRUE(markers.reached_scan);
    EXPECT_EQ(markers.frames, std::vector<int>{c.frame});
    EXPECT_EQ(markers.table_precisions, (std::vector<int>{0, 0}));
    const Decoded decoded = DecodeJpegFile(dir_.File("level.jpg"));
    ASSERT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.full_chroma, c.full_chroma);
  }
  const test::Picture picture = test::MakeTestPicture(64, 48, 2);
  for (const auto& [outside, inside] : {std::pair{0, 1}, std::pair{-3, 1}, std::pair{11, 10}, std::pair{25, 10}}) {
    SCOPED_TRACE(outside);
    ASSERT_EQ(Save(picture, "a.jpg", outside), 1);
    ASSERT_EQ(Save(picture, "b.jpg", inside), 1);
    EXPECT_EQ(test::ReadFileBytes(dir_.File("a.jpg")), test::ReadFileBytes(dir_.File("b.jpg")));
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

// RGBA rows give the file of their composite over white whatever their alpha, sides, row order
// and level: searched on the whole picture or on tiles, written through memory or straight into
// the file, with the rows kept or given up on the way.
TEST_F(JpegEncoderTest, RgbaRowsGiveTheFileOfTheirCompositeOverWhite) {
  struct Case {
    int width, height;
    bool opaque;
    int32_t level;
    uint32_t buffer_flags;
  };
  const Case cases[] = {
      {1, 1, false, 7, 0},  // 1-pixel sides
      {1, 45, false, 7, 0},
      {47, 1, false, 7, kEncodeBottomUp},
      {33, 17, false, 10, kEncodeBottomUp},  // odd sides, full chroma
      {175, 131, false, 7, 0},               // searched on the whole picture
      {177, 123, true, 3, 0},
      {613, 451, false, 7, 0},                                     // searched on tiles, into the file
      {613, 451, false, 9, kEncodeRowsGivenUp},                    // rows given back as they are read
      {613, 451, false, 2, kEncodeRowsGivenUp | kEncodeBottomUp},  // from the last row up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.opaque ? " opaque" : "") << ", level "
                                    << c.level << ", buffer flags " << c.buffer_flags);
    Picture picture = test::MakeTestPicture(c.width, c.height, 7);
    if (!c.opaque) picture = test::WithMixedAlpha(picture);
    const bool flip = c.buffer_flags & kEncodeBottomUp;
    std::vector<uint8_t> rgba = flip ? test::FlipRows(picture.rgba, c.width * 4) : picture.rgba;
    const std::vector<uint8_t> composited = test::CompositedRgb(picture);
    const std::vector<uint8_t> rgb = flip ? test::FlipRows(composited, c.width * 3) : composited;
    const std::string from_rgba = dir_.File("rgba.jpg"), from_rgb = dir_.File("rgb.jpg");
    ASSERT_EQ(WriteImageWithEncoder(from_rgb.c_str(), rgb.data(), kFormatJpeg, c.width, c.height, c.width * 3, 24,
                                    c.buffer_flags & kEncodeBottomUp, c.level, 24),
              1);
    ASSERT_EQ(WriteImageWithEncoder(from_rgba.c_str(), rgba.data(), kFormatJpeg, c.width, c.height, c.width * 4, 32,
                                    c.buffer_flags, c.level, 24),
              1);
    EXPECT_EQ(test::ReadFileBytes(from_rgba), test::ReadFileBytes(from_rgb));
  }
}

// A large picture's rows go back to the system as libjpeg reads them when they are given up, and
// stay as they were otherwise.
TEST_F(JpegEncoderTest, RowsGivenUpAreGivenBack) {
  const Picture picture = test::MakeTestPicture(1024, 600, 5);
  const size_t bytes = picture.rgba.size();
  for (const uint32_t buffer_flags : {0u, kEncodeRowsGivenUp}) {
    SCOPED_TRACE(buffer_flags);
    auto* pixels = static_cast<uint8_t*>(AllocatePixelMemory(bytes));
    ASSERT_TRUE(pixels);
    std::copy(picture.rgba.begin(), picture.rgba.end(), pixels);
    const std::string path = dir_.File("given.jpg");
    EXPECT_EQ(WriteImageWithEncoder(path.c_str(), pixels, kFormatJpeg, 1024, 600, 1024 * 4, 32, buffer_flags, 7, 24),
              1);
    const auto left = static_cast<size_t>(std::count_if(pixels, pixels + bytes, [](uint8_t v) { return v != 0; }));
    if (buffer_flags) {
      EXPECT_LT(left, size_t{2} * 4096) << "no more than the partial pages at the ends";
    } else {
      EXPECT_TRUE(std::equal(picture.rgba.begin(), picture.rgba.end(), pixels));
    }
    FreePixelMemory(pixels, bytes);
    EXPECT_EQ(DecodeJpegFile(path).width, 1024);
  }
}

}  // namespace
}  // namespace pixolind
