// SPDX-License-Identifier: GPL-3.0-or-later
// Palette quantiser: a fixed black-and-white palette with a luminance threshold for depth
// 1, a trained colour network for depths 2, 4 and 8, rows mapped to packed indices with
// optional error diffusion. Without diffusion the rows are independent, so they are mapped
// ahead in large bands over all cores.
#include "image/palette_quantizer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "image/colour_network.h"
#include "image/pixel_memory.h"
#include "image/save_image.h"

namespace pixolind {

// Turns 24- or 32-bit pixels into rows of packed palette indices. CreatePaletteQuantizer
// normalises the source to tight RGBA, copying only when it must, and settles the palette before
// any row is asked for. QuantizeRow then picks one of three mappers by depth and flags, writes one
// index a byte into the shared row buffer and packs it in place. With diffusion, the carried error
// and altered pixels pass from row to row, so rows must be asked for once each, from 0 upwards;
// otherwise they may come in any order.
struct PaletteQuantizer {
  // Points into `own_pixels` or at the caller's memory; in the second case that memory must
  // outlive the quantiser.
  const uint8_t* pixels = nullptr;  // RGBA, pitch 4 x width
  int32_t height = 0;
  int32_t width = 0;
  int32_t source_depth = 0;
  int32_t flags = 0;
  int32_t depth = 0;
  bool owns_pixels = false;
  std::vector<uint8_t> own_pixels;
  std::vector<uint8_t> row;  // width + 8 bytes
  ColourNetwork* network = nullptr;
  double gamma = 1.8;
  int32_t error[4] = {0, 0, 0, 0};  // carried diffusion error R, G, B, A
  uint8_t palette[256 * 4] = {};
  // Indices of rows band_begin ... band_end - 1, mapped ahead (no diffusion).
  std::vector<uint8_t> band;
  int32_t band_begin = 0;
  int32_t band_end = 0;
  SearchMemory memory;  // for rows mapped one at a time
};

namespace {

constexpr size_t kBandBytes = size_t{4} << 20;

// Valid only when `own_pixels` was filled, which CreatePaletteQuantizer ensures for
// kQuantizeDither.
uint8_t* MutableRow(PaletteQuantizer* q, int32_t y) {
  return q->own_pixels.data() + static_cast<size_t>(y) * 4 * static_cast<size_t>(q->width);
}

const uint8_t* PixelRow(const PaletteQuantizer* q, int32_t y) {
  return q->pixels + static_cast<size_t>(y) * 4 * static_cast<size_t>(q->width);
}

// Carried error has either sign, so a sum can leave 0..255, and a bare cast would wrap: 250 -
// (-10) = 260 would become 4.
uint8_t ClampAdjusted(int32_t v) { return static_cast<uint8_t>(v <= 0 ? 0 : (v >= 256 ? 255 : v)); }
uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v <= 0 ? 0 : (v >= 255 ? 255 : v)); }

// Alpha plays no part. Pure green gives about 182 and becomes 1 (white); pure red gives about 54
// and becomes 0 (black).
void LuminanceRow(const PaletteQuantizer* q, int32_t y, uint8_t* indices) {
  const uint8_t* p = PixelRow(q, y);
  for (int32_t x = 0; x < q->width; ++x, p += 4) {
    indices[x] = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2] > 160 ? 1 : 0;
  }
}

