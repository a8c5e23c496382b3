// SPDX-License-Identifier: GPL-3.0-or-later
// Structural similarity of an output picture against a reference picture of the same size, for
// the comparison benchmark: SSIM of Wang, Bovik, Sheikh and Simoncelli, "Image quality
// assessment: from error visibility to structural similarity" (IEEE TIP 13(4), 2004), with
// their 11 x 11 Gaussian window (sigma 1.5), K1 = 0.01 and K2 = 0.03, taken where the window
// fits inside the picture, on R, G and B separately; prints the mean of the three.
//
//   ssim REFERENCE OUTPUT      (each PNG, JPEG or WebP; prints one number, 0 to 1)
#include <png.h>
#include <webp/decode.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
// jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

namespace {

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // 3 bytes a pixel, rows top-down
};

std::vector<uint8_t> ReadAll(const char* path) {
  std::vector<uint8_t> bytes;
  if (FILE* file = std::fopen(path, "rb")) {
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
  }
  return bytes;
}

bool DecodePng(const std::vector<uint8_t>& bytes, Rgb* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGB;  // an alpha channel would be composited over black: not expected here
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->pixels.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

bool DecodeJpeg(const std::vector<uint8_t>& bytes, Rgb* out) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);  // exits on a broken file: fine for a measuring tool
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->pixels.resize(static_cast<size_t>(out->width) * out->height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &out->pixels[static_cast<size_t>(info.output_scanline) * out->width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool DecodeWebp(const std::vector<uint8_t>& bytes, Rgb* out) {
  uint8_t* rgb = WebPDecodeRGB(bytes.data(), bytes.size(), &out->width, &out->height);
  if (!rgb) return false;
  out->pixels.assign(rgb, rgb + static_cast<size_t>(out->width) * out->height * 3);
  WebPFree(rgb);
  return true;
}

bool Decode(const char* path, Rgb* out) {
  const std::vector<uint8_t> bytes = ReadAll(path);
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG", 4) == 0) return DecodePng(bytes, out);
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return DecodeJpeg(bytes, out);
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(&bytes[8], "WEBP", 4) == 0) {
    return DecodeWebp(bytes, out);
  }
  return false;
}

constexpr int kRadius = 5;

// The normalised 11-tap Gaussian, sigma 1.5.
std::vector<double> GaussianTaps() {
  std::vector<double> taps(2 * kRadius + 1);
  double sum = 0;
  for (int i = -kRadius; i <= kRadius; ++i) sum += taps[i + kRadius] = std::exp(-i * i / (2 * 1.5 * 1.5));
  for (double& t : taps) t /= sum;
  return taps;
}

// Mean SSIM of one channel over the window positions that fit inside the picture.
double ChannelSsim(const Rgb& a, const Rgb& b, int channel) {
  const int w = a.width, h = a.height;
  const int ow = w - 2 * kRadius, oh = h - 2 * kRadius;
  const std::vector<double> taps = GaussianTaps();
  // Horizontal pass for x, y, x², y², xy, then a vertical pass per output row.
  std::vector<double> rows(static_cast<size_t>(5) * h * ow);
  for (int y = 0; y < h; ++y) {
    const uint8_t* pa = &a.pixels[static_cast<size_t>(y) * w * 3 + channel];
    const uint8_t* pb = &b.pixels[static_cast<size_t>(y) * w * 3 + channel];
    for (int x = 0; x < ow; ++x) {
      double s[5] = {};
      for (int k = 0; k < 2 * kRadius + 1; ++k) {
        const double u = pa[(x + k) * 3], v = pb[(x + k) * 3];
        s[0] += taps[k] * u;
        s[1] += taps[k] * v;
        s[2] += taps[k] * u * u;
        s[3] += taps[k] * v * v;
        s[4] += taps[k] * u * v;
      }
      for (int m = 0; m < 5; ++m) rows[(static_cast<size_t>(m) * h + y) * ow + x] = s[m];
    }
  }
  const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  double total = 0;
  std::vector<double> s(static_cast<size_t>(5) * ow);
  for (int y = 0; y < oh; ++y) {
    std::fill(s.begin(), s.end(), 0.0);
    for (int k = 0; k < 2 * kRadius + 1; ++k) {
      for (int m = 0; m < 5; ++m) {
        const double* row = &rows[(static_cast<size_t>(m) * h + y + k) * ow];
        double* sum = &s[static_cast<size_t>(m) * ow];
        for (int x = 0; x < ow; ++x) sum[x] += taps[k] * row[x];
      }
    }
    for (int x = 0; x < ow; ++x) {
      const double mu_a = s[x], mu_b = s[ow + x];
      const double var_a = s[2 * ow + x] - mu_a * mu_a, var_b = s[3 * ow + x] - mu_b * mu_b;
      const double cov = s[4 * ow + x] - mu_a * mu_b;
      total += ((2 * mu_a * mu_b + c1) * (2 * cov + c2)) / ((mu_a * mu_a + mu_b * mu_b + c1) * (var_a + var_b + c2));
    }
  }
  return total / (static_cast<double>(ow) * oh);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ssim REFERENCE OUTPUT\n");
    return 2;
  }
  Rgb reference, output;
  if (!Decode(argv[1], &reference) || !Decode(argv[2], &output)) {
    std::fprintf(stderr, "ssim: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  if (reference.width != output.width || reference.height != output.height || reference.width <= 2 * kRadius ||
      reference.height <= 2 * kRadius) {
    std::fprintf(stderr, "ssim: sizes differ (%dx%d and %dx%d) or are too small\n", reference.width, reference.height,
                 output.width, output.height);
    return 1;
  }
  double sum = 0;
  for (int c = 0; c < 3; ++c) sum += ChannelSsim(reference, output, c);
  std::printf("%.5f\n", sum / 3);
  return 0;
}
