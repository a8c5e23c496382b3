// Gif decoder (not yet written).
#include "codecs/codecs.h"

namespace pixolind {

int RegisterGifDecoder() { return 0; }

}  // namespace pixolind
