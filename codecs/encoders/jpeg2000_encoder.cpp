// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG 2000 encoder: a bare codestream (ISO/IEC 15444-1 Annex A, no JP2 boxes) written by
// OpenJPEG with one quality layer cut to the compression ratio of the quality rate (or to any
// ratio, for an output of a given byte size: the library's rate allocation meets it); every
// other coding choice is the library's default (LRCP, 5/3 wavelet, 6 resolutions, no MCT).
#include <openjpeg.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "codecs/codecs.h"
#include "codecs/encoders/output_file.h"
#include "image/core_share.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// Compression ratio per quality rate; any other rate (negative ones included) is lossless.
constexpr float kJpeg2000RateTable[11] = {100, 30, 25, 20, 15, 14, 12, 10, 9, 7, 3};
// Six resolution levels need a tile of at least 2^5 pixels each way; the one tile is the image.
constexpr int32_t kMinJpeg2000Side = 32;
constexpr OPJ_SIZE_T kStreamBufferBytes = 0x100000;

void IgnoreOpenJpegMessage(const char*, void*) {}

OPJ_SIZE_T ReadFromFile(void* buffer, OPJ_SIZE_T bytes, void* file) {
  const size_t read = std::fread(buffer, 1, bytes, static_cast<FILE*>(file));
  return read ? read : static_cast<OPJ_SIZE_T>(-1);
}

// A short write must report an error: the library retries a count of 0 for ever.
OPJ_SIZE_T WriteToFile(void* buffer, OPJ_SIZE_T bytes, void* file) {
  const size_t written = std::fwrite(buffer, 1, bytes, static_cast<FILE*>(file));
  return written == bytes ? written : static_cast<OPJ_SIZE_T>(-1);
}

OPJ_OFF_T SkipInFile(OPJ_OFF_T offset, void* file) {
  return fseeko(static_cast<FILE*>(file), offset, SEEK_CUR) == 0 ? offset : -1;
}

OPJ_BOOL SeekInFile(OPJ_OFF_T offset, void* file) { return fseeko(static_cast<FILE*>(file), offset, SEEK_SET) == 0; }

opj_stream_t* CreateFileStream(FILE* file) {
  opj_stream_t* stream = opj_stream_create(kStreamBufferBytes, OPJ_FALSE);
  if (!stream) return nullptr;
  // The file is closed by the caller, which then also learns whether the last flush failed.
  opj_stream_set_user_data(stream, file, nullptr);
  opj_stream_set_user_data_length(stream, 0);  // freshly truncated
  opj_stream_set_read_function(stream, ReadFromFile);
  opj_stream_set_write_function(stream, WriteToFile);
  opj_stream_set_skip_function(stream, SkipInFile);
  opj_stream_set_seek_function(stream, SeekInFile);
  return stream;
}

// Copies the pixels into the component planes, one pass over each row.
void FillPlanes(opj_image_t* image, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                uint32_t buffer_flags, int channels) {
  const bool bottom_up = buffer_flags == kEncodeBottomUp;
  for (int32_t r = 0; r < height; ++r) {
    const int32_t source_row = bottom_up ? height - 1 - r : r;
    const uint8_t* src = pixels + static_cast<ptrdiff_t>(source_row) * pitch;
    const size_t offset = static_cast<size_t>(r) * static_cast<size_t>(width);
    OPJ_INT32* red = image->comps[0].data + offset;
    OPJ_INT32* green = image->comps[1].data + offset;
    OPJ_INT32* blue = image->comps[2].data + offset;
    if (channels == 4) {
      OPJ_INT32* alpha = image->comps[3].data + offset;
      for (int32_t x = 0; x < width; ++x, src += 4) {
        red[x] = src[0];
        green[x] = src[1];
        blue[x] = src[2];
        alpha[x] = src[3];
      }
    } else {
      for (int32_t x = 0; x < width; ++x, src += 3) {
        red[x] = src[0];
        green[x] = src[1];
        blue[x] = src[2];
      }
    }
  }
}

