// The few HEIF boxes the decoder reads itself before libheif sees a file: the canvases of
// derived images (grids and overlays), whose size lies in the item's data, not in a property.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixolind {

struct HeifCanvas {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The largest canvas (by pixels) that a grid or overlay item of the file declares; {0, 0}
// when the file has none. False when such an item's descriptor cannot be read within the file.
bool LargestDerivedCanvas(const uint8_t* data, size_t length, HeifCanvas* canvas);

}  // namespace pixolind
