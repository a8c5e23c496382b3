// SPDX-License-Identifier: GPL-3.0-or-later
// The EXIF orientation rule (values 1..8) shared by the decoders that turn pictures upright
// while they write rows: which orientations swap the sides, and where each stored row lands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixolind {

inline bool OrientationSwapsSides(int orientation) { return orientation >= 5; }

// Where stored row y goes in the upright RGBA picture at `origin`: the destination of its
// pixel 0 and the step from one pixel to the next. width and height are the stored sides.
struct RowPlacement {
  uint8_t* start;
  ptrdiff_t step;
};

inline RowPlacement PlaceRow(int orientation, uint8_t* origin, ptrdiff_t pitch, ptrdiff_t width, ptrdiff_t height,
                             ptrdiff_t y) {
  switch (orientation) {
    case 2: return {origin + y * pitch + (width - 1) * 4, -4};                 // mirrored
    case 3: return {origin + (height - 1 - y) * pitch + (width - 1) * 4, -4};  // turned 180
    case 4: return {origin + (height - 1 - y) * pitch, 4};                     // flipped
    case 5: return {origin + y * 4, pitch};                                    // transposed
    case 6: return {origin + (height - 1 - y) * 4, pitch};                     // turned 90 clockwise
    case 7: return {origin + (width - 1) * pitch + (height - 1 - y) * 4, -pitch};
    case 8: return {origin + (width - 1) * pitch + y * 4, -pitch};  // turned 90 anticlockwise
    default: return {origin + y * pitch, 4};
  }
}

}  // namespace pixolind
