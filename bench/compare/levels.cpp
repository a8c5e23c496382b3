// SPDX-License-Identifier: GPL-3.0-or-later
// Quality levels across formats: paints photograph-like pictures of seven kinds
// (bench/synthetic_photo.h: sky, grainy, night, foliage, stars, portrait, text; two of each by
// default, each further one a tenth larger on each side) at about the size a 24-megapixel photo is shrunk to, saves
// each as JPEG, WebP and AVIF at the given levels through the program's own encoders, reads the
// files back with the program's decoders and prints per picture and format: bytes, bytes against
// the JPEG of the same level, SSIM (Gaussian 11 x 11, sigma 1.5, mean of R, G, B) and
// butteraugli (3-norm and maximum) against the painted picture and against the JPEG's, and the
// encode time; then per format and group of kinds (smooth: sky, portrait; grainy; dark: night,
// stars; detail: foliage, text) the median bytes and the worst quality against the JPEG.
// Optionally also times whole shrinks of a 24-megapixel picture into each output format.
// --shrunk measures the outputs as a user gets them: photos of each kind painted at camera sizes,
// written as camera JPEGs and shrunk by the size rule through the batch command's own call, each
// output against the lossless shrink of its source (the same load and resize, not encoded).
//
//   levels [--levels 7] [--size 2000x1333] [--seeds 2] [--kinds sky,stars] [--shrink24]
//          [--shrunk 4000x2667,5120x2880] [--no-photos] [--runs 3] [--scratch DIR]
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
#include "image/resized_load.h"
#include "image/save_image.h"
#include "jobs/output_size.h"
#include "jobs/shrink_jobs.h"
#include "synthetic_photo.h"

namespace {

using pixolind::ImageId;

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

// Writes packed rows of `components` bytes a pixel (3: RGB, 4: RGB and a byte left out) as a
// baseline JPEG with libjpeg's defaults (2 x 2 chroma) at `quality`; `force_baseline` keeps the
// quantisation steps within 8 bits.
bool WriteBaselineJpeg(const std::string& path, const uint8_t* pixels, int w, int h, int components, int quality,
                       bool force_baseline) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = components;
  info.in_color_space = components == 4 ? JCS_EXT_RGBX : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, force_baseline ? TRUE : FALSE);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(y) * w * components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(file) == 0;
}

