// SPDX-License-Identifier: GPL-3.0-or-later
// GIF decoder: giflib parses the file and decompresses every frame (slurp); the frames are
// drawn here onto the logical screen with the graphic control extension's transparency,
// disposal and delay, and each frame is delivered as the whole screen in RGBA.
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/memory_budget.h"
#include "image/pixel_memory.h"

namespace pixolind {

namespace {

enum Slot { kStateSlot = 0 };

struct Rgba {
  uint8_t r, g, b, a;
};
static_assert(sizeof(Rgba) == 4);

constexpr Rgba kTransparentBlack{0, 0, 0, 0};
constexpr Rgba kOpaqueBlack{0, 0, 0, 255};

// LZW with 12-bit codes expands one byte into at most about 2730 pixels (a code stands for
// at most 4091 indices), so no complete frame, and no screen that frames fill, goes beyond
// 4096 pixels for each byte of image data.
constexpr uint64_t kPixelsPerDataByte = 4096;

struct GifState {
  GifFileType* gif;
  const uint8_t* cursor;  // next byte of the file copy for giflib
  const uint8_t* end;
  uint8_t* file_copy;
  int32_t next_frame;
  int32_t frame_count;  // frames delivered (all of the file's, within the budget below)
  size_t screen_bytes;
  Rgba* canvas;        // created by the first decode call
  Rgba* saved_canvas;  // state that disposal method 3 brings back; created on first use
  int previous_disposal;
  int first_disposal;    // disposal method of the frame that created the canvas
  int32_t last_restore;  // the last frame that brings the saved canvas back, or -1
};

// What the file's records declare, walked before giflib reads them.
struct GifRecords {
  uint64_t raster_bytes = 0;  // giflib keeps every frame's indices, one byte a pixel
  uint64_t data_bytes = 0;    // image data sub-blocks
};

int ReadGifFromMemory(GifFileType* gif, GifByteType* destination, int length) {
  auto* state = static_cast<GifState*>(gif->UserData);
  if (length <= 0) return 0;
  const size_t left = static_cast<size_t>(state->end - state->cursor);
  const size_t count = static_cast<size_t>(length) < left ? static_cast<size_t>(length) : left;
  if (count) std::memcpy(destination, state->cursor, count);
  state->cursor += count;
  return static_cast<int>(count);
}

void FreeGifState(GifState* state) {
  if (!state) return;
  if (state->gif) DGifCloseFile(state->gif, nullptr);
  FreePixelMemory(state->canvas, state->screen_bytes);
  FreePixelMemory(state->saved_canvas, state->screen_bytes);
  std::free(state->file_copy);
  std::free(state);
}

// Whole file into memory; giflib reads from the copy.
bool ReadWholeFile(FILE* file, GifState* state) {
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  if (end < 3 || std::fseek(file, 0, SEEK_SET) != 0) return false;
  const size_t length = static_cast<size_t>(end);
  state->file_copy = static_cast<uint8_t*>(std::malloc(length));
  if (!state->file_copy) return false;
  const size_t read = std::fread(state->file_copy, 1, length, file);
  state->cursor = state->file_copy;
  state->end = state->file_copy + read;
  return true;
}

uint32_t Le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }

// Walks the records as giflib's slurp will read them, before it allocates anything: every
// frame must have a size a load may allocate. Otherwise a few bytes could make giflib allocate
// and fill a raster of up to 2 GB for a frame that no screen can show. Whatever else is wrong
// with the file is left for giflib to find.
// Each frame, and all of them together, must also be within proportion to their image data.
bool FrameSizesAllowed(const uint8_t* data, size_t length, GifRecords* records) {
  constexpr size_t kScreenEnd = 13;  // header and logical screen descriptor
  if (length < kScreenEnd) return true;
  uint64_t sub_block_bytes = 0;
  size_t at = kScreenEnd;
  if (data[10] & 0x80) at += size_t{3} << ((data[10] & 7) + 1);  // global colour map
  // Data sub-blocks up to their terminator; false when the data ends first.
  auto skip_sub_blocks = [&] {
    while (at < length) {
      const size_t count = data[at];
      const size_t start = at + 1;
      at = start + count;
      sub_block_bytes += start < length ? std::min(count, length - start) : 0;
      if (count == 0) return true;
    }
    return false;
  };
  // A frame's pixels against its own data; every frame's against all of it.
  auto frame_in_proportion = [&](uint64_t pixels, uint64_t frame_data) {
    records->raster_bytes = AddBytes(records->raster_bytes, pixels);
    records->data_bytes += frame_data;
    return InProportion(pixels, frame_data, kPixelsPerDataByte, kAlwaysPlausiblePixels) &&
           InProportion(records->raster_bytes, records->data_bytes, kPixelsPerDataByte, kAlwaysPlausiblePixels);
  };
  bool stepped_over = false;
  while (at < length) {
    const uint8_t record = data[at++];
    if (record == 0x3B) return true;  // trailer
    if (record == 0x21) {             // extension: label, then sub-blocks
      ++at;
      // After an empty first sub-block the slurp reads one more count byte as a sub-block.
      if (at < length && data[at] == 0) ++at;
      if (!skip_sub_blocks()) return true;
    } else if (record == 0x2C) {  // frame: descriptor, local colour map, code size, sub-blocks
      if (length - at < 9) return true;
      const uint32_t width = Le16(data + at + 4), height = Le16(data + at + 6);
      if (!ImageSizeAllowed(width, height)) return false;
      const uint8_t flags = data[at + 8];
      at += 9;
      if (flags & 0x80) at += size_t{3} << ((flags & 7) + 1);
      ++at;
      sub_block_bytes = 0;
      const bool ended = !skip_sub_blocks();
      if (!frame_in_proportion(uint64_t{width} * height, sub_block_bytes)) return false;
      if (ended) return true;
    } else if (stepped_over) {
      return true;  // the slurp's second pass stops here as well
    } else {
      stepped_over = true;
    }
  }
  return true;
}

// Integer square root, rounded up.
uint64_t CeilSqrt(uint64_t value) {
  uint64_t low = 0, high = uint64_t{1} << 32;
  while (low < high) {
    const uint64_t mid = (low + high) / 2;
    if (mid * mid >= value) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// The last delivered frame that brings the saved canvas back (disposal 3 after a first frame
// that keeps its pixels), or -1: the canvas is saved only before that frame.
int32_t LastRestoreFrame(GifFileType* gif, int32_t frames) {
  GraphicsControlBlock control{};
  DGifSavedExtensionToGCB(gif, 0, &control);
  if (control.DisposalMode != DISPOSE_DO_NOT) return -1;
  for (int32_t n = frames - 1; n >= 1; --n) {
    DGifSavedExtensionToGCB(gif, n, &control);
    if (control.DisposalMode == DISPOSE_PREVIOUS) return n;
  }
  return -1;
}

// How many frames one load delivers: all of the file's while their screens together stay
// within the pixels of the largest picture a load may allocate (the square of equal area must
// be allowed), within proportion to the image data and within the memory budget, so that a
// tiny file of many frames on a large screen cannot exhaust memory. 0 when not even the first
// frame can be delivered.
int32_t FramesDelivered(ImageLoadContext* context, const GifFileType* gif, uint64_t data_bytes, uint64_t working) {
  const uint64_t screen_pixels = static_cast<uint64_t>(gif->SWidth) * static_cast<uint64_t>(gif->SHeight);
  auto fits = [&](int32_t frames) {
    const uint64_t pixels = screen_pixels * static_cast<uint64_t>(frames);
    const auto side = static_cast<int64_t>(CeilSqrt(pixels));
    return ImageSizeAllowed(side, side) &&
           InProportion(pixels, data_bytes, kPixelsPerDataByte, kAlwaysPlausiblePixels) &&
           LoadFitsBudget(context, working, gif->SWidth, gif->SHeight, static_cast<uint64_t>(frames));
  };
  if (!fits(1)) return 0;
  int32_t low = 1, high = gif->ImageCount;
  while (low < high) {
    const int32_t mid = low + (high - low + 1) / 2;
    if (fits(mid)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  fits(low);  // leaves the delivered frames' figure in the context
  return low;
}

int32_t CheckGif(ImageLoadContext* context) {
  char signature[3];
  if (std::fread(signature, 1, 3, context->file) != 3 || std::memcmp(signature, "GIF", 3) != 0) return 0;
  if (!LoadFitsBudget(context, context->file_length, 0, 0)) return 0;
  auto* state = static_cast<GifState*>(std::calloc(1, sizeof(GifState)));
  if (!state) return 0;
  if (!ReadWholeFile(context->file, state)) {
    FreeGifState(state);
    return 0;
  }
  const auto file_bytes = static_cast<size_t>(state->end - state->file_copy);
  GifRecords records;
  if (!FrameSizesAllowed(state->file_copy, file_bytes, &records)) {
    FreeGifState(state);
    return 0;
  }
  int error = 0;
  state->gif = DGifOpen(state, ReadGifFromMemory, &error);
  GifFileType* gif = state->gif;
  size_t screen_bytes = 0;
  if (!gif || !ImageSizeAllowed(gif->SWidth, gif->SHeight) ||
      !MultiplySizes(static_cast<size_t>(gif->SWidth), static_cast<size_t>(gif->SHeight), 4, &screen_bytes)) {
    FreeGifState(state);
    return 0;
  }
  // What giflib's slurp keeps (the file copy, every frame's indices, extensions no longer than
  // the file) and the canvas; judged with the first frame before the slurp.
  uint64_t working = AddBytes(AddBytes(MultiplyBytes(file_bytes, 2), records.raster_bytes), screen_bytes);
  const uint64_t screen_pixels = static_cast<uint64_t>(gif->SWidth) * static_cast<uint64_t>(gif->SHeight);
  if (!InProportion(screen_pixels, records.data_bytes, kPixelsPerDataByte, kAlwaysPlausiblePixels) ||
      !LoadFitsBudget(context, working, gif->SWidth, gif->SHeight)) {
    FreeGifState(state);
    return 0;
  }
  // A second pass goes on where the first stopped: it steps over a stray byte between
  // records. After damaged frame data it would read on from the middle of that data, so the
  // file is refused then. Extensions still pending would be dropped unfreed: free them first.
  bool read = DGifSlurp(gif) == GIF_OK;
  if (!read && gif->Error == D_GIF_ERR_WRONG_RECORD) {
    GifFreeExtensions(&gif->ExtensionBlockCount, &gif->ExtensionBlocks);
    read = DGifSlurp(gif) == GIF_OK;
  }
  if (!read || gif->ImageCount < 1 || !gif->SavedImages) {
    FreeGifState(state);
    return 0;
  }
  state->screen_bytes = screen_bytes;
  if (LastRestoreFrame(gif, gif->ImageCount) >= 0) working = AddBytes(working, screen_bytes);  // the saved canvas
  state->frame_count = FramesDelivered(context, gif, records.data_bytes, working);
  if (state->frame_count < 1) {
    FreeGifState(state);
    return 0;
  }
  state->last_restore = LastRestoreFrame(gif, state->frame_count);
  context->slots[kStateSlot] = state;
  context->width = gif->SWidth;
  context->height = gif->SHeight;
  context->row_depth = 32;
  context->file_depth = 8;
  context->frame_count = state->frame_count;
  return 1;
}

Rgba OpaqueColour(const GifColorType& colour) { return Rgba{colour.Red, colour.Green, colour.Blue, 255}; }

Rgba BackgroundValue(const GifFileType* gif, const ColorMapObject* map, const GraphicsControlBlock& control) {
  if (gif->SBackGroundColor == 255 || control.TransparentColor != NO_TRANSPARENT_COLOR) return kTransparentBlack;
  if (gif->SBackGroundColor >= map->ColorCount) return kOpaqueBlack;
  return OpaqueColour(map->Colors[gif->SBackGroundColor]);
}

void FillRectangle(Rgba* canvas, int32_t screen_width, const GifImageDesc& frame, Rgba value) {
  for (int32_t y = 0; y < frame.Height; ++y) {
    Rgba* row = canvas + static_cast<size_t>(frame.Top + y) * screen_width + frame.Left;
    for (int32_t x = 0; x < frame.Width; ++x) row[x] = value;
  }
}

int32_t DecodeGif(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags) {
  auto* state = static_cast<GifState*>(context->slots[kStateSlot]);
  if (!state || !buffer) return 0;
  GifFileType* gif = state->gif;
  const int32_t n = state->next_frame;
  if (n >= state->frame_count) return 0;
  state->next_frame = n + 1;

  const SavedImage& image = gif->SavedImages[n];
  const GifImageDesc& frame = image.ImageDesc;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return 0;
  GraphicsControlBlock control{};
  DGifSavedExtensionToGCB(gif, n, &control);
  context->frame_delay = control.DelayTime * 10;
  const int previous = state->previous_disposal;
  state->previous_disposal = control.DisposalMode;

  const int32_t width = gif->SWidth;
  const int32_t height = gif->SHeight;
  if (int64_t{frame.Left} + frame.Width > width || int64_t{frame.Top} + frame.Height > height || frame.Left < 0 ||
      frame.Top < 0 || !image.RasterBits) {
    return 0;
  }

  const Rgba background = BackgroundValue(gif, map, control);
  if (!state->canvas) {
    state->canvas = static_cast<Rgba*>(AllocatePixelMemory(state->screen_bytes));
    if (!state->canvas) return 0;
    const size_t pixels = state->screen_bytes / 4;
    for (size_t i = 0; i < pixels; ++i) state->canvas[i] = background;
    state->first_disposal = control.DisposalMode;
  }
  Rgba* canvas = state->canvas;

  // A transparent index clears the pixel only when neither the last frame's disposal keeps
  // the screen (1, 3) nor this frame leaves its disposal unspecified (0).
  const int transparent = control.TransparentColor;
  const bool clear_transparent = previous != 1 && previous != 3 && control.DisposalMode != 0;
  const GifByteType* raster = image.RasterBits;
  for (int32_t y = 0; y < frame.Height; ++y) {
    Rgba* row = canvas + static_cast<size_t>(frame.Top + y) * width + frame.Left;
    const GifByteType* indices = raster + static_cast<size_t>(y) * frame.Width;
    for (int32_t x = 0; x < frame.Width; ++x) {
      const int v = indices[x];
      if (v == transparent) {
        if (clear_transparent) row[x] = kTransparentBlack;
      } else if (v < map->ColorCount) {
        row[x] = OpaqueColour(map->Colors[v]);
      }
    }
  }

  const size_t row_bytes = static_cast<size_t>(width) * 4;
  for (int32_t r = 0; r < height; ++r) {
    const int32_t target = (flags & kDecodeBottomUp) ? height - 1 - r : r;
    std::memcpy(buffer + static_cast<ptrdiff_t>(target) * pitch, canvas + static_cast<size_t>(r) * width, row_bytes);
  }

  if (control.DisposalMode != DISPOSE_PREVIOUS) {
    // Kept only while a later frame brings it back.
    if (n < state->last_restore && !state->saved_canvas) {
      state->saved_canvas = static_cast<Rgba*>(AllocatePixelMemory(state->screen_bytes));
    }
    if (n < state->last_restore && state->saved_canvas) std::memcpy(state->saved_canvas, canvas, state->screen_bytes);
    if (control.DisposalMode == DISPOSE_BACKGROUND) FillRectangle(canvas, width, frame, background);
  } else if (state->first_disposal == DISPOSE_DO_NOT) {
    if (state->saved_canvas) std::memcpy(canvas, state->saved_canvas, state->screen_bytes);
  } else {
    FillRectangle(canvas, width, frame, background);
  }
  return 1;
}

void CleanupGif(ImageLoadContext* context) {
  FreeGifState(static_cast<GifState*>(context->slots[kStateSlot]));
  context->slots[kStateSlot] = nullptr;
}

const ImageDecoder kGifDecoder{CheckGif, DecodeGif, CleanupGif, kFormatGif};
bool g_registered = false;

}  // namespace

int RegisterGifDecoder() {
  if (!g_registered) {
    g_registered = true;
    RegisterImageDecoder(&kGifDecoder);
  }
  return 1;
}

}  // namespace pixolind
