// SPDX-License-Identifier: GPL-3.0-or-later
// Decoder plug-ins, content detection and loading into the image store.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "image/image_store.h"
#include "image/memory_budget.h"

namespace pixolind {

struct ImageLoadContext;
class RowFollower;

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
  SourceColour colour;  // applied by LoadImageFile after decoding: every frame arrives as sRGB
  // Set by LoadImageFile during a decode call when a thread follows the rows, for a decoder
  // whose check set `reports_rows`: the decoder reports the count of finished rows (written
  // top-down in order) with ReportFinishedRows. Rows it never reports are taken after the call.
  std::atomic<int32_t>* rows_done;
  uint64_t file_length;         // bytes in the file
  uint64_t memory_budget;       // what this load may hold at its peak (image/memory_budget.h)
  uint64_t working_bytes;       // what the decoder holds at its peak beside the store's pictures
  uint64_t estimated_peak;      // the last estimate judged against the budget
  uint64_t reserved_bytes;      // this load's share of the budget while it runs
  bool ignore_checksums;        // decoders skip checksum checks (fuzzing)
  bool rgba_rows;               // set by check: the decoder honours kDecodeRgbaRows
  bool reports_rows;            // set by check: the decoder reports finished rows to rows_done
  const RowFollower* follower;  // the load's row follower: what it allocates counts in the budget
};

// Publishes `rows` finished rows to the thread that follows them and wakes it.
inline void ReportFinishedRows(std::atomic<int32_t>* rows_done, int32_t rows) {
  rows_done->store(rows, std::memory_order_release);
  rows_done->notify_all();
}

bool InitImageCodecs();
int32_t RegisterImageDecoder(const ImageDecoder* decoder);  // the new count; capacity guarded
int32_t ImageDecoderCount();
ImageLoadContext* CurrentImageLoadContext();  // this thread's context

uint32_t DetectImageFormat(const char* path);
// Takes a picture's rows on a thread of its own while they are decoded. The loader offers it a
// single-frame picture whose rows need no conversion after the decoder, from a decoder that
// reports finished rows, once the buffer exists; `rows_final` then rises as rows become final
// (each rise notified, so the follower can wait on it), to `height` when the load is done.
class RowFollower {
 public:
  virtual ~RowFollower() = default;
  // True when the follower takes the rows of this picture.
  virtual bool Begin(uint8_t* pixels, int32_t width, int32_t height) = 0;
  // What the follower (or its owner, after the load) allocates beside a picture of this size,
  // counted in the load's memory budget.
  virtual uint64_t BytesBeside(int32_t /*width*/, int32_t /*height*/) const { return 0; }
  std::atomic<int32_t> rows_final{0};
  // The load's share of the memory budget, kept after a load that succeeded for as long as the
  // follower lives: its owner still works on the picture.
  KeptLoadMemory kept_memory;
};

// Result: the dynamic handle (id -1) or the display object's address (numbered id); 0 on failure.
intptr_t LoadImageFile(ImageId id, const char* path, uint32_t load_flags = 0, RowFollower* follower = nullptr);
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
