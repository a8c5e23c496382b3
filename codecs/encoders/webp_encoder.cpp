// SPDX-License-Identifier: GPL-3.0-or-later
// WebP encoder: lossy VP8 in a RIFF container (RFC 9649), written by libwebp from 24-bit rows.
// The level is a visible quality: a few trial encodes of a sample of the picture find the
// lowest libwebp quality that stays within the level's perceptual distance and looks no worse
// than the JPEG of the level on the same sample (image/quality_search.h). The other parameters
// were measured on photograph-like pictures (bench/compare).
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <vector>

#include "codecs/codecs.h"
#include "codecs/encoders/output_file.h"
#include "image/perceptual_distance.h"
#include "image/quality_search.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// Effort 4 of 0..6: 5 and 6 add trellis quantisation, which costs similarity on fine texture
// (grass, sensor noise) for 2 to 3 % less size; below 4 the mode search is coarser.
constexpr int kWebpMethod = 4;
// Drafts of a byte-limited save: effort 2 takes about a third of the time, for a few per cent
// more bytes at the same quality.
constexpr int kWebpDraftMethod = 2;
// Spatial noise shaping below the library's 50 moves fewer bits away from busy areas.
constexpr int kWebpNoiseShaping = 25;
// A light deblocking filter: on smooth pictures (skies) it keeps more of the picture's structure
// (SSIM) and a lower distance at the same bytes; on grain and foliage it changes little. (The
// distance of a trial once jumped with the quality under any filter: the filter smoothed the
// seams between the sample's tiles, which trials now leave out of the measure.) The library's
// choice per picture (autofilter) makes the encode 4 times slower.
constexpr int kWebpFilterStrength = 20;

constexpr int32_t kLowestQuality = 5;
constexpr int32_t kHighestQuality = 100;

int32_t ClampedLevel(int32_t flags) { return flags < 1 ? 1 : flags > 10 ? 10 : flags; }

int WriteToFile(const uint8_t* data, size_t bytes, const WebPPicture* picture) {
  return std::fwrite(data, 1, bytes, static_cast<FILE*>(picture->custom_ptr)) == bytes;
}

bool ConfigureWebp(WebPConfig* config, float quality, int method) {
  if (!WebPConfigInit(config)) return false;
  config->quality = quality;
  config->method = method;
  config->sns_strength = kWebpNoiseShaping;
  config->filter_strength = kWebpFilterStrength;
  // Analysis runs on a second thread; the bitstream is the same as with one.
  config->thread_level = 1;
  return WebPValidateConfig(config) != 0;
}

// Tells libwebp to stop once `stop` (the picture's user data) turns true.
int UntilStopped(int, const WebPPicture* picture) {
  return static_cast<const std::atomic<bool>*>(picture->user_data)->load(std::memory_order_relaxed) ? 0 : 1;
}

// The rows as libwebp encodes them (YUV 4:2:0) in `picture`, which the caller frees; false
// when memory runs out.
bool ImportRows(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                WebPPicture* picture) {
  if (!WebPPictureInit(picture)) return false;
  picture->width = width;
  picture->height = height;
  // Bottom-up rows are read from the last one upwards with a negative stride.
  const uint8_t* first = bottom_up ? pixels + static_cast<ptrdiff_t>(height - 1) * pitch : pixels;
  if (!WebPPictureImportRGB(picture, first, bottom_up ? -pitch : pitch)) {
    WebPPictureFree(picture);
    return false;
  }
  return true;
}

// Encodes an imported picture at `quality`, handing the bytes to `writer`; gives up when `stop`
// turns true. The picture is only read (through a view), so encodes may share it.
bool EncodePicture(const WebPPicture& picture, float quality, int method, WebPWriterFunction writer, void* custom,
                   const std::atomic<bool>* stop = nullptr) {
  WebPConfig config;
  WebPPicture view;
  if (!ConfigureWebp(&config, quality, method) || !WebPPictureInit(&view) ||
      !WebPPictureView(&picture, 0, 0, picture.width, picture.height, &view)) {
    return false;
  }
  view.writer = writer;
  view.custom_ptr = custom;
  if (stop) {
    view.progress_hook = UntilStopped;
    view.user_data = const_cast<std::atomic<bool>*>(stop);
  }
  const bool ok = WebPEncode(&config, &view) != 0;
  WebPPictureFree(&view);
  return ok;
}

// Encodes rows with libwebp at `quality`, handing the bytes to `writer`.
bool CompressWebp(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, bool bottom_up, float quality,
                  int method, WebPWriterFunction writer, void* custom) {
  WebPPicture picture;
  if (!ImportRows(pixels, width, height, pitch, bottom_up, &picture)) return false;
  const bool ok = EncodePicture(picture, quality, method, writer, custom);
  WebPPictureFree(&picture);
  return ok;
}

