// Resize (not yet written).
#include "image/scale_image.h"

namespace pixolind {

int32_t ScaleImage(ImageId, int32_t, int32_t, int32_t) { return 0; }

}  // namespace pixolind
