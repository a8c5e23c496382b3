// Decoder plug-ins, content detection and loading into the image store.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/image_store.h"

namespace pixolind {

struct ImageLoadContext;

struct ImageDecoder {
  // Non-zero when the open file is in the decoder's format; fills width, height, row depth,
  // file depth (and frame count for multi-frame files).
  int32_t (*check)(ImageLoadContext* context);
  // Writes one frame: rows of 3 (row depth 24) or 4 (row depth 32) bytes a pixel.
  int32_t (*decode)(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags);
  void (*cleanup)(ImageLoadContext* context);
  uint32_t id;
};

inline constexpr uint32_t kDecodeBottomUp = 2;
inline constexpr int kDecoderCapacity = 30;

struct ImageLoadContext {
  const ImageDecoder* decoder;
  const char* file_name;
  FILE* file;
  int32_t width;
  int32_t height;
  int32_t row_depth;
  void* slots[8];  // the decoder's own state from check to cleanup
  int32_t file_depth;
  int32_t frame_count;
  int32_t frame_delay;
};

bool InitImageCodecs();
int32_t RegisterImageDecoder(const ImageDecoder* decoder);  // the new count; capacity guarded
int32_t ImageDecoderCount();
ImageLoadContext* CurrentImageLoadContext();  // this thread's context

uint32_t DetectImageFormat(const char* path);
// Result: the dynamic handle (id -1) or the display object's address (numbered id); 0 on failure.
intptr_t LoadImageFile(ImageId id, const char* path, uint32_t load_flags = 0);
void DecodeFrame(uint8_t* buffer, int32_t width, int32_t height, int32_t row_depth);
void FinishImageLoad();

// Largest picture a load may allocate, in pixels (0 = only the 32767-pixel side limit).
// The fuzz targets set it so that a tiny file cannot ask for gigabytes.
void SetImagePixelLimit(uint64_t max_pixels);
// True when a picture of this size may be allocated (sides 1..32767, within the pixel limit).
bool ImageSizeAllowed(int64_t width, int64_t height);

}  // namespace pixolind
