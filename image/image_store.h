// SPDX-License-Identifier: GPL-3.0-or-later
// Image store: every picture in memory as a 32-bit RGBA buffer (straight alpha, rows
// top-down, pitch 4 x width), addressed by a numbered id or a dynamic handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixolind {

// Owns one pixel buffer (the stand-in for the platform bitmap object).
struct PixelBitmap {
  uint8_t* pixels = nullptr;
  size_t bytes = 0;
};

// Stand-in for the platform display object: non-null for every live image.
struct DisplayObject {
  PixelBitmap* bitmap = nullptr;
  int32_t width = 0;
  int32_t height = 0;
};

struct ImageFrame {
  DisplayObject* display = nullptr;
  PixelBitmap* bitmap = nullptr;
  int32_t delay = 0;  // milliseconds
};

struct Image {
  DisplayObject* display = nullptr;
  PixelBitmap* bitmap = nullptr;
  int16_t width = 0;
  int16_t height = 0;
  int16_t depth = 0;
  int16_t file_depth = 0;
  uint32_t format_id = 0;
  int32_t frame_count = 0;
  std::vector<ImageFrame>* frames = nullptr;
  int32_t current_frame = 0;
  // Dynamic list links (store-internal).
  Image* prev = nullptr;
  Image* next = nullptr;
};

// An id (-1 or a numbered slot) or a dynamic handle (the record's address).
using ImageId = intptr_t;
inline constexpr ImageId kNewDynamicImage = -1;
inline constexpr int32_t kMaxImageSide = 32767;

inline uint8_t* ImagePixels(const Image* image) { return image && image->bitmap ? image->bitmap->pixels : nullptr; }

bool InitImageStore();
// Fill mode 0: as allocated (zero-filled); 1: opaque colour R = colour & 0xFF,
// G = (colour >> 8) & 0xFF, B = (colour >> 16) & 0xFF; other: all bytes 0.
Image* AllocateImage(ImageId id, int32_t width, int32_t height, int32_t fill_mode, uint32_t colour);
void ReleaseImage(ImageId id);  // -1 releases all
void ReleaseAllImages();
Image* ImageExists(ImageId id);
int32_t GetImageWidth(ImageId id);
int32_t GetImageHeight(ImageId id);
int32_t GetImageDepth(ImageId id, int32_t query = 0);  // query -2: file depth
DisplayObject* GetImageDisplayObject(ImageId id);
ImageId ImageHandle(const Image* image);  // the handle of a dynamic image
size_t ImageSlotCount();

// Bitmap and display pairs for frames and resizes (no record involved). The pair is
// zero-filled; nullptr on failure or for a side outside 1..32767.
bool CreateBitmapPair(int32_t width, int32_t height, DisplayObject** display, PixelBitmap** bitmap);
void DestroyBitmapPair(DisplayObject* display, PixelBitmap* bitmap);
// Frees a dynamic record whose bitmap pair has been moved elsewhere (the resize).
void FreeImageRecordOnly(Image* image);

}  // namespace pixolind
