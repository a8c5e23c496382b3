// SPDX-License-Identifier: GPL-3.0-or-later
// Reduction of 24- or 32-bit rows to a palette of 2, 4, 16 or 256 colours.
#pragma once

#include <cstdint>

namespace pixolind {

inline constexpr int32_t kQuantizeDither = 0x100;
// 32-bit rows are taken composited over white and opaque (FlattenPixelsOverWhite): the
// quantiser then works as on the 24-bit rows CompositeOverWhite makes of them. Opaque rows are
// read where they are, as without the flag.
inline constexpr int32_t kQuantizeOverWhite = 0x200;

struct PaletteQuantizer;

// The quantiser with its palette filled, or nullptr.
PaletteQuantizer* CreatePaletteQuantizer(const uint8_t* pixels, int32_t width, int32_t height, int32_t source_depth,
                                         int32_t pitch, int32_t depth, int32_t flags);
// Packed palette indices of row y; valid until the next call.
const uint8_t* QuantizeRow(PaletteQuantizer* quantizer, int32_t y);
// 256 entries of R, G, B, A; entries 0 .. 2^depth - 1 are meaningful.
const uint8_t* QuantizerPalette(const PaletteQuantizer* quantizer);
void DestroyPaletteQuantizer(PaletteQuantizer* quantizer);

}  // namespace pixolind
