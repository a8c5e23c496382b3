// SPDX-License-Identifier: GPL-3.0-or-later
// Save dispatch: picks the encoder by id, checks the depth and hands RGBA rows to the encoder's
// over-white entry, or composites them over white into padded 24-bit rows for its 24-bit entry;
// the same composite in place for an image about to be resized.
#include "image/save_image.h"

#include <algorithm>
#include <cstring>

#include "image/allocator_tuning.h"
#include "image/codec_list.h"
#include "image/memory_budget.h"
#include "image/pixel_memory.h"

namespace pixolind {

namespace {
CodecList<ImageEncoder, kEncoderCapacity> g_encoders;

// Pictures from this size on give their rows up to the encoder when the caller lets them. A
// smaller picture's block is kept for the next picture of a folder (image/pixel_memory.h), which
// would fault given-back pages in again.
constexpr size_t kGiveUpRowsBytes = size_t{16} << 20;
// Rows are given back in pieces of at least this many bytes.
constexpr size_t kGiveBackStep = kHugePage;
}  // namespace

FinishedRows::FinishedRows(const uint8_t* pixels, int32_t row_bytes, int32_t height, int32_t pitch,
                           uint32_t buffer_flags) {
  if (!(buffer_flags & kEncodeRowsGivenUp) || !pixels || height < 1 || row_bytes < 1 || pitch < row_bytes) return;
  pixels_ = const_cast<uint8_t*>(pixels);
  height_ = height;
  pitch_ = static_cast<size_t>(pitch);
  end_ = pitch_ * static_cast<size_t>(height - 1) + static_cast<size_t>(row_bytes);
  bottom_up_ = (buffer_flags & kEncodeBottomUp) != 0;
}

void FinishedRows::Finished(int32_t rows) {
  if (!pixels_ || released_ == end_) return;
  rows = std::clamp(rows, 0, height_);
  if (rows == 0) return;
  const auto base = reinterpret_cast<uintptr_t>(pixels_);
  const auto down = [](uintptr_t at) { return at & ~(kHugePage - 1); };
  const auto up = [](uintptr_t at) { return (at + kHugePage - 1) & ~(kHugePage - 1); };
  const auto give_back = [](uintptr_t from, uintptr_t to) {
    if (to > from) ReleasePixelPages(reinterpret_cast<uint8_t*>(from), to - from);
  };
  // Once every row is read, what has not gone back goes: the rest, and the end before the first
  // huge page's boundary that was left out.
  if (rows == height_) {
    if (released_ == 0) {
      give_back(base, base + end_);
    } else if (!bottom_up_) {
      give_back(base, std::min(up(base), base + end_));
      give_back(base + released_, base + end_);
    } else {
      give_back(base, base + end_ - released_);
      give_back(std::max(down(base + end_), base), base + end_);
    }
    released_ = end_;
    return;
  }
  // Until then only whole huge pages go back: giving back part of one splits it, and on virtual
  // machines each of its small pages then costs as much to read as a first touch. Top-down rows
  // are read from the start of the block, bottom-up rows from its end; `released_` counts the
  // bytes from where the reading started to the far end of what has gone back.
  const size_t read =
      bottom_up_ ? end_ - pitch_ * static_cast<size_t>(height_ - rows) : pitch_ * static_cast<size_t>(rows);
  if (!bottom_up_) {
    const uintptr_t from = up(base + released_);
    const uintptr_t to = down(base + read);
    if (to <= from || to - from < kGiveBackStep) return;
    ReleasePixelPages(reinterpret_cast<uint8_t*>(from), to - from);
    released_ = to - base;
  } else {
    const uintptr_t from = up(base + end_ - read);
    const uintptr_t to = down(base + end_ - released_);
    if (to <= from || to - from < kGiveBackStep) return;
    ReleasePixelPages(reinterpret_cast<uint8_t*>(from), to - from);
    released_ = base + end_ - from;
  }
}

int32_t RegisterImageEncoder(const ImageEncoder* encoder) { return g_encoders.Add(encoder); }

int32_t ImageEncoderCount() { return g_encoders.Count(); }
void ResetImageEncoders() { g_encoders.Clear(); }

void CompositeOverWhite(const uint8_t* rgba, int32_t width, int32_t height, int32_t pitch, uint8_t* rgb,
                        int32_t rgb_pitch) {
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = rgba + static_cast<ptrdiff_t>(y) * pitch;
    uint8_t* dst = rgb + static_cast<ptrdiff_t>(y) * rgb_pitch;
    for (int32_t x = 0; x < width; ++x, src += 4, dst += 3) {
      // An opaque pixel is its own colour (most pixels: a shrink's picture is flattened
      // already). All four bytes are copied where the next pixel's place follows in the row.
      if (src[3] == 255) {
        if (x + 1 < width) {
          std::memcpy(dst, src, 4);
        } else {
          std::memcpy(dst, src, 3);
        }
        continue;
      }
      const uint32_t a = src[3];
      const uint32_t white = (255 - a) * 255;
      dst[0] = static_cast<uint8_t>((src[0] * a + white) / 255);
      dst[1] = static_cast<uint8_t>((src[1] * a + white) / 255);
      dst[2] = static_cast<uint8_t>((src[2] * a + white) / 255);
    }
  }
}

