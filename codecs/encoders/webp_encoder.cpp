// WebP encoder: lossy VP8 in a RIFF container (RFC 9649), written by libwebp from 24-bit rows
// at quality 10 x the clamped rate, or at any quality 0..100 for an output of a given byte
// size. The other parameters were measured on photograph-like
// pictures (bench/compare): about 60 % of baseline JPEG's size at the same rate, with an SSIM
// within 0.003 of it, in well under the time of the JPEG 2000 save.
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "codecs/codecs.h"
#include "codecs/encoders/output_file.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// Effort 4 of 0..6: 5 and 6 add trellis quantisation, which costs similarity on fine texture
// (grass, sensor noise) for 2 to 3 % less size; below 4 the mode search is coarser.
constexpr int kWebpMethod = 4;
// Drafts: effort 2 takes about a third of the time, for a few per cent more bytes at the same
// quality (more near the top).
constexpr int kWebpDraftMethod = 2;
// Spatial noise shaping below the library's 50 moves fewer bits away from busy areas.
constexpr int kWebpNoiseShaping = 25;
// Sharpness 3 of 0..7 keeps the deblocking filter off fine detail: the largest gain in SSIM
// (0.005 to 0.01), for no bytes.
constexpr int kWebpFilterSharpness = 3;

float WebpQuality(int32_t flags) { return 10.0f * static_cast<float>(flags < 0 ? 0 : flags > 10 ? 10 : flags); }

int WriteToFile(const uint8_t* data, size_t bytes, const WebPPicture* picture) {
  return std::fwrite(data, 1, bytes, static_cast<FILE*>(picture->custom_ptr)) == bytes;
}

bool ConfigureWebp(WebPConfig* config, float quality, int method) {
  if (!WebPConfigInit(config)) return false;
  config->quality = quality;
  config->method = method;
  config->sns_strength = kWebpNoiseShaping;
  config->filter_sharpness = kWebpFilterSharpness;
  // Analysis runs on a second thread; the bitstream is the same as with one.
  config->thread_level = 1;
  return WebPValidateConfig(config) != 0;
}

int32_t WriteWebp(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                  uint32_t buffer_flags, float quality, int method) {
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) return 0;
  WebPConfig config;
  if (!ConfigureWebp(&config, quality, method)) return 0;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return 0;
  picture.width = width;
  picture.height = height;
  // Bottom-up rows are read from the last one upwards with a negative stride.
  const bool bottom_up = buffer_flags == kEncodeBottomUp;
  const uint8_t* first = bottom_up ? pixels + static_cast<ptrdiff_t>(height - 1) * pitch : pixels;
  if (!WebPPictureImportRGB(&picture, first, bottom_up ? -pitch : pitch)) {
    WebPPictureFree(&picture);
    return 0;
  }
  OutputFile output = OpenOutputFile(path);
  if (!output.file) {
    WebPPictureFree(&picture);
    return 0;
  }
  picture.writer = WriteToFile;
  picture.custom_ptr = output.file;
  const bool ok = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

int32_t EncodeWebp(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                   uint32_t buffer_flags, int32_t flags, int32_t) {
  return WriteWebp(path, pixels, width, height, pitch, buffer_flags, WebpQuality(flags), kWebpMethod);
}

int32_t EncodeWebpTuned(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t pitch,
                        double setting, bool draft) {
  return WriteWebp(path, rgb, width, height, pitch, 0, static_cast<float>(std::clamp(setting, 0.0, 100.0)),
                   draft ? kWebpDraftMethod : kWebpMethod);
}

const ImageEncoder kWebpEncoder{kFormatWebp, EncodeWebp, nullptr, EncodeWebpTuned};
std::atomic<bool> g_registered{false};

}  // namespace

int RegisterWebpEncoder() {
  if (!g_registered.exchange(true)) RegisterImageEncoder(&kWebpEncoder);
  return 1;
}

}  // namespace pixolind
