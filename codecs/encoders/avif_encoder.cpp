// SPDX-License-Identifier: GPL-3.0-or-later
// AVIF encoder: one AV1 still picture in a HEIF container, written by libavif with libaom (the
// AV1 encoder of the three in libavif that gave the fewest bytes for the time, bench/compare;
// it also takes odd sizes with subsampled chroma), on two threads. 8-bit YCbCr, full range,
// tagged as sRGB. The level is a visible quality: a few trial encodes of a sample of the picture
// find the coarsest quantiser that stays within the level's perceptual distance and looks no
// worse than the JPEG of the level on the same sample (image/quality_search.h). Chroma is subsampled 2 x 2 below
// level 9.
#include <avif/avif.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "codecs/codecs.h"
#include "codecs/encoders/output_file.h"
#include "image/core_share.h"
#include "image/perceptual_distance.h"
#include "image/quality_search.h"
#include "image/save_image.h"
#include "image/shared_library.h"

namespace pixolind {

namespace {

// The libavif functions this encoder calls, each named without its "avif" prefix: libavif (and
// the AV1 encoders it pulls in) is opened on the first AVIF save, not linked.
#define PIXOLIND_LIBAVIF_FUNCTIONS(X) \
  X(DecoderCreate)                    \
  X(DecoderDestroy)                   \
  X(DecoderReadMemory)                \
  X(EncoderCreate)                    \
  X(EncoderDestroy)                   \
  X(EncoderWrite)                     \
  X(ImageCreate)                      \
  X(ImageCreateEmpty)                 \
  X(ImageDestroy)                     \
  X(ImageRGBToYUV)                    \
  X(ImageYUVToRGB)                    \
  X(RGBImageSetDefaults)              \
  X(RWDataFree)

struct AvifFunctions {
#define PIXOLIND_AVIF_FUNCTION(name) decltype(&::avif##name) name = nullptr;
  PIXOLIND_LIBAVIF_FUNCTIONS(PIXOLIND_AVIF_FUNCTION)
#undef PIXOLIND_AVIF_FUNCTION
};

AvifFunctions g_avif;

// Opens libavif on the first call from any thread (its SONAME comes from the build); false, on
// every call, when it or one of its functions is missing.
bool LoadAvif() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] {
    const SharedLibrary library(PIXOLIND_LIBAVIF_SONAME);
#define PIXOLIND_FIND_AVIF(name) &&library.Find("avif" #name, &g_avif.name)
    loaded = library.Loaded() PIXOLIND_LIBAVIF_FUNCTIONS(PIXOLIND_FIND_AVIF);
#undef PIXOLIND_FIND_AVIF
  });
  return loaded;
}

// libavif's functions; only once LoadAvif() has returned true.
const AvifFunctions& Avif() { return g_avif; }

constexpr int kThreads = 2;
// libaom's effort, 0 (slowest) to 10, measured on photographs shrunk from 24 megapixels: 9 took
// a fifth of the time of 8 on a detailed one for the same bytes (a quarter to a half on a
// smooth one, for 20 to 25 % more bytes), which keeps the AVIF shrink within the time of the
// JPEG 2000 one; 8 took a third of the time of 6 for 10 to 15 % more bytes; 7 gave the bytes of
// 8 in twice its time; rav1e gave 1.5 to 2 times the bytes at the same time; SVT-AV1 refuses
// odd sizes with subsampled chroma.
constexpr int kSpeed = 9;
constexpr int32_t kFullChromaLevel = 9;
// The search runs over 63 - quantiser, so that larger settings are better, as for the others.
constexpr int32_t kWorstQuantizer = 62;
constexpr int32_t kBestQuantizer = 0;

// Two, or fewer on a folder lane whose share of the cores is smaller.
int Threads() {
  const uint32_t share = ThreadCoreShare();
  return share == 0 ? kThreads : std::min(kThreads, static_cast<int>(share));
}

int32_t ClampedLevel(int32_t flags) { return flags < 1 ? 1 : flags > 10 ? 10 : flags; }

// Owns the libavif objects of one encode or decode.
struct AvifParts {
  avifImage* image = nullptr;
  avifEncoder* encoder = nullptr;
  avifDecoder* decoder = nullptr;
  avifRWData output = AVIF_DATA_EMPTY;
  AvifParts() = default;
  AvifParts(const AvifParts&) = delete;
  AvifParts& operator=(const AvifParts&) = delete;
  ~AvifParts() {
    Avif().RWDataFree(&output);
    if (decoder) Avif().DecoderDestroy(decoder);
    if (encoder) Avif().EncoderDestroy(encoder);
    if (image) Avif().ImageDestroy(image);
  }
};

// Encodes packed or padded top-down RGB rows at `quantizer` into parts->output.
bool CompressAvif(AvifParts* parts, const uint8_t* rows, int32_t width, int32_t height, int32_t pitch,
                  int32_t quantizer, bool full_chroma) {
  parts->image = Avif().ImageCreate(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 8,
                                    full_chroma ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420);
  if (!parts->image) return false;
  parts->image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  parts->image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  parts->image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  parts->image->yuvRange = AVIF_RANGE_FULL;
  avifRGBImage rgb;
  Avif().RGBImageSetDefaults(&rgb, parts->image);
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  rgb.pixels = const_cast<uint8_t*>(rows);
  rgb.rowBytes = static_cast<uint32_t>(pitch);
  if (Avif().ImageRGBToYUV(parts->image, &rgb) != AVIF_RESULT_OK) return false;
  parts->encoder = Avif().EncoderCreate();
  if (!parts->encoder) return false;
  parts->encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  parts->encoder->maxThreads = Threads();
  parts->encoder->speed = kSpeed;
  parts->encoder->minQuantizer = quantizer;
  parts->encoder->maxQuantizer = quantizer;
  parts->encoder->autoTiling = AVIF_TRUE;
  return Avif().EncoderWrite(parts->encoder, parts->image, &parts->output) == AVIF_RESULT_OK;
}