// Floyd-Steinberg-like diffusion into the next row (the same row for the last one), with
// the carried error damped until it is small.
void DitherRow(PaletteQuantizer* q, int32_t y, uint8_t* indices) {
  uint8_t* row = MutableRow(q, y);
  uint8_t* next = MutableRow(q, y + 1 < q->height ? y + 1 : y);
  int32_t* e = q->error;
  for (int32_t x = 0; x < q->width; ++x) {
    uint8_t* p = row + 4 * static_cast<size_t>(x);
    const uint8_t adjusted[4] = {ClampAdjusted(p[0] - e[0]), ClampAdjusted(p[1] - e[1]), ClampAdjusted(p[2] - e[2]),
                                 ClampAdjusted(p[3] - e[3])};
    // The left neighbour's index goes along with the search; 256, which no palette index can
    // reach, stands in at the start of a row.
    const int32_t index = SearchColourNetwork(*q->network, q->memory, adjusted, x > 0 ? indices[x - 1] : 256);
    indices[x] = static_cast<uint8_t>(index);
    const uint8_t* entry = q->palette + 4 * index;
    const int32_t top = std::max(entry[3], p[3]);
    // Weight of the colour error by the more opaque of entry and pixel: 255 gives 255, 128 gives
    // 255 - 63 = 192, and 0 gives 0, so colour differences between fully transparent pixels spread
    // nothing.
    const int32_t t = 255 - (255 - top) * (255 - top) / 255;
    const int32_t d[4] = {(entry[0] - p[0]) * t / 255, (entry[1] - p[1]) * t / 255, (entry[2] - p[2]) * t / 255,
                          entry[3] - p[3]};
    // Error is palette minus pixel, which is why it is subtracted wherever it is applied.
    for (int32_t c = 0; c < 4; ++c) e[c] += d[c];
    const int32_t limit = 2 * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3]);
    // Halves all four channels together until each lies within -10..10 and the sum of squares is
    // at most 200 and at most twice this pixel's own. An error of 40 in one channel, all from this
    // pixel, goes 40, 20, 10. An exact match makes the limit 0 and clears the error; division
    // truncates towards zero, so the loop ends.
    for (;;) {
      const int32_t squares[4] = {e[0] * e[0], e[1] * e[1], e[2] * e[2], e[3] * e[3]};
      const int32_t sum = squares[0] + squares[1] + squares[2] + squares[3];
      if (*std::max_element(squares, squares + 4) <= 100 && sum <= limit && sum < 201) break;
      for (int32_t c = 0; c < 4; ++c) e[c] /= 2;
    }
    uint8_t* below = next + 4 * static_cast<size_t>(x);
    for (int32_t c = 0; c < 4; ++c) {
      if (x > 0) below[c - 4] = Clamp255(below[c - 4] - 3 * e[c] / 16);
      if (x + 1 < q->width) below[c + 4] = Clamp255(below[c + 4] - e[c] / 16);
      below[c] = Clamp255(below[c] - 5 * e[c] / 16);
    }
  }
  // Runs once a row: inside the row the whole damped error moves to the next pixel, and 7/16 of
  // the last pixel's starts the next row.
  for (int32_t c = 0; c < 4; ++c) e[c] = 7 * e[c] / 16;
}

void MappedRow(PaletteQuantizer* q, int32_t y, uint8_t* indices) {
  const auto width = static_cast<size_t>(q->width);
  if (y < q->band_begin || y >= q->band_end) {
    // An index takes one byte, so a width of 1000 gives 4194 rows a band, cut to the picture's
    // height.
    const auto rows = static_cast<int32_t>(std::clamp<size_t>(kBandBytes / width, 1, static_cast<size_t>(q->height)));
    const int32_t end = std::min(q->height, y + rows);
    try {
      q->band.resize(static_cast<size_t>(end - y) * width);
    } catch (const std::bad_alloc&) {
      // An empty band is the sign of failure tested below; old contents must not pass for the new
      // rows.
      q->band.clear();
    }
    if (q->band.empty()) {  // no room for a band: one row at a time
      // The old band is gone, so its range must be emptied too, or a later call would copy from
      // it. The next row tries for a band again.
      q->band_begin = q->band_end = 0;
      const uint8_t* p = PixelRow(q, y);
      for (size_t x = 0; x < width; ++x) {
        indices[x] = static_cast<uint8_t>(SearchColourNetwork(*q->network, q->memory, p + 4 * x, 256));
      }
      return;
    }
    MapPixels(*q->network, PixelRow(q, y), q->band.data(), q->band.size(), width);
    q->band_begin = y;
    q->band_end = end;
  }
  std::memcpy(indices, q->band.data() + static_cast<size_t>(y - q->band_begin) * width, width);
}

bool Opaque(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch) {
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* p = pixels + static_cast<size_t>(y) * static_cast<size_t>(pitch);
    for (int32_t x = 0; x < width; ++x) {
      if (p[4 * static_cast<size_t>(x) + 3] != 255) return false;
    }
  }
  return true;
}

