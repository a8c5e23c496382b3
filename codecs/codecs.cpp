// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up registration of the codecs.
#include "codecs/codecs.h"

#include <mutex>

#include "image/codec_registry.h"
#include "image/image_store.h"

namespace pixolind {

void InitImageCore() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Detection asks decoders in registration order: BMP, GIF, JPEG 2000, JPEG, PNG, HEIF,
    // WebP, TIFF (the first five as the program always had them; the signatures do not overlap).
    InitImageCodecs();
    RegisterBmpDecoder();
    InitImageStore();
    RegisterGifDecoder();
    RegisterJpeg2000Decoder();
    RegisterJpeg2000Encoder();
    RegisterJpegDecoder();
    RegisterJpegEncoder();
    RegisterPngDecoder();
    RegisterPngEncoder();
    RegisterWebpEncoder();
    RegisterAvifEncoder();
    RegisterHeifDecoder();
    RegisterWebpDecoder();
    RegisterTiffDecoder();
  });
}

}  // namespace pixolind