// Component planes without the library's zero fill: every sample is written by FillPlanes.
opj_image_t* CreatePlanes(int32_t width, int32_t height, int channels) {
  opj_image_cmptparm_t components[4];
  std::memset(components, 0, sizeof(components));
  for (int c = 0; c < channels; ++c) {
    components[c].dx = 1;
    components[c].dy = 1;
    components[c].w = static_cast<OPJ_UINT32>(width);
    components[c].h = static_cast<OPJ_UINT32>(height);
    components[c].prec = 8;
    components[c].sgnd = 0;
  }
  opj_image_t* image = opj_image_tile_create(static_cast<OPJ_UINT32>(channels), components, OPJ_CLRSPC_SRGB);
  if (!image) return nullptr;
  const size_t plane_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(OPJ_INT32);
  for (int c = 0; c < channels; ++c) {
    image->comps[c].data = static_cast<OPJ_INT32*>(opj_image_data_alloc(plane_bytes));
    if (!image->comps[c].data) {
      opj_image_destroy(image);
      return nullptr;
    }
  }
  image->x0 = 0;
  image->y0 = 0;
  image->x1 = static_cast<OPJ_UINT32>(width);
  image->y1 = static_cast<OPJ_UINT32>(height);
  return image;
}

int32_t EncodeJpeg2000(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                       uint32_t buffer_flags, float ratio, bool has_alpha) {
  if (width < kMinJpeg2000Side || height < kMinJpeg2000Side) return 0;
  const int channels = has_alpha ? 4 : 3;

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = ratio > 0.0f ? ratio : 0.0f;
  parameters.cp_disto_alloc = 1;

  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  if (!codec) return 0;
  opj_set_info_handler(codec, IgnoreOpenJpegMessage, nullptr);
  opj_set_warning_handler(codec, IgnoreOpenJpegMessage, nullptr);
  opj_set_error_handler(codec, IgnoreOpenJpegMessage, nullptr);

  opj_image_t* image = CreatePlanes(width, height, channels);
  if (!image) {
    opj_destroy_codec(codec);
    return 0;
  }
  FillPlanes(image, pixels, width, height, pitch, buffer_flags, channels);

  bool ok = opj_setup_encoder(codec, &parameters, image);
  // Code-blocks are coded on worker threads (a folder lane's share of the cores); the codestream
  // is the same as with one thread.
  const unsigned cores = StageCores();
  if (ok && cores > 1 && opj_has_thread_support()) opj_codec_set_threads(codec, static_cast<int>(cores));

  OutputFile output = ok ? OpenOutputFile(path) : OutputFile{};
  if (!output.file) {
    opj_image_destroy(image);
    opj_destroy_codec(codec);
    return 0;
  }
  opj_stream_t* stream = CreateFileStream(output.file);
  ok = stream && opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
       opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  opj_image_destroy(image);
  opj_destroy_codec(codec);
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

// The ratio of a quality rate: any rate outside 0..10 (negative ones included) is lossless.
float RatioOfRate(int32_t flags) {
  const auto quality = static_cast<uint32_t>(flags);
  return quality <= 10 ? kJpeg2000RateTable[quality] : 0.0f;
}

int32_t EncodeJpeg2000Rgb(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                          uint32_t buffer_flags, int32_t flags, int32_t) {
  return EncodeJpeg2000(path, pixels, width, height, pitch, buffer_flags, RatioOfRate(flags), false);
}

int32_t EncodeJpeg2000Rgba(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                           uint32_t buffer_flags, int32_t flags, int32_t) {
  return EncodeJpeg2000(path, pixels, width, height, pitch, buffer_flags, RatioOfRate(flags), true);
}

int32_t EncodeJpeg2000Tuned(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t pitch,
                            double setting, bool) {
  const float ratio = setting > 1.0 && setting < 1e9 ? static_cast<float>(setting) : 0.0f;
  return EncodeJpeg2000(path, rgb, width, height, pitch, 0, ratio, false);
}

const ImageEncoder kJpeg2000Encoder{kFormatJpeg2000, EncodeJpeg2000Rgb, EncodeJpeg2000Rgba, EncodeJpeg2000Tuned};
std::atomic<bool> g_registered{false};

}  // namespace

int RegisterJpeg2000Encoder() {
  if (!g_registered.exchange(true)) RegisterImageEncoder(&kJpeg2000Encoder);
  return 1;
}

}  // namespace pixolind
