// SPDX-License-Identifier: GPL-3.0-or-later
// Outputs of at most a given number of bytes: the encoder's setting searched on the shrunk
// picture, and the picture made smaller in steps when even the lowest setting is too big.
#pragma once

#include <cstdint>
#include <string>

#include "image/image_store.h"

namespace pixolind {

struct ByteLimitedSave {
  bool saved = false;
  bool made_smaller = false;  // the picture was scaled down below its shrunk size to fit
  int32_t width = 0;          // of the picture written
  int32_t height = 0;
  bool limit_unreachable = false;  // not saved: even a tiny picture was too big
};

// Writes `image` (its pixels composited over white) into `path` with encoder `encoder`, in at
// most `max_bytes` bytes and as close to them as a few encodes find: JPEG, WebP and AVIF by
// their quality (the largest that fits), JPEG 2000 by the compression ratio its rate allocation
// meets, PNG by palette depth 8, else 4 (`depth` and `quality` as the plain save takes them).
// When no setting fits, copies of the picture are resized smaller (smooth resize) until one
// does; the image itself is not changed. Trials are written to `path` + ".try", removed before
// return.
ByteLimitedSave SaveWithinBytes(ImageId image, const std::string& path, uint32_t encoder, int32_t depth,
                                int32_t quality, int64_t max_bytes);

}  // namespace pixolind
