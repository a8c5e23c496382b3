// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a photograph-like test picture for the comparison benchmark: a sky gradient with soft
// clouds, a hilly horizon, textured ground, a few hard-edged buildings and a sun disc, then
// sensor-like noise. Value noise summed over octaves (fractional Brownian motion) gives the
// natural detail; everything is seeded, so the same arguments give the same picture.
//
//   make_photo WIDTH HEIGHT OUTPUT.{jpg,png,heic} [SEED]
//
// JPEG is written at quality 92 (4:2:0, as a camera would), PNG as 8-bit RGB at zlib level 6,
// HEIC through libheif's HEVC encoder at quality 85 (4:2:0, as a phone would).
#include <libheif/heif.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
// jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

namespace {

uint32_t Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

float Lattice(int32_t x, int32_t y, uint32_t seed) { return static_cast<float>(Hash(x, y, seed) & 0xffffu) / 65535.0f; }

float Smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// Bilinear value noise in 0..1 with a smoothstep fade.
float ValueNoise(float x, float y, uint32_t seed) {
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const auto ix = static_cast<int32_t>(fx);
  const auto iy = static_cast<int32_t>(fy);
  const float tx = Smooth(x - fx);
  const float ty = Smooth(y - fy);
  const float a = Lattice(ix, iy, seed);
  const float b = Lattice(ix + 1, iy, seed);
  const float c = Lattice(ix, iy + 1, seed);
  const float d = Lattice(ix + 1, iy + 1, seed);
  const float top = a + (b - a) * tx;
  const float bottom = c + (d - c) * tx;
  return top + (bottom - top) * ty;
}

// Fractional Brownian motion: octaves of value noise, each twice the frequency and half the weight.
float Fbm(float x, float y, int octaves, uint32_t seed) {
  float sum = 0.0f;
  float weight = 0.5f;
  float total = 0.0f;
  for (int o = 0; o < octaves; ++o) {
    sum += weight * ValueNoise(x, y, seed + static_cast<uint32_t>(o) * 101u);
    total += weight;
    x *= 2.0f;
    y *= 2.0f;
    weight *= 0.5f;
  }
  return sum / total;
}

struct Rgb {
  float r, g, b;
};

Rgb Mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

struct Building {
  int left, right, top;
  Rgb wall;
};

class PhotoPainter {
 public:
  PhotoPainter(int width, int height, uint32_t seed) : width_(width), height_(height), seed_(seed) {
    scale_ = static_cast<float>(std::max(width, height));
    horizon_.resize(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
      const float u = static_cast<float>(x) / scale_;
      horizon_[static_cast<size_t>(x)] =
          static_cast<int>(static_cast<float>(height) * (0.42f + 0.16f * (Fbm(u * 3.0f, 7.5f, 5, seed_ + 11) - 0.5f)));
    }
    uint32_t state = seed_ * 2654435761u + 1;
    auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int i = 0; i < 7; ++i) {
      const int left = static_cast<int>(next() * static_cast<float>(width) * 0.9f);
      const int w = static_cast<int>((0.03f + 0.06f * next()) * static_cast<float>(width));
      const int base = horizon_[static_cast<size_t>(std::min(left, width - 1))];
      const int top = base - static_cast<int>((0.05f + 0.15f * next()) * static_cast<float>(height));
      const float shade = 0.35f + 0.5f * next();
      buildings_.push_back({left, std::min(left + w, width), top, {shade * 230, shade * 200, shade * 170}});
    }
    sun_x_ = 0.72f * static_cast<float>(width);
    sun_y_ = 0.16f * static_cast<float>(height);
    sun_radius_ = 0.035f * scale_;
  }

  // Fills one row of 8-bit RGB.
  void Row(int y, uint8_t* out, uint32_t* noise_state) const {
    const float v = static_cast<float>(y) / scale_;
    for (int x = 0; x < width_; ++x) {
      const float u = static_cast<float>(x) / scale_;
      Rgb c = Pixel(x, y, u, v);
      // Sensor noise: a cheap, roughly Gaussian sum of two uniforms, about +-4 levels.
      for (float* ch : {&c.r, &c.g, &c.b}) {
        *noise_state = *noise_state * 1664525u + 1013904223u;
        const float n =
            static_cast<float>((*noise_state >> 24) & 0xffu) + static_cast<float>((*noise_state >> 16) & 0xffu);
        *ch += (n - 255.0f) * (4.0f / 255.0f);
      }
      out[3 * x + 0] = static_cast<uint8_t>(std::clamp(c.r, 0.0f, 255.0f));
      out[3 * x + 1] = static_cast<uint8_t>(std::clamp(c.g, 0.0f, 255.0f));
      out[3 * x + 2] = static_cast<uint8_t>(std::clamp(c.b, 0.0f, 255.0f));
    }
  }

 private:
  Rgb Pixel(int x, int y, float u, float v) const {
    const int horizon = horizon_[static_cast<size_t>(x)];
    for (const Building& b : buildings_) {
      if (x >= b.left && x < b.right && y >= b.top && y < horizon + height_ / 40) return Facade(b, x, y);
    }
    if (y < horizon) return Sky(x, y, u, v, horizon);
    return Ground(y, u, v, horizon);
  }