// The picture to save, imported once for every encode of its file: those run ahead of the
// search's end and the last one.
class ImportedPicture {
 public:
  ImportedPicture(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, bool bottom_up)
      : pixels_(pixels), width_(width), height_(height), pitch_(pitch), bottom_up_(bottom_up) {}
  ~ImportedPicture() {
    if (imported_) WebPPictureFree(&picture_);
  }
  ImportedPicture(const ImportedPicture&) = delete;
  ImportedPicture& operator=(const ImportedPicture&) = delete;

  // The imported picture, or nullptr when memory ran out. Thread-safe.
  const WebPPicture* Get() {
    std::call_once(once_, [this] { imported_ = ImportRows(pixels_, width_, height_, pitch_, bottom_up_, &picture_); });
    return imported_ ? &picture_ : nullptr;
  }

 private:
  const uint8_t* const pixels_;
  const int32_t width_;
  const int32_t height_;
  const int32_t pitch_;
  const bool bottom_up_;
  std::once_flag once_;
  bool imported_ = false;
  WebPPicture picture_{};
};

// The whole picture's file, encoded while the search still ran (QualityFinalEncode).
struct EncodedAhead {
  std::mutex mutex;
  int32_t quality = -1;
  std::vector<uint8_t> bytes;
};

// The level's quality for this picture: the search on a sample, or 10 x the level where the
// picture is too small to measure. The file at a quality the search measures may be encoded
// beside it into `ahead`.
int32_t ChooseWebpQuality(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                          int32_t level, ImportedPicture* whole, EncodedAhead* ahead) {
  const int32_t first = 10 * level;
  QualitySample sample;
  if (!TakeQualitySample(pixels, width, height, pitch, bottom_up, &sample)) return first;
  const QualityFinalEncode encode_ahead = [&](int32_t quality, const std::atomic<bool>& stop) {
    const WebPPicture* picture = whole->Get();
    if (!picture) return;
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    if (EncodePicture(*picture, static_cast<float>(quality), kWebpMethod, WebPMemoryWrite, &memory, &stop) &&
        !stop.load()) {
      const std::lock_guard<std::mutex> lock(ahead->mutex);
      try {
        ahead->bytes.assign(memory.mem, memory.mem + memory.size);
        ahead->quality = quality;
      } catch (...) {
        ahead->quality = -1;
      }
    }
    WebPMemoryWriterClear(&memory);
  };
  const QualitySearchResult found = SearchQualitySettingAtLevel(
      sample, level, {kLowestQuality, kHighestQuality, first},
      [&](int32_t quality, std::vector<uint8_t>& decoded) {
        WebPMemoryWriter memory;
        WebPMemoryWriterInit(&memory);
        bool ok = CompressWebp(sample.rgb.data(), sample.width, sample.height, sample.width * 3, false,
                               static_cast<float>(quality), kWebpMethod, WebPMemoryWrite, &memory);
        if (ok) {
          const int stride = sample.width * 3;
          decoded.resize(static_cast<size_t>(stride) * static_cast<size_t>(sample.height));
          ok = WebPDecodeRGBInto(memory.mem, memory.size, decoded.data(), decoded.size(), stride) != nullptr;
        }
        WebPMemoryWriterClear(&memory);
        return ok;
      },
      false, encode_ahead);
  return found.found ? found.setting : first;
}

int32_t EncodeWebp(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                   uint32_t buffer_flags, int32_t flags, int32_t) {
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) return 0;
  const bool bottom_up = buffer_flags == kEncodeBottomUp;
  ImportedPicture whole(pixels, width, height, pitch, bottom_up);
  EncodedAhead ahead;
  const int32_t quality =
      ChooseWebpQuality(pixels, width, height, pitch, bottom_up, ClampedLevel(flags), &whole, &ahead);
  OutputFile output = OpenOutputFile(path);
  if (!output.file) return 0;
  bool ok = false;
  if (ahead.quality == quality) {
    ok = std::fwrite(ahead.bytes.data(), 1, ahead.bytes.size(), output.file) == ahead.bytes.size();
  } else if (const WebPPicture* picture = whole.Get()) {
    ok = EncodePicture(*picture, static_cast<float>(quality), kWebpMethod, WriteToFile, output.file);
  }
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

// A byte-limited save's trial: libwebp's own quality 0..100, a draft at the lower effort.
int32_t EncodeWebpTuned(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t pitch,
                        double setting, bool draft) {
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) return 0;
  OutputFile output = OpenOutputFile(path);
  if (!output.file) return 0;
  const bool ok = CompressWebp(rgb, width, height, pitch, false, static_cast<float>(std::clamp(setting, 0.0, 100.0)),
                               draft ? kWebpDraftMethod : kWebpMethod, WriteToFile, output.file);
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

// The level search measures with the perceptual distance: libjxl opens while the picture loads.
const ImageEncoder kWebpEncoder{
    kFormatWebp, EncodeWebp, nullptr, EncodeWebpTuned, nullptr, nullptr, PreparePerceptualDistance};
std::atomic<bool> g_registered{false};

}  // namespace

int RegisterWebpEncoder() {
  if (!g_registered.exchange(true)) RegisterImageEncoder(&kWebpEncoder);
  return 1;
}

}  // namespace pixolind