// The encoders as they were before the levels became visible qualities, for the time they took:
// baseline JPEG at quality 10 x level, and WebP at quality 10 x level with the same parameters
// as now but a fixed deblocking strength. Returns the seconds of the encode alone.
double OldJpegSeconds(const std::vector<uint8_t>& rgb, int w, int h, int level, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  if (!WriteBaselineJpeg(path, rgb.data(), w, h, 3, 10 * level, false)) return -1;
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

// One picture of the set: its name, group of kinds and RGBA pixels.
struct Photo {
  std::string name;
  std::string group;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

const char* GroupOf(pixolind::bench::PhotoKind kind) {
  using pixolind::bench::PhotoKind;
  switch (kind) {
    case PhotoKind::kSky:
    case PhotoKind::kPortrait: return "smooth";
    case PhotoKind::kGrainy: return "grainy";
    case PhotoKind::kNight:
    case PhotoKind::kStars: return "dark";
    case PhotoKind::kFoliage:
    case PhotoKind::kText: return "detail";
  }
  return "";
}

// What one format gave on one picture against the JPEG of the same level.
struct Outcome {
  std::string group;
  int format = 0;
  double bytes_ratio = 0;
  double ssim_below = 0;  // the JPEG's SSIM less this format's
  double ba3_ratio = 0;
  double bamax_ratio = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Per format, for one group of pictures (or all of them with group ""), the median bytes against
// the JPEG and the worst SSIM and butteraugli against it.
void PrintSummary(const std::vector<Outcome>& outcomes, int level) {
  std::printf("\nlevel %d against the JPEG: median bytes, worst SSIM drop, worst butteraugli 3-norm and max\n", level);
  std::printf("%-7s %-5s %3s %8s %9s %8s %8s\n", "group", "fmt", "n", "bytes", "SSIMdrop", "BA3", "BAmax");
  for (const char* group : {"smooth", "grainy", "dark", "detail", ""}) {
    for (int f = 1; f < 3; ++f) {
      std::vector<double> bytes;
      double ssim = -1, ba3 = 0, bamax = 0;
      for (const Outcome& o : outcomes) {
        if (o.format != f || (*group && o.group != group)) continue;
        bytes.push_back(o.bytes_ratio);
        ssim = std::max(ssim, o.ssim_below);
        ba3 = std::max(ba3, o.ba3_ratio);
        bamax = std::max(bamax, o.bamax_ratio);
      }
      if (bytes.empty()) continue;
      std::printf("%-7s %-5s %3zu %7.1f%% %9.4f %+7.1f%% %+7.1f%%\n", *group ? group : "all", kFormats[f].name,
                  bytes.size(), 100 * Median(bytes), ssim, 100 * (ba3 - 1), 100 * (bamax - 1));
    }
  }
}

// "a,b,c" as its items.
std::vector<std::string> SplitList(const char* list) {
  std::vector<std::string> items;
  std::string item;
  for (const char* p = list;; ++p) {
    if (*p == ',' || *p == 0) {
      if (!item.empty()) items.push_back(item);
      item.clear();
      if (*p == 0) break;
    } else {
      item += *p;
    }
  }
  return items;
}

// Saves the picture in each format through `save` (the file's path, empty on failure, and the
// seconds taken), reads each back with the program's decoders and prints its figures against
// `original` (packed RGB of the photo's size); WebP and AVIF also go into `outcomes` against the
// JPEG. False when a file does not save or load back.
template <typename Save>
bool MeasureFormats(const Photo& photo, const std::vector<uint8_t>& original, int level, std::vector<Outcome>& outcomes,
                    const Save& save) {
  const int w = photo.width, h = photo.height;
  long jpeg_bytes = 0;
  double jpeg_ssim = 0;
  pixolind::PerceptualDistances jpeg_distances;
  for (int f = 0; f < 3; ++f) {
    const Format& format = kFormats[f];
    double seconds = 0;
    const std::string path = save(format, &seconds);
    if (path.empty()) {
      std::fprintf(stderr, "levels: %s of %s did not save\n", format.name, photo.name.c_str());
      return false;
    }
    const long bytes = FileBytes(path);
    const ImageId image = pixolind::LoadImageFile(pixolind::kNewDynamicImage, path.c_str());
    const pixolind::Image* loaded = pixolind::ImageExists(image);
    if (!loaded || loaded->width != w || loaded->height != h) {
      std::fprintf(stderr, "levels: %s did not load back at %dx%d\n", path.c_str(), w, h);
      return false;
    }
    const std::vector<uint8_t> back = ToRgb(pixolind::ImagePixels(loaded), static_cast<size_t>(w) * h);
    pixolind::ReleaseImage(image);
    const pixolind::PerceptualDistances d = pixolind::PerceptualDistancesOf(original.data(), back.data(), w, h, w * 3);
    const double ssim = Ssim(original, back, w, h);
    if (f == 0) {
      jpeg_bytes = bytes;
      jpeg_ssim = ssim;
      jpeg_distances = d;
    } else {
      outcomes.push_back({photo.group, f, static_cast<double>(bytes) / static_cast<double>(jpeg_bytes),
                          jpeg_ssim - ssim, d.norm3 / jpeg_distances.norm3, d.maximum / jpeg_distances.maximum});
    }
    std::printf("%-18s %-5s %5d %9ld %6.1f%% %7.4f %7.3f %7.3f %7.3f %7.3f %7.3f\n", photo.name.c_str(), format.name,
                level, bytes, 100.0 * static_cast<double>(bytes) / static_cast<double>(jpeg_bytes), ssim, d.norm3,
                d.maximum, d.norm3 / jpeg_distances.norm3, d.maximum / jpeg_distances.maximum, seconds);
    std::fflush(stdout);
  }
  return true;
}

// Writes `rgba` as a camera would: a baseline JPEG at quality 95 with 2 x 2 chroma.
bool WriteCameraJpeg(const std::string& path, const std::vector<uint8_t>& rgba, int w, int h) {
  return WriteBaselineJpeg(path, rgba.data(), w, h, 4, 95, true);
}

// Photos of every kind painted at `size` ("WxH", as a camera gives them) and written as camera
// JPEGs, then shrunk as the batch command shrinks them (the size rule, level by level) into JPEG,
// WebP and AVIF; each output is measured against the lossless shrink of its source: the same
// load and resize, kept in memory instead of encoded.
bool ShrinkPhotos(const std::string& size, const std::vector<std::string>& kinds, const std::vector<int>& levels,
                  int runs, const std::string& scratch, std::vector<std::vector<Outcome>>& outcomes) {
  int width = 0, height = 0;
  if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width < 16 || height < 16) {
    std::fprintf(stderr, "levels: not a size: %s\n", size.c_str());
    return false;
  }
  const pixolind::SizeRule rule = pixolind::OutputSizeRule(pixolind::ShrinkSettings{});
  for (const pixolind::bench::PhotoKindName& kind : pixolind::bench::kPhotoKinds) {
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), kind.name) == kinds.end()) continue;
    Photo photo;
    photo.name = std::string(kind.name) + "-" + size;
    photo.group = GroupOf(kind.kind);
    const std::string source = scratch + "/" + photo.name + ".jpg";
    // Each size gets its own seed, so two sizes are two different photos of the kind.
    if (!WriteCameraJpeg(
            source, pixolind::bench::MakeKindPhoto(kind.kind, width, height, static_cast<uint32_t>(width + height)),
            width, height)) {
      std::fprintf(stderr, "levels: could not write %s\n", source.c_str());
      return false;
    }
    const ImageId reference = pixolind::LoadResizedImage(source.c_str(), rule, nullptr);
    const pixolind::Image* shrunk = pixolind::ImageExists(reference);
    if (!shrunk) {
      std::fprintf(stderr, "levels: could not shrink %s\n", source.c_str());
      return false;
    }
    photo.width = shrunk->width;
    photo.height = shrunk->height;
    const std::vector<uint8_t> original =
        ToRgb(pixolind::ImagePixels(shrunk), static_cast<size_t>(photo.width) * photo.height);
    pixolind::ReleaseImage(reference);
    for (size_t l = 0; l < levels.size(); ++l) {
      pixolind::ShrinkSettings settings;
      settings.quality_rate = levels[l];
      const std::string base = scratch + "/compres_" + photo.name + "-" + std::to_string(levels[l]);
      const bool ok =
          MeasureFormats(photo, original, levels[l], outcomes[l], [&](const Format& format, double* seconds) {
            settings.output_format = format.setting;
            *seconds = 1e9;
            std::string path;
            for (int r = 0; r < std::max(1, runs); ++r) {
              const auto start = std::chrono::steady_clock::now();
              const pixolind::ShrinkResult result = pixolind::ShrinkImageFileQuietly(source, base, settings);
              if (result.outcome != pixolind::ShrinkOutcome::kShrunk) return std::string();
              *seconds = std::min(*seconds, Seconds(start));
              path = result.output;
            }
            return path;
          });
      if (!ok) return false;
    }
    std::remove(source.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> levels{7};
  int width = 2000, height = 1333, runs = 3, seeds = 2;
  bool shrink24 = false;
  bool photos = true;
  std::vector<std::string> shrink_sizes;
  std::vector<std::string> kinds;
  std::string scratch = "/tmp/pixolind-levels";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--levels" && i + 1 < argc) {
      levels.clear();
      for (const std::string& level : SplitList(argv[++i])) levels.push_back(std::atoi(level.c_str()));
    } else if (arg == "--size" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &width, &height);
    } else if (arg == "--seeds" && i + 1 < argc) {
      seeds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--kinds" && i + 1 < argc) {
      kinds = SplitList(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--scratch" && i + 1 < argc) {
      scratch = argv[++i];
    } else if (arg == "--shrink24") {
      shrink24 = true;
    } else if (arg == "--no-photos") {
      photos = false;
    } else if (arg == "--shrunk" && i + 1 < argc) {
      shrink_sizes = SplitList(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: levels [--levels 7,5] [--size WxH] [--seeds N] [--kinds sky,grainy,...] [--shrink24] "
                   "[--no-photos] [--shrunk 4000x2667,5120x2880] [--runs N] [--scratch DIR]\n");
      return 2;
    }
  }
  if (levels.empty()) levels.push_back(7);
  std::string mkdir = "mkdir -p '" + scratch + "'";
  if (std::system(mkdir.c_str()) != 0) return 1;
  pixolind::InitImageCore();
  std::printf("%-18s %-5s %5s %9s %7s %7s %7s %7s %7s %7s %7s\n", "photo", "fmt", "level", "bytes", "vsJPEG", "SSIM",
              "BA3", "BAmax", "BA3/J", "BAmx/J", "enc_s");
  std::vector<std::vector<Outcome>> outcomes(levels.size());
  for (const pixolind::bench::PhotoKindName& kind : pixolind::bench::kPhotoKinds) {
    if (!photos) break;
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), kind.name) == kinds.end()) continue;
    for (int seed = 1; seed <= seeds; ++seed) {
      Photo photo;
      photo.name = std::string(kind.name) + "-" + std::to_string(seed);
      photo.group = GroupOf(kind.kind);
      photo.width = width + width * (seed - 1) / 10;
      photo.height = height + height * (seed - 1) / 10;
      photo.rgba = pixolind::bench::MakeKindPhoto(kind.kind, photo.width, photo.height, static_cast<uint32_t>(seed));
      const int w = photo.width, h = photo.height;
      const std::vector<uint8_t> original = ToRgb(photo.rgba.data(), static_cast<size_t>(w) * h);
      for (size_t l = 0; l < levels.size(); ++l) {
        const int level = levels[l];
        const bool ok = MeasureFormats(photo, original, level, outcomes[l], [&](const Format& format, double* seconds) {
          const std::string path = scratch + "/" + photo.name + "-" + std::to_string(level) + format.extension;
          *seconds = 1e9;
          for (int r = 0; r < std::max(1, runs); ++r) {
            const auto start = std::chrono::steady_clock::now();
            if (!pixolind::WriteImageWithEncoder(path.c_str(), photo.rgba.data(), format.id, w, h, w * 4, 32, 0, level,
                                                 24)) {
              return std::string();
            }
            *seconds = std::min(*seconds, Seconds(start));
          }
          return path;
        });
        if (!ok) return 1;
      }
    }
  }
  for (const std::string& size : shrink_sizes) {
    if (!ShrinkPhotos(size, kinds, levels, runs, scratch, outcomes)) return 1;
  }
  for (size_t l = 0; l < levels.size(); ++l) {
    if (!outcomes[l].empty()) PrintSummary(outcomes[l], levels[l]);
  }
  if (shrink24) {
    // A 24-megapixel source, shrunk by 3 on each side, into each output format.
    const int w = 6000, h = 4000;
    const std::string source = scratch + "/photo24.bmp";
    if (!WritePng24(source, pixolind::bench::MakeFoliagePhoto(w, h, 5), w, h)) return 1;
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
      const std::vector<uint8_t> small = pixolind::bench::MakeFoliagePhoto(sw, sh, 5);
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
