// SPDX-License-Identifier: GPL-3.0-or-later
// WebP decoder through libwebp: lossy and lossless pictures, with or without alpha, and of an
// animated file the first frame on its canvas (like GIF's first frame for the shrink; the
// rest of the canvas stays transparent). libwebpdemux parses the whole container in the
// check, so a file whose chunks are cut short or inconsistent is refused there; the decode
// entry decodes the frame's bitstream straight into the core's RGBA rows.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/memory_budget.h"

namespace pixolind {

namespace {

enum Slot { kStateSlot = 0 };

constexpr size_t kHeadBytes = 12;  // "RIFF", the chunk size, "WEBP"
// Real files, lossy or lossless, carry far fewer than 4096 pixels for each byte of their
// frame's bitstream; only a blank canvas goes further.
constexpr uint64_t kPixelsPerDataByte = 4096;
constexpr uint64_t kLibraryBytes = uint64_t{1} << 20;

struct WebpState {
  uint8_t* file_copy;
  WebPDemuxer* demux;
  const uint8_t* frame_data;  // the first frame's bitstream chunks, inside the file copy
  size_t frame_length;
  int32_t frame_x, frame_y, frame_width, frame_height;  // on the canvas
};

void FreeWebpState(WebpState* state) {
  if (!state) return;
  WebPDemuxDelete(state->demux);
  std::free(state->file_copy);
  std::free(state);
}

// The canvas against the frame's bitstream and the memory budget: the file copy, and what
// libwebp keeps for the frame (lossless: a whole-frame ARGB buffer with its row caches;
// lossy: per-macroblock data and row caches, under 2 bytes a pixel).
bool WebpLoadAllowed(ImageLoadContext* context, const WebpState* state, const WebPBitstreamFeatures& features,
                     uint32_t canvas_width, uint32_t canvas_height) {
  const uint64_t pixels = uint64_t{canvas_width} * canvas_height;
  if (!InProportion(pixels, state->frame_length, kPixelsPerDataByte, kAlwaysPlausiblePixels)) return false;
  const uint64_t frame_rows = static_cast<uint64_t>(state->frame_height) + (features.format == 2 ? 32 : 0);
  const uint64_t frame = MultiplyBytes(static_cast<uint64_t>(state->frame_width), frame_rows);
  const uint64_t library = MultiplyBytes(frame, features.format == 2 ? 4 : 2);
  return LoadFitsBudget(context, AddBytes(AddBytes(context->file_length, kLibraryBytes), library), canvas_width,
                        canvas_height);
}

// Finds the first frame and judges every size before anything of the picture's size exists.
bool FindFirstFrame(WebpState* state, ImageLoadContext* context) {
  const uint32_t canvas_width = WebPDemuxGetI(state->demux, WEBP_FF_CANVAS_WIDTH);
  const uint32_t canvas_height = WebPDemuxGetI(state->demux, WEBP_FF_CANVAS_HEIGHT);
  if (!ImageSizeAllowed(canvas_width, canvas_height) || WebPDemuxGetI(state->demux, WEBP_FF_FRAME_COUNT) < 1) {
    return false;
  }
  WebPIterator frame;
  if (!WebPDemuxGetFrame(state->demux, 1, &frame)) return false;
  state->frame_data = frame.fragment.bytes;
  state->frame_length = frame.fragment.size;
  state->frame_x = frame.x_offset;
  state->frame_y = frame.y_offset;
  state->frame_width = frame.width;
  state->frame_height = frame.height;
  WebPDemuxReleaseIterator(&frame);

  WebPBitstreamFeatures features;
  if (!state->frame_data || WebPGetFeatures(state->frame_data, state->frame_length, &features) != VP8_STATUS_OK ||
      features.has_animation || features.width != state->frame_width || features.height != state->frame_height ||
      state->frame_x < 0 || state->frame_y < 0 || state->frame_width < 1 || state->frame_height < 1 ||
      int64_t{state->frame_x} + state->frame_width > canvas_width ||
      int64_t{state->frame_y} + state->frame_height > canvas_height) {
    return false;
  }
  if (!WebpLoadAllowed(context, state, features, canvas_width, canvas_height)) return false;
  const bool covers_canvas = state->frame_width == static_cast<int32_t>(canvas_width) &&
                             state->frame_height == static_cast<int32_t>(canvas_height);
  context->width = static_cast<int32_t>(canvas_width);
  context->height = static_cast<int32_t>(canvas_height);
  context->row_depth = 32;
  context->file_depth = features.has_alpha || !covers_canvas ? 32 : 24;
  return true;
}

int32_t CheckWebp(ImageLoadContext* context) {
  FILE* file = context->file;
  uint8_t head[kHeadBytes];
  if (std::fread(head, 1, kHeadBytes, file) != kHeadBytes || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WEBP", 4) != 0) {
    return 0;
  }
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  if (end < static_cast<long>(kHeadBytes) || std::fseek(file, 0, SEEK_SET) != 0) return 0;

  if (!LoadFitsBudget(context, context->file_length, 0, 0)) return 0;
  auto* state = static_cast<WebpState*>(std::calloc(1, sizeof(WebpState)));
  if (!state) return 0;
  state->file_copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(end)));
  const size_t length = state->file_copy ? std::fread(state->file_copy, 1, static_cast<size_t>(end), file) : 0;
  const WebPData data{state->file_copy, length};
  // The demuxer refuses a file that ends before its chunks do.
  state->demux = length ? WebPDemux(&data) : nullptr;
  if (!state->demux || !FindFirstFrame(state, context)) {
    FreeWebpState(state);
    return 0;
  }
  // An embedded colour profile (ICCP chunk) lies in the file copy until cleanup; the core
  // converts the picture to sRGB through it.
  WebPChunkIterator profile;
  if (WebPDemuxGetChunk(state->demux, "ICCP", 1, &profile)) {
    if (profile.chunk.size > 0 && profile.chunk.size <= UINT32_MAX) {
      context->colour.icc_profile = profile.chunk.bytes;
      context->colour.icc_length = static_cast<uint32_t>(profile.chunk.size);
    }
    WebPDemuxReleaseChunkIterator(&profile);
  }
  context->slots[kStateSlot] = state;
  return 1;
}

