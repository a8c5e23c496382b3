// JPEG encoder: baseline JFIF (ITU-T T.81) through the libjpeg API with the library's
// defaults (YCbCr, standard Huffman tables, sequential) at quality 10 x the clamped rate, or at
// any whole quality 1..100 for an output of a given byte size. Quantisation steps are capped at
// 255 at every quality: without the cap the lowest rates get 16-bit tables, which make the file
// extended sequential (SOF1) that some readers refuse.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

#include "codecs/codecs.h"
#include "codecs/encoders/output_file.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// The error manager with the jump buffer right behind it, so the error exit finds it.
struct JpegErrorJump {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

[[noreturn]] void JumpOnJpegError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorJump*>(info->err)->jump, 1);
}

void IgnoreJpegMessage(j_common_ptr) {}

int JpegPercentage(int32_t flags) { return 10 * (flags < 0 ? 0 : flags > 10 ? 10 : flags); }

// Holds no C++ object with a destructor: libjpeg's error exit longjmps into this frame.
bool CompressJpeg(FILE* file, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                  uint32_t buffer_flags, int percent) {
  jpeg_compress_struct info{};
  JpegErrorJump error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JumpOnJpegError;
  error.manager.output_message = IgnoreJpegMessage;
  error.manager.trace_level = -1;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, percent, TRUE);
  jpeg_start_compress(&info, TRUE);
  const bool bottom_up = buffer_flags == kEncodeBottomUp;
  for (int32_t i = 0; i < height; ++i) {
    const int32_t row = bottom_up ? height - 1 - i : i;
    JSAMPROW pointer = const_cast<JSAMPROW>(pixels + static_cast<ptrdiff_t>(row) * pitch);
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

int32_t EncodeJpeg(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                   uint32_t buffer_flags, int32_t flags, int32_t) {
  OutputFile output = OpenOutputFile(path);
  if (!output.file) return 0;
  const bool ok = CompressJpeg(output.file, pixels, width, height, pitch, buffer_flags, JpegPercentage(flags));
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

int32_t EncodeJpegTuned(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t pitch,
                        double setting, bool) {
  OutputFile output = OpenOutputFile(path);
  if (!output.file) return 0;
  const int percent = static_cast<int>(std::lround(std::clamp(setting, 1.0, 100.0)));
  const bool ok = CompressJpeg(output.file, rgb, width, height, pitch, 0, percent);
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

const ImageEncoder kJpegEncoder{kFormatJpeg, EncodeJpeg, nullptr, EncodeJpegTuned};
std::atomic<bool> g_registered{false};

}  // namespace

int RegisterJpegEncoder() {
  if (!g_registered.exchange(true)) RegisterImageEncoder(&kJpegEncoder);
  return 1;
}

}  // namespace pixolind
