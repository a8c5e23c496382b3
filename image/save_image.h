// SPDX-License-Identifier: GPL-3.0-or-later
// Save dispatch: encoder plug-ins and the conversion of RGBA rows into 24-bit rows over white.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/format_ids.h"
#include "image/image_store.h"

namespace pixolind {

using EncodeEntry = int32_t (*)(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                                uint32_t buffer_flags, int32_t flags, int32_t depth);

// Encodes 24-bit top-down rows at a setting finer than the quality rate, for an output of a
// given byte size: the library's own quality 0..100 (JPEG rounds it to a whole number), for AVIF
// 63 - the quantiser (a whole step), for JPEG 2000 the compression ratio (0 or below: lossless). A draft is a faster
// encode whose size is close to the full one's (usually a little larger), for trials; encoders may ignore it.
using TunedEncodeEntry = int32_t (*)(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t pitch,
                                     double setting, bool draft);

// Encodes packed top-down RGB rows of a small picture as the encoder's file at quality level
// `level` would be and decodes the result into `decoded` (packed, the same size): how the level
// looks in this format. Other formats' levels are matched to it (image/quality_search.h).
using LevelLookEntry = bool (*)(const uint8_t* rgb, int32_t width, int32_t height, int32_t level, uint8_t* decoded);

struct ImageEncoder {
  uint32_t id;
  EncodeEntry encode24;
  EncodeEntry encode32;                     // may be null
  TunedEncodeEntry encode_tuned = nullptr;  // may be null
  LevelLookEntry level_look = nullptr;      // may be null
  // May be null. Takes RGBA rows (pitch at least 4 x width) in place of encode24 and writes the
  // file encode24 writes from the rows CompositeOverWhite makes of them, compositing the rows it
  // reads a few at a time: no 24-bit copy of the whole picture is made.
  EncodeEntry encode_over_white = nullptr;
  // May be null. Called before the picture to be saved is loaded, and returns at once: what the
  // encoder sets up on a thread of its own then overlaps the load.
  void (*prepare)() = nullptr;
};

inline constexpr uint32_t kEncodeBottomUp = 2;
// The caller gives its RGBA rows up: it reads them no more, so an encoder may give back the
// memory of rows it has finished with (FinishedRows) while it goes on. Only encode_over_white
// sees this flag; the other entries get the flags without it.
inline constexpr uint32_t kEncodeRowsGivenUp = 4;
inline constexpr int kEncoderCapacity = 32;

int32_t RegisterImageEncoder(const ImageEncoder* encoder);  // the new count; capacity guarded
int32_t ImageEncoderCount();
void ResetImageEncoders();  // start-up only

// Shorter forms: depth -1 (the image's file depth), flags 7, the BMP encoder.
int32_t SaveImageFile(ImageId id, const char* path, uint32_t encoder_id = kFormatBmp, int32_t flags = 7,
                      int32_t depth = -1);
// As SaveImageFile, for a caller that releases the image right after: the rows of a large
// picture are given up to the encoder (kEncodeRowsGivenUp), so the pixels are undefined after it.
int32_t SaveImageFileGivingUpRows(ImageId id, const char* path, uint32_t encoder_id, int32_t flags, int32_t depth);
// Saves rows of `source_depth` 24 or 32 with encoder `encoder_id` at output `depth`; 32-bit rows
// go to encode32 for depth 32, else to encode_over_white, else composited into a 24-bit copy
// for encode24.
int32_t WriteImageWithEncoder(const char* path, const uint8_t* pixels, uint32_t encoder_id, int32_t width,
                              int32_t height, int32_t pitch, int32_t source_depth, uint32_t buffer_flags, int32_t flags,
                              int32_t depth);

// Gives back the memory of the rows an encoder has read, as it goes, when the caller gave them
// up (kEncodeRowsGivenUp in `buffer_flags`); does nothing otherwise. Rows are read in the
// encoder's order: from the first row in memory, or from the last with kEncodeBottomUp.
class FinishedRows {
 public:
  // `row_bytes`: the bytes of a row the encoder reads (the last row may end there).
  FinishedRows(const uint8_t* pixels, int32_t row_bytes, int32_t height, int32_t pitch, uint32_t buffer_flags);
  // The first `rows` rows in reading order are read and will not be read again.
  void Finished(int32_t rows);

 private:
  uint8_t* pixels_ = nullptr;  // null: nothing is given back
  int32_t height_ = 0;
  size_t pitch_ = 0;
  size_t end_ = 0;  // the end of the last row
  bool bottom_up_ = false;
  size_t released_ = 0;  // bytes given back, counted from where the reading starts
};

// Lets encoder `encoder_id` set itself up while a picture for it is loaded (its prepare entry).
void PrepareImageEncoder(uint32_t encoder_id);

// The tuned entry of encoder `encoder_id` on 24-bit rows; 0 when it has none or fails.
int32_t WriteTunedImage(const char* path, const uint8_t* rgb, uint32_t encoder_id, int32_t width, int32_t height,
                        int32_t pitch, double setting, bool draft = false);
// True when encoder `encoder_id` has a tuned entry.
bool EncoderHasTunedEntry(uint32_t encoder_id);
// The level look of encoder `encoder_id`; false when it has none or it fails.
bool EncoderLevelLook(uint32_t encoder_id, const uint8_t* rgb, int32_t width, int32_t height, int32_t level,
                      uint8_t* decoded);

// Pitch of a 24-bit row: 3 x width rounded up to a multiple of 4.
inline int64_t Rgb24Pitch(int64_t width) { return (3 * width + 3) & ~int64_t{3}; }

// Composites RGBA rows over white into 24-bit rows (out = (c*a + (255-a)*255) / 255).
void CompositeOverWhite(const uint8_t* rgba, int32_t width, int32_t height, int32_t pitch, uint8_t* rgb,
                        int32_t rgb_pitch);

// When any pixel of the image's current frame has alpha below 255, composites every pixel over
// white in place by the same rule and makes it opaque; an opaque image is left untouched. Done
// before a resize, it keeps the colour of transparent pixels (often black) out of the
// filtered edges. 1 when the image exists.
int32_t FlattenImageOverWhite(ImageId id);

// The same rule on `count` RGBA pixels: those below alpha 255 are composited over white and
// made opaque. Any split of a picture into runs gives the same bytes as the whole.
void FlattenPixelsOverWhite(uint8_t* pixels, size_t count);

}  // namespace pixolind
