// GIF decoder: giflib parses the file and decompresses every frame (slurp); the frames are
// drawn here onto the logical screen with the graphic control extension's transparency,
// disposal and delay, and each frame is delivered as the whole screen in RGBA.
#include <gif_lib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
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
  int first_disposal;  // disposal method of the frame that created the canvas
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
bool FrameSizesAllowed(const uint8_t* data, size_t length) {
  constexpr size_t kScreenEnd = 13;  // header and logical screen descriptor
  if (length < kScreenEnd) return true;
  size_t at = kScreenEnd;
  if (data[10] & 0x80) at += size_t{3} << ((data[10] & 7) + 1);  // global colour map
  // Data sub-blocks up to their terminator; false when the data ends first.
  auto skip_sub_blocks = [&] {
    while (at < length) {
      const size_t count = data[at];
      at += 1 + count;
      if (count == 0) return true;
    }
    return false;
  };
  bool stepped_over = false;
  while (at < length) {
    const uint8_t record = data[at++];
    if (record == 0x3B) return true;  // trailer
    if (record == 0x21) {             // extension: label, then sub-blocks
      ++at;
      if (!skip_sub_blocks()) return true;
    } else if (record == 0x2C) {  // frame: descriptor, local colour map, code size, sub-blocks
      if (length - at < 9) return true;
      if (!ImageSizeAllowed(Le16(data + at + 4), Le16(data + at + 6))) return false;
      const uint8_t flags = data[at + 8];
      at += 9;
      if (flags & 0x80) at += size_t{3} << ((flags & 7) + 1);
      ++at;
      if (!skip_sub_blocks()) return true;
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

// All frames of one load together stay within the pixels of the largest picture a load may
// allocate (the square of equal area must be allowed): a tiny file of many frames on a large
// screen cannot exhaust memory. The first frame is always delivered.
int32_t FramesWithinBudget(uint64_t screen_pixels, int32_t image_count) {
  int32_t low = 1, high = image_count;
  while (low < high) {
    const int32_t mid = low + (high - low + 1) / 2;
    const uint64_t side = CeilSqrt(screen_pixels * static_cast<uint64_t>(mid));
    if (ImageSizeAllowed(static_cast<int64_t>(side), static_cast<int64_t>(side))) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

int32_t CheckGif(ImageLoadContext* context) {
  char signature[3];
  if (std::fread(signature, 1, 3, context->file) != 3 || std::memcmp(signature, "GIF", 3) != 0) return 0;
  auto* state = static_cast<GifState*>(std::calloc(1, sizeof(GifState)));
  if (!state) return 0;
  if (!ReadWholeFile(context->file, state)) {
    FreeGifState(state);
    return 0;
  }
  if (!FrameSizesAllowed(state->file_copy, static_cast<size_t>(state->end - state->file_copy))) {
    FreeGifState(state);
    return 0;
  }
  int error = 0;
  state->gif = DGifOpen(state, ReadGifFromMemory, &error);
  GifFileType* gif = state->gif;
  if (!gif || !ImageSizeAllowed(gif->SWidth, gif->SHeight)) {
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
  size_t screen_bytes = 0;
  if (!read || gif->ImageCount < 1 || !gif->SavedImages ||
      !MultiplySizes(static_cast<size_t>(gif->SWidth), static_cast<size_t>(gif->SHeight), 4, &screen_bytes)) {
    FreeGifState(state);
    return 0;
  }
  state->screen_bytes = screen_bytes;
  state->frame_count =
      FramesWithinBudget(static_cast<uint64_t>(gif->SWidth) * static_cast<uint64_t>(gif->SHeight), gif->ImageCount);
  size_t all_frames_bytes = 0;  // what the core allocates for the frames
  if (!MultiplySizes(screen_bytes, static_cast<size_t>(state->frame_count), &all_frames_bytes)) {
    FreeGifState(state);
    return 0;
  }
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
    if (!state->saved_canvas) state->saved_canvas = static_cast<Rgba*>(AllocatePixelMemory(state->screen_bytes));
    if (state->saved_canvas) std::memcpy(state->saved_canvas, canvas, state->screen_bytes);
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
