// SPDX-License-Identifier: GPL-3.0-or-later
// Quality levels across formats: paints photograph-like pictures of four kinds (smooth, grainy,
// dark, high-detail) at the size a 24-megapixel photo is shrunk to, saves each as JPEG, WebP and
// AVIF at the given levels through the program's own encoders, reads the files back with the
// program's decoders and prints per picture and format: bytes, bytes against the JPEG of the same
// level, SSIM (Gaussian 11 x 11, sigma 1.5, mean of R, G, B) and butteraugli (3-norm and maximum)
// against the painted picture, and the encode time. Optionally also times whole shrinks of a
// 24-megapixel PNG into each output format.
//
//   levels [--levels 7] [--size 2000x1333] [--shrink24] [--runs 3] [--scratch DIR]
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
// jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/perceptual_distance.h"
#include "image/save_image.h"
#include "jobs/shrink_jobs.h"

namespace {

using pixolind::ImageId;

struct Kind {
  const char* name;
  float noise;     // sensor noise, levels (sigma-like)
  float detail;    // texture frequency and contrast
  float light;     // brightness scale
  float contrast;  // of the texture
};

// smooth: a clean sky-heavy picture; grainy: high-ISO noise; dark: a night picture with
// lights; detail: foliage-like texture everywhere.
const Kind kKinds[] = {
    {"smooth", 0.8f, 0.4f, 1.0f, 0.3f},
    {"grainy", 7.0f, 1.0f, 0.9f, 0.8f},
    {"dark", 3.0f, 0.8f, 0.22f, 0.7f},
    {"detail", 2.0f, 3.0f, 1.0f, 1.4f},
};

uint32_t Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 0x9e3779b1u ^ static_cast<uint32_t>(y) * 0x85ebca77u ^ seed * 0xc2b2ae3du;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

float Noise2(float x, float y, uint32_t seed) {
  const float fx = std::floor(x), fy = std::floor(y);
  const auto ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
  auto s = [](float t) { return t * t * (3 - 2 * t); };
  const float tx = s(x - fx), ty = s(y - fy);
  auto l = [&](int32_t a, int32_t b) { return static_cast<float>(Hash(a, b, seed) & 0xffffu) / 65535.0f; };
  const float top = l(ix, iy) + (l(ix + 1, iy) - l(ix, iy)) * tx;
  const float bottom = l(ix, iy + 1) + (l(ix + 1, iy + 1) - l(ix, iy + 1)) * tx;
  return top + (bottom - top) * ty;
}

float Fbm(float x, float y, int octaves, uint32_t seed) {
  float sum = 0, weight = 0.5f, total = 0;
  for (int i = 0; i < octaves; ++i) {
    sum += weight * Noise2(x, y, seed + static_cast<uint32_t>(i));
    total += weight;
    x *= 2.03f;
    y *= 2.03f;
    weight *= 0.5f;
  }
  return sum / total;
}

// RGBA, opaque: sky with clouds, a horizon, textured ground, a few buildings with windows.
std::vector<uint8_t> Paint(const Kind& kind, int width, int height, uint32_t seed) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  const float scale = static_cast<float>(std::max(width, height));
  uint32_t state = seed * 747796405u + 1;
  for (int y = 0; y < height; ++y) {
    const float v = static_cast<float>(y) / scale;
    for (int x = 0; x < width; ++x) {
      const float u = static_cast<float>(x) / scale;
      const float horizon = 0.3f + 0.08f * (Fbm(u * 3, 1.7f, 4, seed + 1) - 0.5f);
      float r, g, b;
      if (v < horizon) {
        const float t = v / horizon;
        const float cloud = std::clamp((Fbm(u * 5, v * 12, 6, seed + 2) - 0.5f) * 3.0f, 0.0f, 1.0f);
        r = 60 + 120 * t + 120 * cloud;
        g = 100 + 100 * t + 100 * cloud;
        b = 190 + 40 * t + 30 * cloud;
      } else {
        const float depth = (v - horizon) / (static_cast<float>(height) / scale - horizon);
        const float f = (15 + 120 * depth) * kind.detail;
        const float leaves = Fbm(u * f, v * f * 1.5f, 5, seed + 3) - 0.5f;
        const float field = Fbm(u * 4, v * 4, 3, seed + 4);
        r = 70 + 70 * field + 160 * kind.contrast * leaves;
        g = 105 + 40 * field + 190 * kind.contrast * leaves;
        b = 45 + 20 * field + 90 * kind.contrast * leaves;
      }
      const int cell = std::max(4, width / 160);
      if (u > 0.55f && u < 0.63f && v > horizon - 0.12f && v < horizon + 0.03f) {
        const bool window = (x / cell + y / cell) % 2 == 0 && x % cell > cell / 4 && y % cell > cell / 4;
        const bool lit = (Hash(x / cell, y / cell, seed) & 3u) == 0;
        r = window ? (lit ? 250.f : 40.f) : 150.f;
        g = window ? (lit ? 215.f : 45.f) : 125.f;
        b = window ? (lit ? 140.f : 60.f) : 110.f;
        if (kind.light < 0.5f && lit && window) {
          r /= kind.light;  // lights stay bright in the dark picture
          g /= kind.light;
          b /= kind.light;
        }
      }
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      float c[3] = {r * kind.light, g * kind.light, b * kind.light};
      for (float& ch : c) {
        state = state * 1664525u + 1013904223u;
        const float n = static_cast<float>((state >> 24) & 0xffu) + static_cast<float>((state >> 16) & 0xffu) - 255.0f;
        ch += n * kind.noise / 128.0f;
        ch = std::clamp(ch, 0.0f, 255.0f);
      }
      p[0] = static_cast<uint8_t>(c[0]);
      p[1] = static_cast<uint8_t>(c[1]);
      p[2] = static_cast<uint8_t>(c[2]);
      p[3] = 255;
    }
  }
  return rgba;
}