// Packs one index per byte into 8 / depth per byte, first pixel in the high bits.
void PackRow(uint8_t* row, int32_t width, int32_t depth) {
  if (depth == 8) return;
  const int32_t per_byte = 8 / depth;
  const int32_t bytes = (width + per_byte - 1) / per_byte;
  for (int32_t i = 0; i < bytes; ++i) {
    uint32_t packed = 0;
    for (int32_t k = 0; k < per_byte; ++k) {
      const int32_t x = i * per_byte + k;
      const uint32_t index = x < width ? row[x] : 0;
      packed |= index << (8 - depth * (k + 1));
    }
    row[i] = static_cast<uint8_t>(packed);
  }
}

}  // namespace

PaletteQuantizer* CreatePaletteQuantizer(const uint8_t* pixels, int32_t width, int32_t height, int32_t source_depth,
                                         int32_t pitch, int32_t depth, int32_t flags) {
  // The side limit also keeps 4 * width well inside int32_t in the pitch check.
  if (!pixels || width < 1 || height < 1 || width > 32767 || height > 32767) return nullptr;
  if (source_depth != 24 && source_depth != 32) return nullptr;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return nullptr;
  const size_t row_bytes = 4 * static_cast<size_t>(width);
  if (pitch < (source_depth == 24 ? 3 : 4) * width) return nullptr;
  size_t bytes = 0;
  if (!MultiplySizes(row_bytes, static_cast<size_t>(height), &bytes)) return nullptr;

  auto* q = new (std::nothrow) PaletteQuantizer;
  if (!q) return nullptr;
  try {
    // A copy for diffusion (it writes into the pixels), for 24-bit rows, for rows with gaps
    // between them and for rows to be composited over white.
    const bool flatten = source_depth == 32 && (flags & kQuantizeOverWhite) && !Opaque(pixels, width, height, pitch);
    if ((flags & kQuantizeDither) || source_depth == 24 || static_cast<size_t>(pitch) != row_bytes || flatten) {
      q->own_pixels.resize(bytes);
      q->owns_pixels = true;
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = pixels + static_cast<size_t>(y) * static_cast<size_t>(pitch);
        uint8_t* dst = q->own_pixels.data() + static_cast<size_t>(y) * row_bytes;
        if (source_depth == 32) {
          std::memcpy(dst, src, row_bytes);
          if (flatten) FlattenPixelsOverWhite(dst, static_cast<size_t>(width));
        } else {
          for (int32_t x = 0; x < width; ++x, src += 3, dst += 4) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 255;
          }
        }
      }
      q->pixels = q->own_pixels.data();
    } else {
      q->pixels = pixels;
    }
    q->row.assign(static_cast<size_t>(width) + 8, 0);
  } catch (const std::bad_alloc&) {
    delete q;
    return nullptr;
  }
  q->width = width;
  q->height = height;
  q->source_depth = source_depth;
  q->depth = depth;
  q->flags = flags;

  if (depth == 1) {
    // Entry order must match LuminanceRow, which gives 1 for bright pixels.
    const uint8_t black_white[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    std::memcpy(q->palette, black_white, sizeof(black_white));
    return q;
  }
  // Trained on the pixels after any flattening and before diffusion alters them, for 4, 16 or 256
  // colours.
  q->network = BuildColourNetwork(q->pixels, width, height, 1 << depth, q->palette);
  if (!q->network) {
    delete q;
    return nullptr;
  }
  return q;
}

const uint8_t* QuantizeRow(PaletteQuantizer* quantizer, int32_t y) {
  if (!quantizer || y < 0 || y >= quantizer->height) return nullptr;
  uint8_t* row = quantizer->row.data();
  // Depth 1 is tested first, so it uses the threshold even when diffusion was asked for; it has no
  // network to search.
  if (quantizer->depth == 1) {
    LuminanceRow(quantizer, y, row);
  } else if (quantizer->flags & kQuantizeDither) {
    DitherRow(quantizer, y, row);
  } else {
    MappedRow(quantizer, y, row);
  }
  PackRow(row, quantizer->width, quantizer->depth);
  return row;
}

const uint8_t* QuantizerPalette(const PaletteQuantizer* quantizer) { return quantizer ? quantizer->palette : nullptr; }

void DestroyPaletteQuantizer(PaletteQuantizer* quantizer) {
  if (!quantizer) return;
  DestroyColourNetwork(quantizer->network);
  delete quantizer;
}

}  // namespace pixolind
