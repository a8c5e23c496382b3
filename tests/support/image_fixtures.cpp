#include "support/image_fixtures.h"

#include <jpeglib.h>
#include <png.h>

#include <cstdio>

#include "image/save_image.h"

namespace pixolind::test {

Picture MakeTestPicture(int width, int height, uint32_t seed) {
  Picture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>((state >> 24) & 15) - 8;
      uint8_t* p = picture.Pixel(x, y);
      auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      p[0] = clamp(x * 255 / (width > 1 ? width - 1 : 1) + noise);
      p[1] = clamp(y * 255 / (height > 1 ? height - 1 : 1) + noise);
      p[2] = clamp(((x + y) * 7) % 256 / 2 + 64 + noise);
      p[3] = 255;
    }
  }
  return picture;
}

Picture MakeSolidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Picture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (size_t i = 0; i < picture.rgba.size(); i += 4) {
    picture.rgba[i] = r;
    picture.rgba[i + 1] = g;
    picture.rgba[i + 2] = b;
    picture.rgba[i + 3] = a;
  }
  return picture;
}

std::vector<uint8_t> CompositedRgb(const Picture& picture) {
  std::vector<uint8_t> rgb(static_cast<size_t>(picture.width) * picture.height * 3);
  CompositeOverWhite(picture.rgba.data(), picture.width, picture.height, picture.width * 4, rgb.data(),
                     picture.width * 3);
  return rgb;
}

namespace {

// Kept free of C++ objects with destructors: libpng longjmps out of it on error.
bool WritePngRows(FILE* file, png_bytep* rows, int width, int height, bool alpha) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePngFile(const std::string& path, const Picture& picture, bool alpha) {
  const int channels = alpha ? 4 : 3;
  std::vector<uint8_t> data(static_cast<size_t>(picture.width) * picture.height * channels);
  std::vector<png_bytep> rows(static_cast<size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    rows[static_cast<size_t>(y)] = &data[static_cast<size_t>(y) * picture.width * channels];
    for (int x = 0; x < picture.width; ++x) {
      for (int c = 0; c < channels; ++c) rows[static_cast<size_t>(y)][x * channels + c] = picture.Pixel(x, y)[c];
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = WritePngRows(file, rows.data(), picture.width, picture.height, alpha);
  std::fclose(file);
  return ok;
}

bool WriteJpegFile(const std::string& path, const Picture& picture, int quality) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(picture.width);
  cinfo.image_height = static_cast<JDIMENSION>(picture.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(picture.width) * 3);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      for (int c = 0; c < 3; ++c) row[static_cast<size_t>(x) * 3 + c] = picture.Pixel(x, y)[c];
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
  return true;
}

}  // namespace pixolind::test