std::vector<uint8_t> ToRgb(const uint8_t* rgba, size_t pixels) {
  std::vector<uint8_t> rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
  return rgb;
}

double ChannelSsim(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h, int channel) {
  constexpr int kRadius = 5;
  double taps[2 * kRadius + 1], sum = 0;
  for (int i = -kRadius; i <= kRadius; ++i) sum += taps[i + kRadius] = std::exp(-i * i / (2 * 1.5 * 1.5));
  for (double& t : taps) t /= sum;
  const int ow = w - 2 * kRadius, oh = h - 2 * kRadius;
  std::vector<double> rows(static_cast<size_t>(5) * h * ow);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < ow; ++x) {
      double s[5] = {};
      for (int k = 0; k < 2 * kRadius + 1; ++k) {
        const size_t i = (static_cast<size_t>(y) * w + x + k) * 3 + channel;
        const double u = a[i], v = b[i];
        s[0] += taps[k] * u;
        s[1] += taps[k] * v;
        s[2] += taps[k] * u * u;
        s[3] += taps[k] * v * v;
        s[4] += taps[k] * u * v;
      }
      for (int m = 0; m < 5; ++m) rows[(static_cast<size_t>(m) * h + y) * ow + x] = s[m];
    }
  }
  const double c1 = 6.5025, c2 = 58.5225;
  double total = 0;
  std::vector<double> s(static_cast<size_t>(5) * ow);
  for (int y = 0; y < oh; ++y) {
    std::fill(s.begin(), s.end(), 0.0);
    for (int k = 0; k < 2 * kRadius + 1; ++k) {
      for (int m = 0; m < 5; ++m) {
        for (int x = 0; x < ow; ++x) s[m * ow + x] += taps[k] * rows[(static_cast<size_t>(m) * h + y + k) * ow + x];
      }
    }
    for (int x = 0; x < ow; ++x) {
      const double ma = s[x], mb = s[ow + x];
      const double va = s[2 * ow + x] - ma * ma, vb = s[3 * ow + x] - mb * mb, cov = s[4 * ow + x] - ma * mb;
      total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
    }
  }
  return total / (static_cast<double>(ow) * oh);
}

double Ssim(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
  return (ChannelSsim(a, b, w, h, 0) + ChannelSsim(a, b, w, h, 1) + ChannelSsim(a, b, w, h, 2)) / 3;
}

long FileBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Format {
  const char* name;
  uint32_t id;
  const char* extension;
  int setting;
};
const Format kFormats[] = {{"JPEG", pixolind::kFormatJpeg, ".jpg", 3},
                           {"WebP", pixolind::kFormatWebp, ".webp", 4},
                           {"AVIF", pixolind::kFormatAvif, ".avif", 5}};

bool WritePng24(const std::string& path, const std::vector<uint8_t>& rgba, int w, int h) {
  // The program's own PNG encoder writes palettes only; a BMP is a lossless source it reads.
  return pixolind::WriteImageWithEncoder(path.c_str(), rgba.data(), pixolind::kFormatBmp, w, h, w * 4, 32, 0, 7, 24) !=
         0;
}

// The encoders as they were before the levels became visible qualities, for the time they took:
// baseline JPEG at quality 10 x level, and WebP at quality 10 x level with the same parameters
// as now but a fixed deblocking strength. Returns the seconds of the encode alone.
double OldJpegSeconds(const std::vector<uint8_t>& rgb, int w, int h, int level, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return -1;
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 10 * level, FALSE);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<size_t>(y) * w * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
  return Seconds(start);
}

int WriteWebp(const uint8_t* data, size_t bytes, const WebPPicture* picture) {
  return std::fwrite(data, 1, bytes, static_cast<FILE*>(picture->custom_ptr)) == bytes;
}

