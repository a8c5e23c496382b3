// PNG decoder through libpng: every colour type and bit depth delivered as 8-bit RGB or RGBA
// rows (tRNS as alpha, 16-bit samples cut to their high byte, Adam7 de-interlaced by libpng).
// An ICC profile (iCCP) of at most 4 MB inflated is handed to the core; sRGB, gAMA and cHRM
// are not applied. Every other ancillary chunk is skipped unread, so no chunk length can make
// libpng allocate more than the picture and the profile need.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"

namespace pixolind {

namespace {

enum Slot { kReadSlot = 0, kInfoSlot = 1 };

constexpr size_t kSignatureBytes = 8;
// libpng checks the length an iCCP profile claims against this before inflating it, and
// skips a larger one.
constexpr png_alloc_size_t kMaxProfileBytes = png_alloc_size_t{4} << 20;

// libpng's default handlers write to the console; these stay silent. The error handler
// unwinds to the return point of the entry that is running.
[[noreturn]] void SilentPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void SilentPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

int32_t PngFileDepth(int bit_depth, int colour_type, bool has_trns) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return has_trns ? (bit_depth == 16 ? 16 : 8) : bit_depth;
    case PNG_COLOR_TYPE_PALETTE: return has_trns ? 32 : bit_depth;
    case PNG_COLOR_TYPE_RGB: return has_trns ? 32 : 24;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return bit_depth;
    default: return 32;
  }
}

// Reads the header chunks and fixes the row layout. Free of C++ objects with destructors:
// libpng longjmps back here on error, and the structures are destroyed in that branch.
// The info structure lives in its slot from creation on, so the error branch finds it.
int32_t ReadPngHeader(ImageLoadContext* context, png_structp png) {
  if (setjmp(png_jmpbuf(png))) {
    auto* created = static_cast<png_infop>(context->slots[kInfoSlot]);
    png_destroy_read_struct(&png, created ? &created : nullptr, nullptr);
    return 0;
  }
  png_init_io(png, context->file);
  png_set_sig_bytes(png, static_cast<int>(kSignatureBytes));
  // libpng still handles IHDR, PLTE, tRNS, IDAT, IEND and iCCP; every other chunk is skipped
  // without being buffered, whatever length it claims.
  static const png_byte kIccChunk[5] = {'i', 'C', 'C', 'P', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kIccChunk, 1);
  png_set_chunk_malloc_max(png, kMaxProfileBytes);
  png_infop info = png_create_info_struct(png);
  if (!info) png_error(png, "no memory");
  context->slots[kInfoSlot] = info;
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr, nullptr);
  if (!ImageSizeAllowed(width, height)) png_error(png, "picture too large");

  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_PALETTE ||
      colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    if (bit_depth < 8) png_set_expand(png);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_palette_to_rgb(png);
    } else {
      png_set_gray_to_rgb(png);
    }
  }
  if (bit_depth == 16) png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int row_type = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) != 8 || (row_type != PNG_COLOR_TYPE_RGB && row_type != PNG_COLOR_TYPE_RGBA)) {
    png_error(png, "unexpected row layout");
  }

  // libpng keeps the profile in the info structure until CleanupPng; it has checked that the
  // profile's colour space suits the colour type.
  png_charp profile_name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  if (png_get_iCCP(png, info, &profile_name, &compression, &profile, &profile_length) && profile) {
    context->colour.icc_profile = profile;
    context->colour.icc_length = profile_length;
  }
  if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    context->colour.layout = SampleLayout::kGrey;
  }

  context->width = static_cast<int32_t>(width);
  context->height = static_cast<int32_t>(height);
  context->row_depth = row_type == PNG_COLOR_TYPE_RGB ? 24 : 32;
  context->file_depth = PngFileDepth(bit_depth, colour_type, has_trns);
  return 1;
}

int32_t CheckPng(ImageLoadContext* context) {
  png_byte signature[kSignatureBytes];
  if (std::fread(signature, 1, kSignatureBytes, context->file) != kSignatureBytes) return 0;
  if (png_sig_cmp(signature, 0, kSignatureBytes) != 0) return 0;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentPngError, SilentPngWarning);
  if (!png) return 0;
  context->slots[kReadSlot] = png;
  if (!ReadPngHeader(context, png)) {
    context->slots[kReadSlot] = nullptr;
    context->slots[kInfoSlot] = nullptr;
    return 0;
  }
  return 1;
}

// Rows go straight into the core's buffer. On a libpng error (damaged or truncated data) the
// rows not reached keep what the buffer held; the structures stay for CleanupPng.
int32_t ReadPngRows(png_structp png, uint8_t* buffer, int32_t height, ptrdiff_t pitch) {
  if (setjmp(png_jmpbuf(png))) return 0;
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t r = 0; r < height; ++r) {
      png_bytep row = buffer + r * pitch;
      png_read_rows(png, &row, nullptr, 1);
    }
  }
  return 1;
}

int32_t DecodePng(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags) {
  auto* png = static_cast<png_structp>(context->slots[kReadSlot]);
  if (!png || !buffer) return 0;
  const int32_t height = context->height;
  ptrdiff_t step = pitch;
  if (flags & kDecodeBottomUp) {
    buffer += static_cast<ptrdiff_t>(height - 1) * pitch;
    step = -step;
  }
  return ReadPngRows(png, buffer, height, step);
}

void CleanupPng(ImageLoadContext* context) {
  auto* png = static_cast<png_structp>(context->slots[kReadSlot]);
  auto* info = static_cast<png_infop>(context->slots[kInfoSlot]);
  if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  context->slots[kReadSlot] = nullptr;
  context->slots[kInfoSlot] = nullptr;
}

const ImageDecoder kPngDecoder{CheckPng, DecodePng, CleanupPng, kFormatPng};
bool g_registered = false;

}  // namespace

int RegisterPngDecoder() {
  if (g_registered) return 1;
  g_registered = true;
  return RegisterImageDecoder(&kPngDecoder);
}

}  // namespace pixolind
