// libde265 as a libheif decoder plug-in. libheif hands over the hvcC parameter sets and the
// item's data as NAL units, each after a 4-byte length; the first picture that comes out is
// copied into a libheif image of its own chroma layout and bit depth, with the colour
// description of the stream's VUI, for libheif to convert as usual.
#include "codecs/decoders/heif_hevc_decoder.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace pixolind {

namespace {

// Caps both the default worker count and whatever SetHevcDecodeThreads() is given.
constexpr int kMaxThreads = 4;
// Above libheif's own HEVC plug-in (100), so that libheif picks this one while it is on.
constexpr int kPriority = 120;

// hardware_concurrency() may return 0 when the count is unknown; the lower bound of 1 keeps that
// from switching the plug-in off. 16 cores give 4, 2 cores give 2.
int DefaultThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(kMaxThreads)));
}

// Relaxed order is enough throughout, as the number stands alone and no other data is published
// through it.
std::atomic<int> g_threads{DefaultThreads()};

heif_error Ok() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }
// heif_error keeps only the pointer, so the message has to outlive the call; the callers here pass
// string literals.
heif_error Failure(const char* message) {
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
}

const char* PluginName() { return "Pixolind HEVC (libde265, threaded)"; }

// A result of 0 tells libheif that the format is not handled, so a thread setting of 0 takes this
// plug-in out of the choice without unregistering it.
int SupportsFormat(heif_compression_format format) {
  return format == heif_compression_HEVC && g_threads.load(std::memory_order_relaxed) > 0 ? kPriority : 0;
}

heif_error NewDecoder(void** decoder) {
  de265_decoder_context* context = de265_new_decoder();
  if (!context) return Failure("Cannot start the HEVC decoder");
  // Read afresh here, so the setting may have changed since SupportsFormat() looked at it. With 0
  // or 1 no workers are started and the decoding runs on the thread that calls de265_decode().
  const int threads = g_threads.load(std::memory_order_relaxed);
  if (threads > 1 && de265_start_worker_threads(context, threads) != DE265_OK) {
    de265_free_decoder(context);
    return Failure("Cannot start the HEVC decoder's threads");
  }
  *decoder = context;
  return Ok();
}

void FreeDecoder(void* decoder) { de265_free_decoder(static_cast<de265_decoder_context*>(decoder)); }

heif_error PushData(void* decoder, const void* data, size_t size) {
  auto* context = static_cast<de265_decoder_context*>(decoder);
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t at = 0;
  // `at` never passes `size`, so the subtraction cannot wrap. One to three bytes left at the end
  // are too few for a length and are ignored.
  while (size - at >= 4) {
    // The length is big-endian: 00 00 01 02 means 258 bytes.
    const size_t length =
        size_t{bytes[at]} << 24 | size_t{bytes[at + 1]} << 16 | size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    at += 4;
    // Compared with what is left rather than as at + length, which could overflow. With size 10
    // and a length of 7, only 6 bytes remain after the prefix, so the data is refused.
    if (length > size - at) return Failure("NAL unit runs past the data");
    if (de265_push_NAL(context, bytes + at, static_cast<int>(length), 0, nullptr) != DE265_OK) {
      return Failure("HEVC decoder refused a NAL unit");
    }
    at += length;
  }
  return Ok();
}

