// Bmp encoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterBmpEncoder() { return 0; }

}  // namespace pixolind
