// Png encoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterPngEncoder() { return 0; }

}  // namespace pixolind
