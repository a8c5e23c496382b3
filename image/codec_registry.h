// SPDX-License-Identifier: GPL-3.0-or-later
// Decoder plug-ins, content detection and loading into the image store.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "image/image_store.h"
#include "image/memory_budget.h"
#include "image/row_source.h"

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
  // May be null. After a check that set `streams`, instead of decode: fills `source` with the
  // file's rows one after another; false when it cannot (the load then decodes the picture).
  bool (*open_rows)(ImageLoadContext* context, RowSource* source) = nullptr;
};

inline constexpr uint32_t kDecodeBottomUp = 2;
// Asks a decoder whose check set `rgba_rows` for 4-byte rows (alpha 255) where its row depth
// says 24.
inline constexpr uint32_t kDecodeRgbaRows = 4;
inline constexpr int kDecoderCapacity = 30;

// How a decoder's rows are to be read before they are shown as sRGB.
enum class SampleLayout : int32_t {
  kRgb = 0,       // R, G, B (and A) as decoded; shown as they are unless a profile says otherwise
  kGrey,          // R = G = B from a greyscale source (a grey or an RGB profile applies)
  kCmyk,          // C, M, Y, K in the four bytes, 0 = no ink; no alpha
  kCmykInverted,  // C, M, Y, K stored inverted (Adobe), 255 = no ink; no alpha
  kLab,           // L*, a*, b* (and A), scaled as the Lab encoding says
};

// CIELab samples: value = (byte / 255 - offset) x range, for L*, a* and b*; the illuminant's
// chromaticity (D50 is the profile connection space's own white).
struct LabEncoding {
  double range[3] = {100.0, 255.0, 255.0};
  double offset[3] = {0.0, 128.0 / 255.0, 128.0 / 255.0};
  double white_x = 0.3457;
  double white_y = 0.3585;
};

// The source's colour description, filled by a decoder's check. The profile bytes belong to
// the decoder and stay valid until its cleanup.
struct SourceColour {
  SampleLayout layout = SampleLayout::kRgb;
  const uint8_t* icc_profile = nullptr;
  uint32_t icc_length = 0;
  LabEncoding lab;
};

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
  SourceColour colour;           // applied by the core after decoding: every frame arrives as sRGB
  uint64_t file_length;          // bytes in the file
  uint64_t memory_budget;        // what this load may hold at its peak (image/memory_budget.h)
  uint64_t working_bytes;        // what the decoder holds at its peak beside the store's pictures
  uint64_t estimated_peak;       // the last estimate judged against the budget
  uint64_t reserved_bytes;       // this load's share of the budget while it runs
  bool ignore_checksums;         // decoders skip checksum checks (fuzzing)
  bool rgba_rows;                // set by check: the decoder honours kDecodeRgbaRows
  bool streams;                  // set by check before it judges the budget: open_rows can give
                                 // this file's rows
  const LoadConsumer* consumer;  // what the load's owner holds beside it (memory budget)
};

bool InitImageCodecs();
int32_t RegisterImageDecoder(const ImageDecoder* decoder);  // the new count; capacity guarded
int32_t ImageDecoderCount();
ImageLoadContext* CurrentImageLoadContext();  // this thread's context

uint32_t DetectImageFormat(const char* path);
// Result: the dynamic handle (id -1) or the display object's address (numbered id); 0 on failure.
intptr_t LoadImageFile(ImageId id, const char* path, uint32_t load_flags = 0);
// LoadImageFile in two steps, for a load whose owner may take the rows itself: BeginImageLoad
// opens the file and runs the checks (the budget judged with `consumer`'s figure); the decoder's
// id, or 0 when no decoder takes the file. LoadBegunImage then decodes every frame into the store
// and finishes the load, moving its memory reservation into `kept` when given.
uint32_t BeginImageLoad(const char* path, const LoadConsumer* consumer);
intptr_t LoadBegunImage(ImageId id, KeptLoadMemory* kept);
void DecodeFrame(uint8_t* buffer, int32_t width, int32_t height, int32_t row_depth);
void FinishImageLoad();

// Largest picture a load may allocate, in pixels (0 = only the 32767-pixel side limit).
// The fuzz targets set it so that a tiny file cannot ask for gigabytes.
void SetImagePixelLimit(uint64_t max_pixels);
// Decoders skip the checks of stored checksums (PNG's CRCs), so that a fuzzer's mutations reach
// what lies behind them. For fuzz targets only.
void SetLoadChecksumsIgnored(bool ignored);
// True when a picture of this size may be allocated (sides 1..32767, within the pixel limit).
bool ImageSizeAllowed(int64_t width, int64_t height);

}  // namespace pixolind