// The decoded picture's planes copied into a new libheif image; null when it cannot be made.
heif_image* CopyPicture(const de265_image* picture) {
  const de265_chroma chroma = de265_get_chroma_format(picture);
  const bool mono = chroma == de265_chroma_mono;
  // A layout other than monochrome, 4:2:0 or 4:2:2 is taken as 4:4:4.
  const heif_chroma layout = mono                         ? heif_chroma_monochrome
                             : chroma == de265_chroma_420 ? heif_chroma_420
                             : chroma == de265_chroma_422 ? heif_chroma_422
                                                          : heif_chroma_444;
  heif_image* image = nullptr;
  if (heif_image_create(de265_get_image_width(picture, 0), de265_get_image_height(picture, 0),
                        mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, layout, &image)
          .code != heif_error_Ok) {
    return nullptr;
  }
  static constexpr heif_channel kChannels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    // Asked for each plane, since subsampled chroma planes are smaller than luma, and their bit
    // depth may differ from it too.
    const int width = de265_get_image_width(picture, c);
    const int height = de265_get_image_height(picture, c);
    const int bits = de265_get_bits_per_pixel(picture, c);
    int in_stride = 0, out_stride = 0;
    const uint8_t* in = de265_get_image_plane(picture, c, &in_stride);
    if (!in || width <= 0 || height <= 0 || bits <= 0 || bits > 16 ||
        heif_image_add_plane(image, kChannels[c], width, height, bits).code != heif_error_Ok) {
      heif_image_release(image);
      return nullptr;
    }
    uint8_t* out = heif_image_get_plane(image, kChannels[c], &out_stride);
    // Samples deeper than 8 bits take two bytes each: a 10-bit row of 100 samples is 200 bytes.
    const size_t row_bytes = static_cast<size_t>(width) * (bits > 8 ? 2 : 1);
    for (int y = 0; y < height; ++y) {
      // Copied row by row because the two libraries may pad their rows differently.
      std::memcpy(out + static_cast<ptrdiff_t>(y) * out_stride, in + static_cast<ptrdiff_t>(y) * in_stride, row_bytes);
    }
  }
  // If this allocation fails, the picture is still returned, just without a colour description.
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  if (nclx) {
    nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(de265_get_image_matrix_coefficients(picture));
    nclx->color_primaries = static_cast<heif_color_primaries>(de265_get_image_colour_primaries(picture));
    nclx->transfer_characteristics =
        static_cast<heif_transfer_characteristics>(de265_get_image_transfer_characteristics(picture));
    nclx->full_range_flag = static_cast<uint8_t>(de265_get_image_full_range_flag(picture));
    heif_image_set_nclx_color_profile(image, nclx);
    heif_nclx_color_profile_free(nclx);
  }
  return image;
}

heif_error DecodeImage(void* decoder, heif_image** out) {
  auto* context = static_cast<de265_decoder_context*>(decoder);
  *out = nullptr;
  // Marks the end of the input; without it the decoder could go on waiting for more data and hold
  // back the last picture.
  if (de265_flush_data(context) != DE265_OK) return Failure("HEVC decoder cannot take the end of the data");
  int more = 1;
  const de265_image* picture = nullptr;
  while (more && !picture) {
    const de265_error error = de265_decode(context, &more);
    // Waiting for input is no failure here: the loop still asks for a picture, and `more` decides
    // whether another round follows.
    if (error != DE265_OK && error != DE265_ERROR_WAITING_FOR_INPUT_DATA) return Failure("HEVC data is damaged");
    picture = de265_get_next_picture(context);
  }
  if (!picture) return Failure("HEVC data holds no picture");
  *out = CopyPicture(picture);
  // The picture belongs to the decoder, so it is released only after the copy, and also when the
  // copy failed.
  de265_release_next_picture(context);
  return *out ? Ok() : Failure("Cannot copy the HEVC picture");
}

// libheif keeps the pointer it is given at registration, so the table needs static storage.
const heif_decoder_plugin kPlugin = {
    .plugin_api_version = 1,
    .get_plugin_name = PluginName,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = SupportsFormat,
    .new_decoder = NewDecoder,
    .free_decoder = FreeDecoder,
    .push_data = PushData,
    .decode_image = DecodeImage,
    .set_strict_decoding = nullptr,
    .id_name = nullptr,
};

}  // namespace

void RegisterHevcDecoderPlugin() {
  static std::once_flag once;
  std::call_once(once, [] { heif_register_decoder_plugin(&kPlugin); });
}

// Out-of-range values are clamped: 9 becomes 4 and -1 becomes 0. Decoders already created keep the
// threads they started with.
int SetHevcDecodeThreads(int threads) {
  return g_threads.exchange(std::clamp(threads, 0, kMaxThreads), std::memory_order_relaxed);
}

}  // namespace pixolind