  Rgb Sky(int x, int y, float u, float v, int horizon) const {
    const float t = static_cast<float>(y) / static_cast<float>(std::max(horizon, 1));
    Rgb c = Mix({40, 90, 170}, {190, 210, 230}, t * t);
    const float cloud = Fbm(u * 6.0f, v * 14.0f, 6, seed_ + 3);
    const float amount = std::clamp((cloud - 0.52f) * 3.0f, 0.0f, 1.0f);
    c = Mix(c, {245, 245, 248}, amount * 0.9f);
    const float dx = static_cast<float>(x) - sun_x_;
    const float dy = static_cast<float>(y) - sun_y_;
    const float d = std::sqrt(dx * dx + dy * dy) / sun_radius_;
    if (d < 1.0f) return {255, 250, 225};
    return Mix(c, {255, 240, 200}, std::clamp(0.6f / (d * d), 0.0f, 0.6f));
  }

  Rgb Ground(int y, float u, float v, int horizon) const {
    const float depth =
        static_cast<float>(y - horizon) / static_cast<float>(std::max(height_ - horizon, 1));  // 0 far .. 1 near
    const float freq = 20.0f + 140.0f * depth;
    const float grass = Fbm(u * freq, v * freq * 3.0f, 5, seed_ + 5);
    const float field = Fbm(u * 4.0f, v * 4.0f, 3, seed_ + 9);
    Rgb c = Mix({70, 110, 45}, {150, 130, 70}, field);
    c = Mix(c, {25, 45, 20}, std::clamp((0.5f - grass) * 1.6f + 0.3f, 0.0f, 1.0f));
    // Haze towards the horizon.
    return Mix({170, 185, 200}, c, std::clamp(0.35f + depth * 1.5f, 0.0f, 1.0f));
  }

  Rgb Facade(const Building& b, int x, int y) const {
    const int cell = std::max(6, (b.right - b.left) / 9);
    const int cx = (x - b.left) % cell;
    const int cy = (y - b.top) % cell;
    const bool window = cx > cell / 4 && cx < cell * 3 / 4 && cy > cell / 4 && cy < cell * 3 / 4;
    const float light = (Hash(x / cell, y / cell, seed_ + 21) & 3u) == 0 ? 1.0f : 0.0f;
    const float streak = 0.9f + 0.2f * ValueNoise(static_cast<float>(x) * 0.5f, static_cast<float>(y) * 0.02f, seed_);
    Rgb c{b.wall.r * streak, b.wall.g * streak, b.wall.b * streak};
    if (window) c = Mix({30, 40, 55}, {240, 210, 140}, light);
    return c;
  }

  int width_;
  int height_;
  uint32_t seed_;
  float scale_;
  std::vector<int> horizon_;
  std::vector<Building> buildings_;
  float sun_x_ = 0, sun_y_ = 0, sun_radius_ = 1;
};

bool WriteJpeg(const PhotoPainter& painter, int width, int height, const char* path) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);  // the default error_exit ends the process, fine for a tool
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    painter.Row(y, row.data(), &noise);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(file) == 0;
}

// Kept free of C++ objects with destructors: libpng longjmps back here on failure.
bool WritePngRows(png_structp png, png_infop info, FILE* file, const PhotoPainter& painter, int width, int height,
                  uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    painter.Row(y, row, &noise);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

bool WritePng(const PhotoPainter& painter, int width, int height, const char* path) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  const bool ok = info != nullptr && WritePngRows(png, info, file, painter, width, height, row.data());
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && ok;
}

bool WriteHeic(const PhotoPainter& painter, int width, int height, const char* path) {
  heif_image* image = nullptr;
  if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code !=
          heif_error_Ok ||
      heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code != heif_error_Ok) {
    if (image != nullptr) heif_image_release(image);
    return false;
  }
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) painter.Row(y, plane + static_cast<ptrdiff_t>(y) * stride, &noise);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  bool ok = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok;
  if (ok) {
    heif_encoder_set_lossy_quality(encoder, 85);
    heif_encoder_set_logging_level(encoder, 0);
    ok = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
         heif_context_write_to_file(context, path).code == heif_error_Ok;
    heif_encoder_release(encoder);
  }
  heif_context_free(context);
  heif_image_release(image);
  return ok;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUTPUT.{jpg,png,heic} [SEED]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const std::string path = argv[3];
  const auto seed = static_cast<uint32_t>(argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 1);
  if (width < 16 || height < 16 || width > 32767 || height > 32767) {
    std::fprintf(stderr, "make_photo: size must be 16..32767 on each side\n");
    return 2;
  }
  const PhotoPainter painter(width, height, seed);
  bool ok = false;
  if (EndsWith(path, ".jpg") || EndsWith(path, ".jpeg")) {
    ok = WriteJpeg(painter, width, height, path.c_str());
  } else if (EndsWith(path, ".png")) {
    ok = WritePng(painter, width, height, path.c_str());
  } else if (EndsWith(path, ".heic")) {
    ok = WriteHeic(painter, width, height, path.c_str());
  } else {
    std::fprintf(stderr, "make_photo: OUTPUT must end in .jpg, .jpeg, .png or .heic\n");
    return 2;
  }
  if (!ok) {
    std::fprintf(stderr, "make_photo: cannot write %s\n", path.c_str());
    std::remove(path.c_str());
    return 1;
  }
  return 0;
}
