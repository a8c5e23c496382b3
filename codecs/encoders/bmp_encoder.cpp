// SPDX-License-Identifier: GPL-3.0-or-later
// BMP encoder: uncompressed bottom-up rows, 24-bit BGR with a BITMAPINFOHEADER, or 32-bit
// BGRA with a BITMAPV4HEADER whose bit fields include the alpha mask.
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#include "codecs/codecs.h"
#include "codecs/encoders/output_file.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// Encodes a picture as a BMP file and offers that to the program as an image encoder. Both
// functions in the encoder table end in EncodeBmp, which checks the size, builds the header in
// memory, then converts and writes one row at a time through a single buffer. Refusals before the
// file is opened leave the path untouched; later failures travel in `ok` to CloseOutputFile, which
// decides whether the file is removed.
constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kV4HeaderBytes = 108;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kSrgbColourSpace = 0x73524742;  // 'sRGB'
constexpr int32_t kPixelsPerMetre = 2835;          // 72 dpi

void Put16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

// Low byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
void Put32(uint8_t* out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out + 2, value >> 16);
}

int32_t EncodeBmp(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                  uint32_t buffer_flags, bool has_alpha) {
  if (width < 1 || height < 1) return 0;
  const uint32_t channels = has_alpha ? 4 : 3;
  const uint32_t header_bytes = kFileHeaderBytes + (has_alpha ? kV4HeaderBytes : kInfoHeaderBytes);
  // Each row is padded to a multiple of four bytes: 5 pixels of 3 bytes give (15 + 3) & ~3 = 16.
  // In 64 bits even the largest 32-bit width and height cannot overflow the product, so the limit
  // check below sees the true size.
  const uint64_t row_bytes = (uint64_t{channels} * static_cast<uint64_t>(width) + 3) & ~uint64_t{3};
  const uint64_t image_bytes = row_bytes * static_cast<uint64_t>(height);
  if (image_bytes + header_bytes > UINT32_MAX) return 0;  // the file size field has 32 bits

  // Sized for the larger header; only the first header_bytes, 54 or 122, are written. Fields not
  // set below rely on the zero fill.
  uint8_t header[kFileHeaderBytes + kV4HeaderBytes] = {};
  header[0] = 'B';
  header[1] = 'M';
  Put32(header + 2, static_cast<uint32_t>(image_bytes + header_bytes));
  Put32(header + 10, header_bytes);
  uint8_t* info = header + kFileHeaderBytes;
  Put32(info, has_alpha ? kV4HeaderBytes : kInfoHeaderBytes);
  Put32(info + 4, static_cast<uint32_t>(width));
  Put32(info + 8, static_cast<uint32_t>(height));  // positive: bottom-up rows
  Put16(info + 12, 1);
  Put16(info + 14, 8 * channels);
  Put32(info + 16, has_alpha ? kBiBitfields : kBiRgb);
  Put32(info + 20, static_cast<uint32_t>(image_bytes));
  Put32(info + 24, kPixelsPerMetre);
  Put32(info + 28, kPixelsPerMetre);
  if (has_alpha) {
    // The masks apply to a pixel read as a little-endian 32-bit number, so bytes B, G, R, A make
    // 0xAARRGGBB.
    Put32(info + 40, 0x00FF0000);  // red, green, blue and alpha masks
    Put32(info + 44, 0x0000FF00);
    Put32(info + 48, 0x000000FF);
    Put32(info + 52, 0xFF000000);
    Put32(info + 56, kSrgbColourSpace);
  }

  OutputFile output = OpenOutputFile(path);
  if (!output.file) return 0;
  bool ok = std::fwrite(header, 1, header_bytes, output.file) == header_bytes;
  const auto row_size = static_cast<size_t>(row_bytes);
  // The zero fill keeps the padding bytes at 0, since the loop writes only pixel bytes. A failed
  // allocation gives null instead of throwing, so the file is still closed.
  const std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[row_size]());
  ok = ok && row;
  const bool buffer_bottom_up = buffer_flags == kEncodeBottomUp;
  for (int32_t k = 0; ok && k < height; ++k) {
    // The file's first row is the picture's bottom row.
    const int32_t source_row = buffer_bottom_up ? k : height - 1 - k;
    const uint8_t* src = pixels + static_cast<ptrdiff_t>(source_row) * pitch;
    uint8_t* dst = row.get();
    for (int32_t x = 0; x < width; ++x, src += channels, dst += channels) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      if (has_alpha) dst[3] = src[3];
    }
    ok = std::fwrite(row.get(), 1, row_size, output.file) == row_size;
  }
  return CloseOutputFile(&output, path, ok) ? 1 : 0;
}

int32_t EncodeBmpRgb(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                     uint32_t buffer_flags, int32_t, int32_t) {
  return EncodeBmp(path, pixels, width, height, pitch, buffer_flags, false);
}

int32_t EncodeBmpRgba(const char* path, const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch,
                      uint32_t buffer_flags, int32_t, int32_t) {
  return EncodeBmp(path, pixels, width, height, pitch, buffer_flags, true);
}

const ImageEncoder kBmpEncoder{kFormatBmp, EncodeBmpRgb, EncodeBmpRgba};
std::atomic<bool> g_registered{false};

}  // namespace

// Called from the BMP decoder's registration; a second call registers nothing.
int RegisterBmpEncoder() {
  // The atomic exchange lets just one of several concurrent callers register.
  if (!g_registered.exchange(true)) return RegisterImageEncoder(&kBmpEncoder);
  return 1;
}

}  // namespace pixolind
