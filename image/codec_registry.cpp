// SPDX-License-Identifier: GPL-3.0-or-later
// Decoder registry, content detection and loading. The core opens and closes the file; a
// decoder keeps its state in the per-thread load context from check to cleanup. Decoded
// frames are converted to sRGB here, by the colour description the decoder's check gave.
#include "image/codec_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "image/codec_list.h"
#include "image/colour_profile.h"
#include "image/memory_budget.h"
#include "image/pixel_memory.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

CodecList<ImageDecoder, kDecoderCapacity> g_decoders;
std::atomic<uint64_t> g_pixel_limit{0};
std::atomic<bool> g_ignore_checksums{false};
thread_local ImageLoadContext t_context;

// Opens `path` for reading only when it is a regular file (or a link to one). The descriptor is
// opened without blocking and checked with fstat, so a pipe, socket or device — even one
// swapped in after a check — is refused at once instead of blocking the load.
FILE* OpenRegularFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

// Widens 24-bit rows that were decoded into the image buffer itself to RGBA, in place. Each
// row is widened right to left so no byte is overwritten before it is read; rows are taken
// bottom-up because a 24-bit row r starts at or before the RGBA row r.
void WidenRowsInPlace(uint8_t* buffer, int32_t width, int32_t height, size_t rgb_pitch) {
  const size_t rgba_pitch = static_cast<size_t>(width) * 4;
  for (int32_t y = height - 1; y >= 0; --y) {
    const uint8_t* src = buffer + static_cast<size_t>(y) * rgb_pitch;
    uint8_t* dst = buffer + static_cast<size_t>(y) * rgba_pitch;
    for (int32_t x = width - 1; x >= 0; --x) {
      const uint8_t r = src[3 * x], g = src[3 * x + 1], b = src[3 * x + 2];
      dst[4 * x] = r;
      dst[4 * x + 1] = g;
      dst[4 * x + 2] = b;
      dst[4 * x + 3] = 255;
    }
  }
}

// Decodes one frame and converts it to sRGB, bands of rows spread over the cores.
void DecodeAndConvert(const SrgbConversion& conversion, uint8_t* pixels, int32_t width, int32_t height,
                      int32_t row_depth) {
  DecodeFrame(pixels, width, height, row_depth);
  ApplySrgbConversion(conversion, pixels, width, height);
}

// The frame list of a multi-frame picture, or null when it cannot be allocated.
std::vector<ImageFrame>* NewFrameList(int32_t frame_count) {
  auto* frames = new (std::nothrow) std::vector<ImageFrame>();
  if (!frames) return nullptr;
  try {
    frames->resize(static_cast<size_t>(frame_count));
  } catch (const std::bad_alloc&) {
    delete frames;
    return nullptr;
  }
  return frames;
}

}  // namespace

bool InitImageCodecs() {
  g_decoders.Clear();
  t_context = ImageLoadContext{};
  return true;
}

int32_t RegisterImageDecoder(const ImageDecoder* decoder) { return g_decoders.Add(decoder); }

int32_t ImageDecoderCount() { return g_decoders.Count(); }

ImageLoadContext* CurrentImageLoadContext() { return &t_context; }

void SetImagePixelLimit(uint64_t max_pixels) { g_pixel_limit.store(max_pixels); }

void SetLoadChecksumsIgnored(bool ignored) { g_ignore_checksums.store(ignored); }

bool ImageSizeAllowed(int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) return false;
  const uint64_t limit = g_pixel_limit.load();
  return limit == 0 || static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= limit;
}

namespace {

uint32_t DetectFormat(const char* path, const LoadConsumer* consumer) {
  ImageLoadContext& context = t_context;
  ReleaseLoadMemory(&context);
  context = ImageLoadContext{};
  context.frame_count = 1;
  context.file_name = path;
  context.consumer = consumer;
  if (!path) return 0;
  context.file = OpenRegularFile(path);
  if (!context.file) return 0;
  struct stat status {};
  if (fstat(fileno(context.file), &status) == 0 && status.st_size > 0) {
    context.file_length = static_cast<uint64_t>(status.st_size);
  }
  context.memory_budget = LoadMemoryBudget();
  context.ignore_checksums = g_ignore_checksums.load();
  const int32_t count = g_decoders.Count();
  for (int32_t i = 0; i < count; ++i) {
    std::fseek(context.file, 0, SEEK_SET);
    std::clearerr(context.file);
    std::memset(context.slots, 0, sizeof context.slots);
    context.colour = SourceColour{};
    context.working_bytes = 0;
    context.rgba_rows = false;
    context.streams = false;
    if (g_decoders.At(i)->check(&context)) {
      context.decoder = g_decoders.At(i);
      break;
    }
  }
  // A refusing decoder's colour description may point into state it has freed.
  if (!context.decoder) context.colour = SourceColour{};
  if (!context.decoder || context.decoder->id == 0) {
    if (context.decoder) context.decoder->cleanup(&context);
    std::fclose(context.file);
    context.file = nullptr;
    context.decoder = nullptr;
    ReleaseLoadMemory(&context);
    return 0;
  }
  return context.decoder->id;
}

}  // namespace

