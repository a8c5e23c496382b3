// SPDX-License-Identifier: GPL-3.0-or-later
// The resize made while a picture is decoded: it is started only for decoders that report
// finished rows (upright JPEG, PNG of every interlace), and whether it ran or the shrink resized
// after the load, the flattened and resized picture is byte for byte the one of
// FlattenImageOverWhite and ScaleImage after the load, in both pass orders and on one or
// several threads.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/resample_internal.h"
#include "image/save_image.h"
#include "image/scale_image.h"
#include "support/image_fixtures.h"
#include "support/jpeg_error_jump.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

struct Resized {
  bool ok = false;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Resized&) const = default;
};

Resized CopyOut(ImageId image) {
  Resized out;
  const Image* record = ImageExists(image);
  if (!record) return out;
  out.ok = true;
  out.width = record->width;
  out.height = record->height;
  const uint8_t* pixels = ImagePixels(record);
  out.rgba.assign(pixels, pixels + static_cast<size_t>(out.width) * out.height * 4);
  ReleaseImage(image);
  return out;
}

// The picture as the shrink made it before: load, flatten, resize.
Resized AfterTheLoad(const std::string& path, ResizeWhileDecoding::SizeRule rule) {
  const ImageId image = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  if (image == 0) return {};
  FlattenImageOverWhite(image);
  int32_t width = 0, height = 0;
  rule(GetImageWidth(image), GetImageHeight(image), &width, &height);
  EXPECT_EQ(ScaleImage(image, width, height, 0), 1);
  return CopyOut(image);
}

// The picture as the shrink makes it now: loaded with the follower, and flattened and resized
// after the load when the follower did not take the rows.
Resized WhileDecoding(const std::string& path, ResizeWhileDecoding::SizeRule rule, bool* followed) {
  ResizeWhileDecoding follower(rule);
  const ImageId image = LoadImageFile(kNewDynamicImage, path.c_str(), 0, &follower);
  if (image == 0) return {};
  *followed = follower.Finish(image);
  if (!*followed) {
    FlattenImageOverWhite(image);
    int32_t width = 0, height = 0;
    rule(GetImageWidth(image), GetImageHeight(image), &width, &height);
    if (ScaleImage(image, width, height, 0) != 1) return {};
  }
  return CopyOut(image);
}

void ThirdByHalf(int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
  *new_width = width / 3;
  *new_height = height / 2;
}

void HalfByThird(int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
  *new_width = width / 2;
  *new_height = height / 3;
}

void SameSize(int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
  *new_width = width;
  *new_height = height;
}

// Transparent columns and a ramp of alpha, so that flattening changes pixels on every row.
test::Picture TranslucentPicture(int width, int height) {
  test::Picture picture = test::MakeTestPicture(width, height, 7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture.Pixel(x, y)[3] = x % 40 < 6 ? 0 : static_cast<uint8_t>(255 - (x + y) % 256 / 4);
    }
  }
  return picture;
}

// An Adam7-interlaced PNG, RGBA or RGB. Free of C++ objects with destructors: libpng longjmps
// out of it on error.
bool WriteInterlacedPngRows(FILE* file, png_bytep* rows, int width, int height, bool alpha) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WriteInterlacedPng(const std::string& path, const test::Picture& picture, bool alpha) {
  const size_t channels = alpha ? 4 : 3;
  std::vector<uint8_t> data(static_cast<size_t>(picture.width) * picture.height * channels);
  std::vector<png_bytep> rows;
  for (int y = 0; y < picture.height; ++y) {
    png_bytep row = &data[static_cast<size_t>(y) * picture.width * channels];
    rows.push_back(row);
    for (int x = 0; x < picture.width; ++x) std::memcpy(row + x * channels, picture.Pixel(x, y), channels);
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = WriteInterlacedPngRows(file, rows.data(), picture.width, picture.height, alpha);
  return std::fclose(file) == 0 && ok;
}

// An Exif block whose only tag is Orientation (big-endian TIFF header, one IFD entry).
std::vector<uint8_t> ExifOrientation(int orientation) {
  return {'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
          8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, static_cast<uint8_t>(orientation),
          0,   0,   0,   0,    0,    0};
}

// A JPEG of the picture's RGB, progressive or sequential, with an Orientation tag unless it
// is 0. Free of C++ objects with destructors: libjpeg longjmps out of it on error.
bool CompressJpeg(FILE* file, const uint8_t* rgb, int width, int height, bool progressive, const uint8_t* exif,
                  unsigned exif_length) {
  jpeg_compress_struct cinfo;
  test::JpegErrorJump error;
  cinfo.err = test::UseJpegErrorJump(&error);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (exif_length) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, exif_length);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool WriteJpeg(const std::string& path, const test::Picture& picture, bool progressive, int orientation) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < picture.rgba.size(); i += 4) rgb.insert(rgb.end(), &picture.rgba[i], &picture.rgba[i + 3]);
  const std::vector<uint8_t> exif = orientation ? ExifOrientation(orientation) : std::vector<uint8_t>{};
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = CompressJpeg(file, rgb.data(), picture.width, picture.height, progressive, exif.data(),
                               static_cast<unsigned>(exif.size()));
  return std::fclose(file) == 0 && ok;
}

class ResizeWhileDecodingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  test::TempDir dir_;
};

TEST_F(ResizeWhileDecodingTest, GivesTheBytesOfTheResizeAfterTheLoad) {
  const test::Picture photo = test::MakeTestPicture(451, 327);
  const test::Picture translucent = TranslucentPicture(451, 327);
  const auto cut_opaque_png = [&] {
    std::vector<uint8_t> cut = test::ReadFileBytes(dir_.File("opaque.png"));
    cut.resize(cut.size() / 2);
    test::WriteFileBytes(dir_.File("cut.png"), cut);
    return !cut.empty();
  };
  struct Case {
    std::string name;
    bool written;
    bool followed;  // the decoder reports finished rows
  };
  const std::vector<Case> cases = {
      {"photo.jpg", test::WriteJpegFile(dir_.File("photo.jpg"), photo), true},
      {"progressive.jpg", WriteJpeg(dir_.File("progressive.jpg"), photo, true, 0), true},
      // A turned picture is written pixel by pixel, not in rows: resized after the load.
      {"turned.jpg", WriteJpeg(dir_.File("turned.jpg"), photo, false, 6), false},
      {"turned-progressive.jpg", WriteJpeg(dir_.File("turned-progressive.jpg"), photo, true, 3), false},
      {"opaque.png", test::WritePngFile(dir_.File("opaque.png"), photo, false), true},
      {"translucent.png", test::WritePngFile(dir_.File("translucent.png"), translucent), true},
      // Rows are final only in the last of the seven passes.
      {"interlaced.png", WriteInterlacedPng(dir_.File("interlaced.png"), photo, false), true},
      {"interlaced-translucent.png", WriteInterlacedPng(dir_.File("interlaced-translucent.png"), translucent, true),
       true},
      {"translucent.webp", test::WriteWebpFile(dir_.File("translucent.webp"), translucent, true, -1), false},
      {"photo.tif", test::WriteTiffFile(dir_.File("photo.tif"), photo), false},
      // Cut in the middle of its data: the rows never reached stay opaque black.
      {"cut.png", cut_opaque_png(), true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.written);
    const std::string path = dir_.File(c.name);
    for (const ResizeWhileDecoding::SizeRule rule : {&ThirdByHalf, &HalfByThird}) {
      const Resized before = AfterTheLoad(path, rule);
      ASSERT_TRUE(before.ok);
      for (const int32_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        SetResampleTuning(threads, VectorLevel::kAvx512);
        bool followed = !c.followed;
        const Resized during = WhileDecoding(path, rule, &followed);
        EXPECT_EQ(followed, c.followed);
        EXPECT_TRUE(during == before);
      }
      SetResampleTuning(0, VectorLevel::kAvx512);
    }
  }
}

TEST_F(ResizeWhileDecodingTest, APictureThatKeepsItsSizeIsNotFollowed) {
  const std::string path = dir_.File("small.png");
  ASSERT_TRUE(test::WritePngFile(path, TranslucentPicture(120, 90)));
  ResizeWhileDecoding follower(&SameSize);
  const ImageId image = LoadImageFile(kNewDynamicImage, path.c_str(), 0, &follower);
  ASSERT_NE(image, 0);
  EXPECT_FALSE(follower.Finish(image));
  const Resized loaded = CopyOut(image);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.width, 120);
  EXPECT_EQ(loaded.rgba[3], 0);  // as loaded: not flattened
}

}  // namespace
}  // namespace pixolind
