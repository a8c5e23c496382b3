// JPEG encoder: JFIF start, the quantisation tables of each quality rate (compared with what
// jpeg_set_quality gives), round trips decoded by libjpeg, transparency over white, row order.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

#include <cstdlib>
#include <ostream>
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
  std::vector<uint16_t> luma_table;  // natural order
  std::vector<uint16_t> chroma_table;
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
  for (int t = 0; t < 2; ++t) {
    if (!info.quant_tbl_ptrs[t]) continue;
    (t == 0 ? out->luma_table : out->chroma_table)
        .assign(info.quant_tbl_ptrs[t]->quantval, info.quant_tbl_ptrs[t]->quantval + DCTSIZE2);
  }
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

// The tables jpeg_set_quality gives for a percentage (force-baseline off), natural order.
void TablesForPercentage(int percentage, std::vector<uint16_t>* luma, std::vector<uint16_t>* chroma) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  info.in_color_space = JCS_RGB;
  info.input_components = 3;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, percentage, FALSE);
  luma->assign(info.quant_tbl_ptrs[0]->quantval, info.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
  chroma->assign(info.quant_tbl_ptrs[1]->quantval, info.quant_tbl_ptrs[1]->quantval + DCTSIZE2);
  jpeg_destroy_compress(&info);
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

struct QualityCase {
  const char* name;
  int32_t flags;
  int percentage;
};
void PrintTo(const QualityCase& c, std::ostream* out) { *out << c.name; }

class JpegQualityTest : public JpegEncoderTest, public ::testing::WithParamInterface<QualityCase> {};

TEST_P(JpegQualityTest, QuantisationTablesFollowTheRate) {
  const QualityCase& quality = GetParam();
  ASSERT_EQ(Save(test::MakeTestPicture(24, 16), "q.jpg", quality.flags), 1);
  const Decoded decoded = DecodeJpegFile(dir_.File("q.jpg"));
  std::vector<uint16_t> luma, chroma;
  TablesForPercentage(quality.percentage, &luma, &chroma);
  EXPECT_EQ(decoded.luma_table, luma);
  EXPECT_EQ(decoded.chroma_table, chroma);
}

INSTANTIATE_TEST_SUITE_P(Rates, JpegQualityTest,
                         ::testing::Values(QualityCase{"Rate7", 7, 70}, QualityCase{"Rate1", 1, 10},
                                           QualityCase{"Rate5", 5, 50}, QualityCase{"Rate10", 10, 100},
                                           QualityCase{"Rate25", 25, 100}, QualityCase{"Rate0", 0, 1},
                                           QualityCase{"RateMinus3", -3, 1}),
                         [](const ::testing::TestParamInfo<QualityCase>& info) {
                           return std::string(info.param.name);
                         });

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
