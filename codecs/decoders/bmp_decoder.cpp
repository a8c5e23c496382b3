// Bmp decoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterBmpDecoder() { return RegisterBmpEncoder(); }

}  // namespace pixolind
