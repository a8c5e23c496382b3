// SPDX-License-Identifier: GPL-3.0-or-later
// The few HEIF boxes the decoder reads itself before libheif sees a file: the canvases of
// derived images (grids and overlays), whose size lies in the item's data, not in a property,
// and the Exif and XMP items carried into the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pixolind {

struct HeifCanvas {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The largest canvas (by pixels) that a grid or overlay item of the file declares; {0, 0}
// when the file has none. False when such an item's descriptor cannot be read within the file.
bool LargestDerivedCanvas(const uint8_t* data, size_t length, HeifCanvas* canvas);

// The file's first Exif item (from its TIFF header on) and first XMP item ("mime" item of
// content type application/rdf+xml); an item that is larger than `limit` or does not lie
// inside the file is left empty.
void HeifMetadataItems(const uint8_t* data, size_t length, size_t limit, std::string* exif, std::string* xmp);

}  // namespace pixolind
