// Jpeg encoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterJpegEncoder() { return 0; }

}  // namespace pixolind