uint32_t DetectImageFormat(const char* path) { return DetectFormat(path, nullptr); }

void DecodeFrame(uint8_t* buffer, int32_t width, int32_t height, int32_t row_depth) {
  ImageLoadContext& context = t_context;
  if (!context.decoder || !buffer || width < 1 || height < 1) return;
  if (row_depth == 32) {
    context.decoder->decode(&context, buffer, width * 4, 0);
    return;
  }
  if (context.rgba_rows) {
    context.decoder->decode(&context, buffer, width * 4, kDecodeRgbaRows);
    return;
  }
  // 24-bit rows land in the image's own buffer (the RGBA buffer is larger than the padded
  // 24-bit picture) and are widened in place: no second full-size buffer. New image buffers
  // are zero-filled, so pixels a decoder leaves unwritten come out black.
  const size_t rgb_pitch = static_cast<size_t>(Rgb24Pitch(width));
  context.decoder->decode(&context, buffer, static_cast<int32_t>(rgb_pitch), 0);
  WidenRowsInPlace(buffer, width, height, rgb_pitch);
}

void FinishImageLoad() {
  ImageLoadContext& context = t_context;
  if (context.decoder) context.decoder->cleanup(&context);
  if (context.file) std::fclose(context.file);
  context.file = nullptr;
  context.decoder = nullptr;
  ReleaseLoadMemory(&context);
}

uint32_t BeginImageLoad(const char* path, const LoadConsumer* consumer) {
  const uint32_t format = DetectFormat(path, consumer);
  if (!format) t_context.consumer = nullptr;
  return format;
}

intptr_t LoadBegunImage(ImageId id, KeptLoadMemory* kept) {
  ImageLoadContext& context = t_context;
  if (!context.decoder) return 0;
  const int32_t width = context.width;
  const int32_t height = context.height;
  const int32_t row_depth = context.row_depth;
  const int32_t frame_count = context.frame_count < 1 ? 1 : context.frame_count;
  intptr_t result = 0;
  Image* image = nullptr;
  // The decoder's own figure with every frame the core allocates; a decoder that gave none
  // is judged by its pictures alone (a check that judged a row stream is judged again here).
  context.streams = false;
  if (width != 0 && height != 0 && ImageSizeAllowed(width, height) &&
      LoadFitsBudget(&context, context.working_bytes, width, height, static_cast<uint64_t>(frame_count))) {
    image = AllocateImage(id, width, height, 0, 0);
  }
  if (image) {
    image->file_depth = static_cast<int16_t>(context.file_depth);
    image->format_id = context.decoder->id;
    image->frame_count = frame_count;
    // Built once for all frames, from the description the decoder's check gave.
    const SrgbConversion conversion = PrepareSrgbConversion(context.colour);
    DecodeAndConvert(conversion, image->bitmap->pixels, width, height, row_depth);
    if (frame_count >= 2) {
      std::vector<ImageFrame>* frames = NewFrameList(frame_count);
      if (frames) {
        (*frames)[0] = ImageFrame{image->display, image->bitmap, context.frame_delay};
        for (int32_t f = 1; f < frame_count; ++f) {
          ImageFrame& frame = (*frames)[static_cast<size_t>(f)];
          if (!CreateBitmapPair(width, height, &frame.display, &frame.bitmap)) continue;
          DecodeAndConvert(conversion, frame.bitmap->pixels, width, height, row_depth);
          frame.delay = context.frame_delay;
        }
        image->frames = frames;
      } else {
        image->frame_count = 1;
      }
      image->current_frame = 0;
    }
    result = id == kNewDynamicImage ? ImageHandle(image) : reinterpret_cast<intptr_t>(image->display);
    if (kept) kept->Take(&context);
  }
  context.consumer = nullptr;
  FinishImageLoad();
  return result;
}

intptr_t LoadImageFile(ImageId id, const char* path, uint32_t /*load_flags*/) {
  return BeginImageLoad(path, nullptr) ? LoadBegunImage(id, nullptr) : 0;
}

}  // namespace pixolind
