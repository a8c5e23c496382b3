// Png decoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterPngDecoder() { return 0; }

}  // namespace pixolind
