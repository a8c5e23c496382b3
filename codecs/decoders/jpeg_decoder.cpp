// Jpeg decoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterJpegDecoder() { return 0; }

}  // namespace pixolind
