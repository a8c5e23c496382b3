// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a photograph-like test picture for the comparison benchmark: a sky gradient with soft
// clouds, a hilly horizon, textured ground, a few hard-edged buildings and a sun disc, then
// sensor-like noise. Value noise summed over octaves (fractional Brownian motion) gives the
// natural detail; everything is seeded, so the same arguments give the same picture.
//
//   make_photo WIDTH HEIGHT OUTPUT.{jpg,png,heic} [SEED] [KIND]
//
// KIND is "landscape" (the default, the picture above), or another kind of photograph for the
// byte-limit rows: "smooth" (sky-heavy, soft, little noise), "grainy" (the landscape at high
// sensitivity), "dark" (the landscape underexposed), "foliage" (leaves filling the frame) or
// "night" (a starry sky over a dark skyline with lit windows); or "camera-" and a kind of
// bench/synthetic_photo.h (sky, grainy, night, foliage, stars, portrait, text: painted in linear
// light with a camera's optics and sensor noise, the pictures of the levels benchmark).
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
#include <functional>
#include <memory>
#include <string>
#include <vector>
// jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

#include "../synthetic_photo.h"

namespace {

// The noise of the painted photographs (synthetic_photo.h).
using pixolind::bench::photo::Fbm;
using pixolind::bench::photo::Hash;
using pixolind::bench::photo::ValueNoise;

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

// Fills row y (0, 1, 2, ... in order) of 8-bit RGB.
using RowSource = std::function<void(int y, uint8_t* row)>;

// The landscape's rows, noise seeded as the writers have always seeded it.
RowSource LandscapeRows(const PhotoPainter& painter) {
  return [&painter, noise = uint32_t{12345}](int y, uint8_t* row) mutable { painter.Row(y, row, &noise); };
}

// Adds roughly Gaussian noise of about +-amount levels to every channel of a row.
void AddNoise(uint8_t* row, int width, float amount, uint32_t* state) {
  for (int i = 0; i < 3 * width; ++i) {
    *state = *state * 1664525u + 1013904223u;
    const float n = static_cast<float>((*state >> 24) & 0xffu) + static_cast<float>((*state >> 16) & 0xffu);
    row[i] =
        static_cast<uint8_t>(std::clamp(static_cast<float>(row[i]) + (n - 255.0f) * (amount / 255.0f), 0.0f, 255.0f));
  }
}

// The landscape at high sensitivity: strong grain on top of its own noise.
RowSource GrainyRows(const PhotoPainter& painter, int width) {
  return [&painter, width, noise = uint32_t{12345}, grain = uint32_t{777}](int y, uint8_t* row) mutable {
    painter.Row(y, row, &noise);
    AddNoise(row, width, 14.0f, &grain);
  };
}

// The landscape underexposed by about two stops, with the noise a dark exposure brings.
RowSource DarkRows(const PhotoPainter& painter, int width) {
  return [&painter, width, noise = uint32_t{12345}, grain = uint32_t{778}](int y, uint8_t* row) mutable {
    painter.Row(y, row, &noise);
    for (int i = 0; i < 3 * width; ++i) row[i] = static_cast<uint8_t>(static_cast<float>(row[i]) * 0.25f + 0.5f);
    AddNoise(row, width, 3.0f, &grain);
  };
}

// A sky-heavy picture: a clear gradient with soft clouds over a low, softly shaded hill; the
// noise of a low sensitivity.
RowSource SmoothRows(int width, int height, uint32_t seed) {
  const float scale = static_cast<float>(std::max(width, height));
  return [=, grain = uint32_t{779}](int y, uint8_t* row) mutable {
    const float v = static_cast<float>(y) / scale;
    for (int x = 0; x < width; ++x) {
      const float u = static_cast<float>(x) / scale;
      const float hill = static_cast<float>(height) * (0.7f + 0.08f * (Fbm(u * 1.5f, 3.5f, 3, seed + 31) - 0.5f));
      Rgb c;
      if (static_cast<float>(y) < hill) {
        c = Mix({60, 110, 190}, {200, 215, 235}, static_cast<float>(y) / hill);
        const float cloud = std::clamp((Fbm(u * 2.5f, v * 5.0f, 4, seed + 33) - 0.45f) * 2.0f, 0.0f, 1.0f);
        c = Mix(c, {240, 240, 244}, cloud * 0.8f);
      } else {
        c = Mix({90, 120, 60}, {130, 140, 80}, Fbm(u * 3.0f, v * 3.0f, 3, seed + 35));
      }
      row[3 * x + 0] = static_cast<uint8_t>(std::clamp(c.r, 0.0f, 255.0f));
      row[3 * x + 1] = static_cast<uint8_t>(std::clamp(c.g, 0.0f, 255.0f));
      row[3 * x + 2] = static_cast<uint8_t>(std::clamp(c.b, 0.0f, 255.0f));
    }
    AddNoise(row, width, 1.5f, &grain);
  };
}

// Leaves filling the frame: fine, high-contrast texture in greens and yellows everywhere, with
// dark gaps between the leaves.
RowSource FoliageRows(int width, int height, uint32_t seed) {
  const float scale = static_cast<float>(std::max(width, height)) / 1000.0f;  // the texture's scale follows the picture
  return [=, grain = uint32_t{780}](int y, uint8_t* row) mutable {
    const float v = static_cast<float>(y) / scale;
    for (int x = 0; x < width; ++x) {
      const float u = static_cast<float>(x) / scale;
      const float leaf = Fbm(u * 0.08f, v * 0.08f, 6, seed + 41);
      const float tint = Fbm(u * 0.01f, v * 0.01f, 3, seed + 43);
      Rgb c = Mix({40, 95, 30}, {170, 180, 60}, tint);
      c = Mix({10, 25, 10}, c, std::clamp((leaf - 0.35f) * 3.0f, 0.0f, 1.0f));
      row[3 * x + 0] = static_cast<uint8_t>(std::clamp(c.r, 0.0f, 255.0f));
      row[3 * x + 1] = static_cast<uint8_t>(std::clamp(c.g, 0.0f, 255.0f));
      row[3 * x + 2] = static_cast<uint8_t>(std::clamp(c.b, 0.0f, 255.0f));
    }
    AddNoise(row, width, 4.0f, &grain);
  };
}

// A night sky: a dark blue gradient with stars of one or two pixels, over a black skyline
// whose windows are lit here and there.
RowSource NightRows(int width, int height, uint32_t seed) {
  return [=, grain = uint32_t{781}](int y, uint8_t* row) mutable {
    for (int x = 0; x < width; ++x) {
      const float u = static_cast<float>(x) / static_cast<float>(width);
      const int block = std::max(8, width / 40);
      const int roof =
          static_cast<int>(static_cast<float>(height) *
                           (0.62f + 0.18f * static_cast<float>(Hash(x / block, 0, seed + 51) & 255u) / 255.0f));
      Rgb c;
      if (y < roof) {
        c = Mix({4, 6, 18}, {22, 28, 52}, static_cast<float>(y) / (0.8f * static_cast<float>(height)) + 0.1f * u);
        const uint32_t h = Hash(x / 2, y / 2, seed + 53);
        if ((h & 1023u) == 0) c = Mix(c, {255, 250, 235}, static_cast<float>((h >> 10) & 255u) / 255.0f);
      } else {
        const int cell = std::max(4, block / 6);
        const bool window = (x % cell) > cell / 3 && (y % cell) > cell / 3;
        const bool lit = window && (Hash(x / cell, y / cell, seed + 55) & 7u) == 0;
        c = lit ? Rgb{235, 190, 110} : Rgb{8, 8, 12};
      }
      row[3 * x + 0] = static_cast<uint8_t>(std::clamp(c.r, 0.0f, 255.0f));
      row[3 * x + 1] = static_cast<uint8_t>(std::clamp(c.g, 0.0f, 255.0f));
      row[3 * x + 2] = static_cast<uint8_t>(std::clamp(c.b, 0.0f, 255.0f));
    }
    AddNoise(row, width, 3.0f, &grain);
  };
}

bool WriteJpeg(RowSource rows, int width, int height, const char* path) {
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
  for (int y = 0; y < height; ++y) {
    rows(y, row.data());
    JSAMPROW pointers[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, pointers, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(file) == 0;
}

// Kept free of C++ objects with destructors: libpng longjmps back here on failure.
bool WritePngRows(png_structp png, png_infop info, FILE* file, RowSource* rows, int width, int height, uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    (*rows)(y, row);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

bool WritePng(RowSource rows, int width, int height, const char* path) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  const bool ok = info != nullptr && WritePngRows(png, info, file, &rows, width, height, row.data());
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && ok;
}

bool WriteHeic(RowSource rows, int width, int height, const char* path) {
  heif_image* image = nullptr;
  if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code !=
          heif_error_Ok ||
      heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code != heif_error_Ok) {
    if (image != nullptr) heif_image_release(image);
    return false;
  }
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) rows(y, plane + static_cast<ptrdiff_t>(y) * stride);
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
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUTPUT.{jpg,png,heic} [SEED] [KIND]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const std::string path = argv[3];
  const auto seed = static_cast<uint32_t>(argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : 1);
  const std::string kind = argc == 6 ? argv[5] : "landscape";
  if (width < 16 || height < 16 || width > 32767 || height > 32767) {
    std::fprintf(stderr, "make_photo: size must be 16..32767 on each side\n");
    return 2;
  }
  const PhotoPainter painter(width, height, seed);
  RowSource rows;
  if (kind == "landscape") {
    rows = LandscapeRows(painter);
  } else if (kind == "grainy") {
    rows = GrainyRows(painter, width);
  } else if (kind == "dark") {
    rows = DarkRows(painter, width);
  } else if (kind == "smooth") {
    rows = SmoothRows(width, height, seed);
  } else if (kind == "foliage") {
    rows = FoliageRows(width, height, seed);
  } else if (kind == "night") {
    rows = NightRows(width, height, seed);
  } else {
    for (const pixolind::bench::PhotoKindName& k : pixolind::bench::kPhotoKinds) {
      if (kind != std::string("camera-") + k.name) continue;
      auto rgba = std::make_shared<std::vector<uint8_t>>(pixolind::bench::MakeKindPhoto(k.kind, width, height, seed));
      rows = [rgba, width](int y, uint8_t* row) {
        const uint8_t* from = rgba->data() + static_cast<size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) std::memcpy(row + 3 * x, from + 4 * x, 3);
      };
    }
    if (!rows) {
      std::fprintf(stderr,
                   "make_photo: KIND must be landscape, smooth, grainy, dark, foliage, night or camera- and one of "
                   "sky, grainy, night, foliage, stars, portrait, text\n");
      return 2;
    }
  }
  bool ok = false;
  if (EndsWith(path, ".jpg") || EndsWith(path, ".jpeg")) {
    ok = WriteJpeg(rows, width, height, path.c_str());
  } else if (EndsWith(path, ".png")) {
    ok = WritePng(rows, width, height, path.c_str());
  } else if (EndsWith(path, ".heic")) {
    ok = WriteHeic(rows, width, height, path.c_str());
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
