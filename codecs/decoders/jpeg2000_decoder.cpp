// Jpeg2000 decoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterJpeg2000Decoder() { return 0; }

}  // namespace pixolind