void FlattenPixelsOverWhite(uint8_t* pixels, size_t count) {
  // Opaque runs are passed over a run at a time: the AND of their words keeps alpha at 255.
  constexpr size_t kRun = 16;
  size_t i = 0;
  while (i < count) {
    if (count - i >= kRun) {
      uint32_t all = ~0u;
      for (size_t k = 0; k < kRun; ++k) {
        uint32_t word;
        std::memcpy(&word, pixels + 4 * (i + k), 4);
        all &= word;
      }
      uint8_t bytes[4];
      std::memcpy(bytes, &all, 4);
      if (bytes[3] == 255) {
        i += kRun;
        continue;
      }
    }
    for (const size_t end = std::min(count, i + kRun); i < end; ++i) {
      uint8_t* p = pixels + 4 * i;
      const uint32_t a = p[3];
      if (a == 255) continue;
      const uint32_t white = (255 - a) * 255;
      p[0] = static_cast<uint8_t>((p[0] * a + white) / 255);
      p[1] = static_cast<uint8_t>((p[1] * a + white) / 255);
      p[2] = static_cast<uint8_t>((p[2] * a + white) / 255);
      p[3] = 255;
    }
  }
}

int32_t FlattenImageOverWhite(ImageId id) {
  const Image* image = ImageExists(id);
  if (!image) return 0;
  uint8_t* pixels = ImagePixels(image);
  if (!pixels || image->width < 1 || image->height < 1) return 1;
  FlattenPixelsOverWhite(pixels, static_cast<size_t>(image->width) * static_cast<size_t>(image->height));
  return 1;
}

int32_t WriteImageWithEncoder(const char* path, const uint8_t* pixels, uint32_t encoder_id, int32_t width,
                              int32_t height, int32_t pitch, int32_t source_depth, uint32_t buffer_flags, int32_t flags,
                              int32_t depth) {
  switch (static_cast<uint32_t>(depth)) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 24:
    case 32: break;
    default: return 0;
  }
  if (!path || !pixels || width < 1 || height < 1) return 0;
  const ImageEncoder* encoder = g_encoders.FindId(encoder_id);
  if (!encoder) return 0;
  const uint32_t kept_flags = buffer_flags & ~kEncodeRowsGivenUp;
  if (source_depth == 24) {
    return encoder->encode24(path, pixels, width, height, pitch, kept_flags, flags, depth);
  }
  if (source_depth != 32) return 0;
  if (encoder->encode32 && depth == 32) {
    return encoder->encode32(path, pixels, width, height, pitch, kept_flags, flags, depth);
  }
  if (encoder->encode_over_white) {
    return encoder->encode_over_white(path, pixels, width, height, pitch, buffer_flags, flags, depth);
  }
  const int64_t rgb_pitch = Rgb24Pitch(width);
  size_t bytes = 0;
  if (rgb_pitch > INT32_MAX || !MultiplySizes(static_cast<size_t>(rgb_pitch), static_cast<size_t>(height), &bytes)) {
    return 0;
  }
  auto* rgb = static_cast<uint8_t*>(AllocatePixelMemory(bytes));
  if (!rgb) return 0;
  CompositeOverWhite(pixels, width, height, pitch, rgb, static_cast<int32_t>(rgb_pitch));
  const int32_t result =
      encoder->encode24(path, rgb, width, height, static_cast<int32_t>(rgb_pitch), kept_flags, flags, depth);
  FreePixelMemory(rgb, bytes);
  return result;
}

int32_t WriteTunedImage(const char* path, const uint8_t* rgb, uint32_t encoder_id, int32_t width, int32_t height,
                        int32_t pitch, double setting, bool draft) {
  if (!path || !rgb || width < 1 || height < 1) return 0;
  const ImageEncoder* encoder = g_encoders.FindId(encoder_id);
  if (!encoder || !encoder->encode_tuned) return 0;
  return encoder->encode_tuned(path, rgb, width, height, pitch, setting, draft);
}

void PrepareImageEncoder(uint32_t encoder_id) {
  const ImageEncoder* encoder = g_encoders.FindId(encoder_id);
  if (encoder && encoder->prepare) encoder->prepare();
}

bool EncoderHasTunedEntry(uint32_t encoder_id) {
  const ImageEncoder* encoder = g_encoders.FindId(encoder_id);
  return encoder && encoder->encode_tuned;
}

bool EncoderLevelLook(uint32_t encoder_id, const uint8_t* rgb, int32_t width, int32_t height, int32_t level,
                      uint8_t* decoded) {
  const ImageEncoder* encoder = g_encoders.FindId(encoder_id);
  return encoder && encoder->level_look && rgb && decoded && width > 0 && height > 0 &&
         encoder->level_look(rgb, width, height, level, decoded);
}

namespace {

int32_t SaveImage(ImageId id, const char* path, uint32_t encoder_id, int32_t flags, int32_t depth, bool give_up) {
  if (!path || !*path) return 0;
  Image* image = ImageExists(id);
  if (!image) return 0;
  if (depth == -1) depth = image->file_depth;
  const uint32_t buffer_flags =
      give_up && PictureBytes(image->width, image->height) >= kGiveUpRowsBytes ? kEncodeRowsGivenUp : 0;
  return WriteImageWithEncoder(path, ImagePixels(image), encoder_id, image->width, image->height, image->width * 4, 32,
                               buffer_flags, flags, depth);
}

}  // namespace

int32_t SaveImageFile(ImageId id, const char* path, uint32_t encoder_id, int32_t flags, int32_t depth) {
  return SaveImage(id, path, encoder_id, flags, depth, false);
}

int32_t SaveImageFileGivingUpRows(ImageId id, const char* path, uint32_t encoder_id, int32_t flags, int32_t depth) {
  return SaveImage(id, path, encoder_id, flags, depth, true);
}

}  // namespace pixolind
