// Jpeg2000 encoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterJpeg2000Encoder() { return 0; }

}  // namespace pixolind
