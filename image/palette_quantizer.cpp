// Palette quantiser (not yet written).
#include "image/palette_quantizer.h"

namespace pixolind {

PaletteQuantizer* CreatePaletteQuantizer(const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return nullptr;
}
const uint8_t* QuantizeRow(PaletteQuantizer*, int32_t) { return nullptr; }
const uint8_t* QuantizerPalette(const PaletteQuantizer*) { return nullptr; }
void DestroyPaletteQuantizer(PaletteQuantizer*) {}

}  // namespace pixolind
