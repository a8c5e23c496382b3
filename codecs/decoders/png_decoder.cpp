// SPDX-License-Identifier: GPL-3.0-or-later
// PNG decoder through libpng: every colour type and bit depth delivered as 8-bit RGB or RGBA
// rows (tRNS as alpha, 16-bit samples cut to their high byte, Adam7 de-interlaced by libpng).
// An ICC profile (iCCP) of at most 4 MB inflated is handed to the core; sRGB, gAMA and cHRM
// are not applied. Every other ancillary chunk is skipped unread, so no chunk length can make
// libpng allocate more than the picture and the profile need. A non-interlaced file's rows can
// also be handed over one band at a time, for a shrink that never holds the whole picture.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/memory_budget.h"

namespace pixolind {

namespace {

enum Slot { kReadSlot = 0, kInfoSlot = 1, kStreamSlot = 2 };

// A row stream's progress (calloc, freed by CleanupPng).
struct PngStream {
  bool started;  // the row layout is fixed
  bool failed;   // libpng failed: later rows are filled
  bool add_alpha;
};

constexpr size_t kSignatureBytes = 8;
// libpng checks the length an iCCP profile claims against this before inflating it, and
// skips a larger one.
constexpr png_alloc_size_t kMaxProfileBytes = png_alloc_size_t{4} << 20;
// Deflate expands a byte into at most 1032: a file whose pixel data (at least width x height x
// channels x bit depth bits) needs more than 1032 times its image data bytes can hold only part
// of its picture, whatever that picture is.
constexpr uint64_t kDeflateRatio = 1032;
constexpr uint64_t kLibraryBytes = uint64_t{256} << 10;  // zlib's window and libpng's state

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

// The bytes of all IDAT chunks (as far as the file holds them), walking the chunk headers from
// the signature on; the file position is left where it was.
uint64_t ImageDataBytes(FILE* file) {
  const long resume = std::ftell(file);
  if (resume < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  uint64_t total = 0;
  long at = static_cast<long>(kSignatureBytes);
  uint8_t header[8];
  while (end - at >= 8 && std::fseek(file, at, SEEK_SET) == 0 && std::fread(header, 1, sizeof header, file) == 8) {
    const uint64_t length = png_get_uint_32(header);
    const uint64_t held = std::min<uint64_t>(length, static_cast<uint64_t>(end - at - 8));
    if (std::memcmp(header + 4, "IDAT", 4) == 0) total += held;
    if (std::memcmp(header + 4, "IEND", 4) == 0 || held < length) break;
    at += static_cast<long>(length) + 12;  // length, type, data, CRC
  }
  std::fseek(file, resume, SEEK_SET);
  return total;
}

// The declared picture against the image data the file holds, and the picture with libpng's rows
// against the memory budget.
bool PngLoadAllowed(ImageLoadContext* context, png_uint_32 width, png_uint_32 height, int bit_depth, int colour_type) {
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t channels = colour_type == PNG_COLOR_TYPE_RGB          ? 3
                            : colour_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                            : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                       : 1;
  const uint64_t least_bytes = pixels * channels * static_cast<uint64_t>(bit_depth) / 8;
  if (pixels > kAlwaysPlausiblePixels && !InProportion(least_bytes, ImageDataBytes(context->file), kDeflateRatio, 0)) {
    return false;
  }
  const uint64_t rows = MultiplyBytes(uint64_t{width} * 8 + 1, 3);  // row, previous row, widened row
  return LoadFitsBudget(context, AddBytes(rows, kLibraryBytes + kMaxProfileBytes), width, height);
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
  if (context->ignore_checksums) {
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  }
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
  // Rows of a non-interlaced file are final as they are read: they can be streamed.
  context->streams = interlace == PNG_INTERLACE_NONE;
  if (!PngLoadAllowed(context, width, height, bit_depth, colour_type)) png_error(png, "picture beyond its data");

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
  // The row layout is fixed when the rows are read (DecodePng): RGBA rows where the file has
  // alpha, and for an opaque file RGB rows or, when asked, RGBA rows with alpha 255.
  const bool alpha = has_trns || (colour_type & PNG_COLOR_MASK_ALPHA) != 0;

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
  context->row_depth = alpha ? 32 : 24;
  context->rgba_rows = !alpha;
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

// Fixes the row layout: RGBA rows of an opaque file get alpha 255.
void SetPngRowLayout(png_structp png, png_infop info, bool add_alpha) {
  if (add_alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_byte channels = png_get_channels(png, info);
  if (png_get_bit_depth(png, info) != 8 || (channels != 3 && channels != 4) ||
      png_get_rowbytes(png, info) != size_t{channels} * width) {
    png_error(png, "unexpected row layout");
  }
}

// Fixes the row layout, then reads the rows straight into the core's buffer. On a libpng error
// (damaged or truncated data) the rows not reached keep what the buffer held; the structures
// stay for CleanupPng.
int32_t ReadPngRows(png_structp png, png_infop info, bool add_alpha, uint8_t* buffer, int32_t height, ptrdiff_t pitch) {
  if (setjmp(png_jmpbuf(png))) return 0;
  SetPngRowLayout(png, info, add_alpha);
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
  auto* info = static_cast<png_infop>(context->slots[kInfoSlot]);
  if (!png || !info || !buffer) return 0;
  const int32_t height = context->height;
  const bool add_alpha = context->row_depth != 32 && (flags & kDecodeRgbaRows) != 0;
  ptrdiff_t step = pitch;
  if (flags & kDecodeBottomUp) {
    buffer += static_cast<ptrdiff_t>(height - 1) * pitch;
    step = -step;
  }
  if (ReadPngRows(png, info, add_alpha, buffer, height, step)) return 1;
  // An opaque picture's rows that were never reached are opaque black, as in RGB rows widened.
  if (add_alpha) {
    for (int32_t r = 0; r < height; ++r) {
      uint8_t* row = buffer + r * step;
      for (int32_t x = 0; x < context->width; ++x) row[4 * x + 3] = 255;
    }
  }
  return 0;
}

// Rows of a failed stream from `from` on: what the whole-picture decode leaves in its
// zero-filled buffer (transparent, or opaque black for an opaque file).
void FillPngRows(const PngStream* stream, uint8_t* const* rows, int32_t from, int32_t count, int32_t width) {
  for (int32_t i = from; i < count; ++i) {
    std::memset(rows[i], 0, 4 * static_cast<size_t>(width));
    if (!stream->add_alpha) continue;
    for (int32_t x = 0; x < width; ++x) rows[i][4 * x + 3] = 255;
  }
}

// Reads rows one at a time, as the whole-picture decode does; the band is cleared first, so a
// row libpng fails in holds what it would hold in the zero-filled picture. Free of C++ objects
// with destructors: libpng longjmps back here on error.
bool ReadPngStreamRows(ImageLoadContext* context, uint8_t* const* rows, int32_t count) {
  auto* png = static_cast<png_structp>(context->slots[kReadSlot]);
  auto* info = static_cast<png_infop>(context->slots[kInfoSlot]);
  auto* stream = static_cast<PngStream*>(context->slots[kStreamSlot]);
  if (!png || !info || !stream) return false;
  const int32_t width = context->width;
  if (stream->failed) {
    FillPngRows(stream, rows, 0, count, width);
    return false;
  }
  for (int32_t i = 0; i < count; ++i) std::memset(rows[i], 0, 4 * static_cast<size_t>(width));
  volatile int32_t done = 0;
  if (setjmp(png_jmpbuf(png))) {
    stream->failed = true;
    // The row being read when libpng failed keeps what it got; an opaque file's gets alpha 255.
    const int32_t failed_row = done;
    if (stream->add_alpha) {
      for (int32_t x = 0; x < width; ++x) rows[failed_row][4 * x + 3] = 255;
    }
    FillPngRows(stream, rows, failed_row + 1, count, width);
    return false;
  }
  if (!stream->started) {
    stream->started = true;
    SetPngRowLayout(png, info, stream->add_alpha);
  }
  while (done < count) {
    png_read_rows(png, const_cast<png_bytepp>(rows + done), nullptr, 1);
    done = done + 1;
  }
  return true;
}

bool OpenPngRows(ImageLoadContext* context, RowSource* source) {
  if (!context->streams || context->slots[kStreamSlot]) return false;
  auto* stream = static_cast<PngStream*>(std::calloc(1, sizeof(PngStream)));
  if (!stream) return false;
  stream->add_alpha = context->row_depth != 32;
  context->slots[kStreamSlot] = stream;
  source->width = context->width;
  source->height = context->height;
  source->orientation = 1;
  source->read = ReadPngStreamRows;
  return true;
}

void CleanupPng(ImageLoadContext* context) {
  auto* png = static_cast<png_structp>(context->slots[kReadSlot]);
  auto* info = static_cast<png_infop>(context->slots[kInfoSlot]);
  if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  std::free(context->slots[kStreamSlot]);
  context->slots[kReadSlot] = nullptr;
  context->slots[kInfoSlot] = nullptr;
  context->slots[kStreamSlot] = nullptr;
}

const ImageDecoder kPngDecoder{CheckPng, DecodePng, CleanupPng, kFormatPng, OpenPngRows};
bool g_registered = false;

}  // namespace

int RegisterPngDecoder() {
  if (g_registered) return 1;
  g_registered = true;
  return RegisterImageDecoder(&kPngDecoder);
}

}  // namespace pixolind