double OldWebpSeconds(const std::vector<uint8_t>& rgb, int w, int h, int level, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  WebPConfig config;
  WebPConfigInit(&config);
  config.quality = 10.0f * static_cast<float>(level);
  config.method = 4;
  config.sns_strength = 25;
  config.filter_sharpness = 3;
  config.thread_level = 1;
  WebPPicture picture;
  WebPPictureInit(&picture);
  picture.width = w;
  picture.height = h;
  WebPPictureImportRGB(&picture, rgb.data(), w * 3);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return -1;
  picture.writer = WriteWebp;
  picture.custom_ptr = file;
  WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  std::fclose(file);
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> levels{7};
  int width = 2000, height = 1333, runs = 3;
  bool shrink24 = false;
  bool photos = true;
  std::string scratch = "/tmp/pixolind-levels";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--levels" && i + 1 < argc) {
      levels.clear();
      for (const char* p = argv[++i]; *p;) {
        levels.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else if (arg == "--size" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &width, &height);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--scratch" && i + 1 < argc) {
      scratch = argv[++i];
    } else if (arg == "--shrink24") {
      shrink24 = true;
    } else if (arg == "--no-photos") {
      photos = false;
    } else {
      std::fprintf(stderr, "usage: levels [--levels 7,5] [--size WxH] [--shrink24] [--runs N] [--scratch DIR]\n");
      return 2;
    }
  }
  std::string mkdir = "mkdir -p '" + scratch + "'";
  if (std::system(mkdir.c_str()) != 0) return 1;
  pixolind::InitImageCore();
  std::printf("%-7s %-5s %5s %9s %7s %7s %7s %7s %7s\n", "photo", "fmt", "level", "bytes", "vsJPEG", "SSIM", "BA3",
              "BAmax", "enc_s");
  for (const Kind& kind : kKinds) {
    if (!photos) break;
    const std::vector<uint8_t> rgba = Paint(kind, width, height, 11);
    const std::vector<uint8_t> original = ToRgb(rgba.data(), static_cast<size_t>(width) * height);
    for (int level : levels) {
      long jpeg_bytes = 0;
      for (const Format& format : kFormats) {
        const std::string path = scratch + "/" + kind.name + "-" + std::to_string(level) + format.extension;
        double best = 1e9;
        for (int r = 0; r < std::max(1, runs); ++r) {
          const auto start = std::chrono::steady_clock::now();
          if (!pixolind::WriteImageWithEncoder(path.c_str(), rgba.data(), format.id, width, height, width * 4, 32, 0,
                                               level, 24)) {
            std::fprintf(stderr, "levels: %s did not save\n", path.c_str());
            return 1;
          }
          best = std::min(best, Seconds(start));
        }
        const long bytes = FileBytes(path);
        if (format.id == pixolind::kFormatJpeg) jpeg_bytes = bytes;
        const ImageId image = pixolind::LoadImageFile(pixolind::kNewDynamicImage, path.c_str());
        const pixolind::Image* loaded = pixolind::ImageExists(image);
        if (!loaded || loaded->width != width || loaded->height != height) {
          std::fprintf(stderr, "levels: %s did not load back\n", path.c_str());
          return 1;
        }
        const std::vector<uint8_t> back = ToRgb(pixolind::ImagePixels(loaded), static_cast<size_t>(width) * height);
        pixolind::ReleaseImage(image);
        const pixolind::PerceptualDistances d =
            pixolind::PerceptualDistancesOf(original.data(), back.data(), width, height, width * 3);
        std::printf("%-7s %-5s %5d %9ld %6.1f%% %7.4f %7.3f %7.3f %7.3f\n", kind.name, format.name, level, bytes,
                    100.0 * static_cast<double>(bytes) / static_cast<double>(jpeg_bytes),
                    Ssim(original, back, width, height), d.norm3, d.maximum, best);
        std::fflush(stdout);
      }
    }
  }
  if (shrink24) {
    // A 24-megapixel source, shrunk by 3 on each side, into each output format.
    const int w = 6000, h = 4000;
    const std::string source = scratch + "/photo24.bmp";
    if (!WritePng24(source, Paint(kKinds[3], w, h, 5), w, h)) return 1;
    std::printf("\n24 MP shrink (decode a BMP, resize, save), best of %d:\n", runs);
    const Format all[] = {{"J2K", 0, ".jpg", 1}, kFormats[0], kFormats[1], kFormats[2]};
    for (const Format& format : all) {
      pixolind::ShrinkSettings settings;
      settings.output_format = format.setting;
      settings.quality_rate = levels.front();
      double best = 1e9;
      for (int r = 0; r < std::max(1, runs); ++r) {
        const auto start = std::chrono::steady_clock::now();
        const pixolind::ShrinkResult result =
            pixolind::ShrinkImageFileQuietly(source, scratch + "/compres_photo24", settings);
        best = std::min(best, Seconds(start));
        if (result.outcome != pixolind::ShrinkOutcome::kShrunk) {
          std::fprintf(stderr, "levels: shrink to %s failed\n", format.name);
          return 1;
        }
      }
      std::printf("%-5s %7.3f s\n", format.name, best);
    }
    // The encoders of before on the same shrunk picture, and the new ones, alone.
    const ImageId shrunk =
        pixolind::LoadImageFile(pixolind::kNewDynamicImage, (scratch + "/compres_photo24.avif").c_str());
    if (const pixolind::Image* image = pixolind::ImageExists(shrunk)) {
      const int sw = image->width, sh = image->height;
      pixolind::ReleaseImage(shrunk);
      // The painted picture at the shrunk size stands in for the resized one: same kind, same size.
      const std::vector<uint8_t> small = Paint(kKinds[3], sw, sh, 5);
      const std::vector<uint8_t> small_rgb = ToRgb(small.data(), static_cast<size_t>(sw) * sh);
      std::printf("\nencode alone at %dx%d, level %d, best of %d:\n", sw, sh, levels.front(), runs);
      double old_jpeg = 1e9, old_webp = 1e9;
      for (int r = 0; r < std::max(1, runs); ++r) {
        old_jpeg = std::min(old_jpeg, OldJpegSeconds(small_rgb, sw, sh, levels.front(), scratch + "/old.jpg"));
        old_webp = std::min(old_webp, OldWebpSeconds(small_rgb, sw, sh, levels.front(), scratch + "/old.webp"));
      }
      std::printf("JPEG before %7.3f s\nWebP before %7.3f s\n", old_jpeg, old_webp);
      for (const Format& format : kFormats) {
        double best = 1e9;
        for (int r = 0; r < std::max(1, runs); ++r) {
          const auto start = std::chrono::steady_clock::now();
          pixolind::WriteImageWithEncoder((scratch + "/new" + format.extension).c_str(), small.data(), format.id, sw,
                                          sh, sw * 4, 32, 0, levels.front(), 24);
          best = std::min(best, Seconds(start));
        }
        std::printf("%s now %7.3f s\n", format.name, best);
      }
    }
  }
  return 0;
}