int32_t DecodeWebp(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags) {
  auto* state = static_cast<WebpState*>(context->slots[kStateSlot]);
  if (!state || !buffer || pitch < state->frame_width * 4) return 0;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return 0;
  // The frame's rows go straight to their place on the zero-filled (clear) canvas; a
  // bottom-up buffer takes them flipped, starting at the frame's lowest row.
  const bool bottom_up = (flags & kDecodeBottomUp) != 0;
  const int32_t first_row = bottom_up ? context->height - state->frame_y - state->frame_height : state->frame_y;
  config.options.flip = bottom_up ? 1 : 0;
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = buffer + static_cast<ptrdiff_t>(first_row) * pitch + state->frame_x * 4;
  config.output.u.RGBA.stride = pitch;
  config.output.u.RGBA.size =
      static_cast<size_t>(pitch) * (state->frame_height - 1) + static_cast<size_t>(state->frame_width) * 4;
  const VP8StatusCode status = WebPDecode(state->frame_data, state->frame_length, &config);
  WebPFreeDecBuffer(&config.output);
  return status == VP8_STATUS_OK ? 1 : 0;
}

void CleanupWebp(ImageLoadContext* context) {
  FreeWebpState(static_cast<WebpState*>(context->slots[kStateSlot]));
  context->slots[kStateSlot] = nullptr;
}

const ImageDecoder kWebpDecoder{CheckWebp, DecodeWebp, CleanupWebp, kFormatWebp};
bool g_registered = false;

}  // namespace

int RegisterWebpDecoder() {
  if (!g_registered) {
    g_registered = true;
    RegisterImageDecoder(&kWebpDecoder);
  }
  return 1;
}

}  // namespace pixolind
