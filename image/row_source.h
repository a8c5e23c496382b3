// SPDX-License-Identifier: GPL-3.0-or-later
// The rows of a picture as a decoder delivers them, one after another, so that a shrink can
// take them without the whole picture ever being held (image/resized_load.cpp).
#pragma once

#include <cstdint>

namespace pixolind {

struct ImageLoadContext;

// Rows of `width` pixels of 4 bytes (RGBA, or the samples the load's colour layout names),
// top-down as stored in the file. `orientation` (1..8, EXIF numbering) places them in the
// upright picture whose sides the decoder's check gave: stored row y and pixel x land where
// PlaceRow (image/orientation.h) puts them.
struct RowSource {
  int32_t width = 0;
  int32_t height = 0;
  int32_t orientation = 1;
  // Writes the next `count` stored rows to rows[0 .. count - 1]. Rows the decoder cannot give
  // (damaged or missing data) are filled as its whole-picture decode leaves them, so the
  // picture is the same either way; false once the data has failed.
  bool (*read)(ImageLoadContext* context, uint8_t* const* rows, int32_t count) = nullptr;
  // When set, `read` may leave rows half done (a decoder's cheap part on its thread, the rest
  // beside it): finish makes rows[0 .. count - 1], stored rows first_row on, what `read` would
  // have written. It runs once for each band of rows read together, bands in stored order, on
  // whichever thread runs the band's stages, never on two bands at once.
  void (*finish)(ImageLoadContext* context, int32_t first_row, uint8_t* const* rows, int32_t count) = nullptr;
};

}  // namespace pixolind
