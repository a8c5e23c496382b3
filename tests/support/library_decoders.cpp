// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/library_decoders.h"

#include <avif/avif.h>
#include <webp/decode.h>

#include "support/jpeg_error_jump.h"
#include "support/test_support.h"

namespace pixolind::test {

namespace {

// No destructors in this frame (longjmp); `out` lives in the caller's.
bool DecompressJpeg(const std::vector<uint8_t>& bytes, DecodedRgb* out) {
  jpeg_decompress_struct info{};
  JpegErrorJump error{};
  info.err = UseJpegErrorJump(&error);
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // jpeg_read_header sets a default output colour space, so this must come after it, and before
  // jpeg_start_decompress, which fixes the output size and format.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &out->rgb[static_cast<size_t>(info.output_scanline) * out->width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

DecodedRgb DecodeJpegWithLibjpeg(const std::string& path) {
  DecodedRgb decoded;
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  // An error part way through the scanlines leaves width, height and rgb already filled in, so
  // only ok tells whether the decode succeeded.
  if (!bytes.empty()) decoded.ok = DecompressJpeg(bytes, &decoded);
  return decoded;
}

DecodedRgb DecodeWebpWithLibwebp(const std::string& path) {
  DecodedRgb decoded;
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  // Returns null on failure. The buffer belongs to libwebp, so the pixels are copied out and it
  // goes back through WebPFree.
  uint8_t* rgb = WebPDecodeRGB(bytes.data(), bytes.size(), &decoded.width, &decoded.height);
  if (!rgb) return decoded;
  decoded.rgb.assign(rgb, rgb + static_cast<size_t>(decoded.width) * decoded.height * 3);
  WebPFree(rgb);
  decoded.ok = true;
  return decoded;
}

DecodedRgb DecodeAvifWithLibavif(const std::string& path, bool* avif_yuv444) {
  DecodedRgb decoded;
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  avifDecoder* decoder = avifDecoderCreate();
  avifImage* image = avifImageCreateEmpty();
  if (decoder && image && avifDecoderReadMemory(decoder, image, bytes.data(), bytes.size()) == AVIF_RESULT_OK) {
    decoded.width = static_cast<int>(image->width);
    decoded.height = static_cast<int>(image->height);
    decoded.rgb.resize(static_cast<size_t>(decoded.width) * decoded.height * 3);
    avifRGBImage rgb;
    // The defaults take the size from the image but choose RGBA at the image's own depth, so the
    // fields below must be set afterwards. Depth 8 makes a 10-bit file come out as one byte a
    // sample, matching the three-byte rows. The pixels are written straight into decoded.rgb, so
    // there is no libavif pixel buffer to free.
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGB;
    rgb.depth = 8;
    rgb.pixels = decoded.rgb.data();
    rgb.rowBytes = static_cast<uint32_t>(decoded.width) * 3;
    decoded.ok = avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK;
    // Written only once the file has been read; after a failed read the caller's value is left as
    // it was.
    if (avif_yuv444) *avif_yuv444 = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV444;
  }
  if (image) avifImageDestroy(image);
  if (decoder) avifDecoderDestroy(decoder);
  return decoded;
}

}  // namespace pixolind::test