// Decodes an encode back into packed RGB rows of the expected size.
bool DecompressAvif(const avifRWData& data, int32_t width, int32_t height, uint8_t* rgb_rows) {
  AvifParts parts;
  parts.decoder = Avif().DecoderCreate();
  parts.image = Avif().ImageCreateEmpty();
  if (!parts.decoder || !parts.image) return false;
  parts.decoder->maxThreads = Threads();
  if (Avif().DecoderReadMemory(parts.decoder, parts.image, data.data, data.size) != AVIF_RESULT_OK) return false;
  if (parts.image->width != static_cast<uint32_t>(width) || parts.image->height != static_cast<uint32_t>(height)) {
    return false;
  }
  avifRGBImage rgb;
  Avif().RGBImageSetDefaults(&rgb, parts.image);
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  rgb.pixels = rgb_rows;
  rgb.rowBytes = static_cast<uint32_t>(width) * 3;
  return Avif().ImageYUVToRGB(parts.image, &rgb) == AVIF_RESULT_OK;
}

// The level's quantiser for this picture: the search on a sample, or a fixed one by level where
// the picture is too small to measure.
int32_t ChooseAvifQuantizer(const uint8_t* rows, int32_t width, int32_t height, int32_t pitch, int32_t level,
                            bool full_chroma) {
  const int32_t first = std::clamp(65 - 5 * level, kBestQuantizer, kWorstQuantizer);
  QualitySample sample;
  if (!TakeQualitySample(rows, width, height, pitch, false, &sample)) return first;
  // Its trials run on the encoder's own threads: none runs ahead of need.
  const QualitySearchResult found = SearchQualitySettingAtLevel(
      sample, level, {63 - kWorstQuantizer, 63 - kBestQuantizer, 63 - first},
      [&](int32_t setting, std::vector<uint8_t>& decoded) {
        AvifParts parts;
        if (!CompressAvif(&parts, sample.rgb.data(), sample.width, sample.height, sample.width * 3, 63 - setting,
                          full_chroma)) {
          return false;
        }
        decoded.resize(static_cast<size_t>(sample.width) * 3 * static_cast<size_t>(sample.height));
        return DecompressAvif(parts.output, sample.width, sample.height, decoded.data());
      },
      true);
  return found.found ? 63 - found.setting : first;
}

bool EncodeTopDown(const char* path, const uint8_t* rows, int32_t width, int32_t height, int32_t pitch, int32_t level) {
  const bool full_chroma = level >= kFullChromaLevel;
  const int32_t quantizer = ChooseAvifQuantizer(rows, width, height, pitch, level, full_chroma);
  AvifParts parts;
  if (!CompressAvif(&parts, rows, width, height, pitch, quantizer, full_chroma)) return false;
  OutputFile output = OpenOutputFile(path);
  if (!output.file) return false;
  const bool ok = std::fwrite(parts.output.data, 1, parts.output.size, output.file) == parts.output.size;
  return CloseOutputFile(&output, path, ok);
}

int32_t EncodeAvif(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                   uint32_t buffer_flags, int32_t flags, int32_t) {
  if (pitch < 3 * width || !LoadAvif()) return 0;
  const int32_t level = ClampedLevel(flags);
  if (buffer_flags != kEncodeBottomUp) return EncodeTopDown(path, pixels, width, height, pitch, level) ? 1 : 0;
  // libavif reads rows top-down only: bottom-up rows are turned over into a copy first.
  std::vector<uint8_t> turned;
  try {
    turned.resize(static_cast<size_t>(width) * 3 * static_cast<size_t>(height));
  } catch (...) {
    return 0;
  }
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(turned.data() + row_bytes * static_cast<size_t>(y),
                pixels + static_cast<ptrdiff_t>(height - 1 - y) * pitch, row_bytes);
  }
  return EncodeTopDown(path, turned.data(), width, height, static_cast<int32_t>(row_bytes), level) ? 1 : 0;
}

// A byte-limited save's trial: the setting is 63 - quantiser (0..63, rounded to a whole step),
// so that larger settings give larger files as for the other formats; chroma subsampled 2 x 2.
// Rows are top-down; there is no faster draft.
int32_t EncodeAvifTuned(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t pitch,
                        double setting, bool) {
  if (pitch < 3 * width || !LoadAvif()) return 0;
  const auto quantizer = static_cast<int32_t>(63 - std::lround(std::clamp(setting, 0.0, 63.0)));
  AvifParts parts;
  if (!CompressAvif(&parts, rgb, width, height, pitch, quantizer, false)) return 0;
  OutputFile output = OpenOutputFile(path);
  if (!output.file) return 0;
  const bool ok = std::fwrite(parts.output.data, 1, parts.output.size, output.file) == parts.output.size;
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

// The level search measures with the perceptual distance: libjxl opens while the picture loads.
const ImageEncoder kAvifEncoder{
    kFormatAvif, EncodeAvif, nullptr, EncodeAvifTuned, nullptr, nullptr, PreparePerceptualDistance};
std::atomic<bool> g_registered{false};

}  // namespace

int RegisterAvifEncoder() {
  if (!g_registered.exchange(true)) RegisterImageEncoder(&kAvifEncoder);
  return 1;
}

}  // namespace pixolind
