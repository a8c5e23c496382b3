// SPDX-License-Identifier: GPL-3.0-or-later
// PNG decoder through libpng: every colour type and bit depth delivered as 8-bit RGB or RGBA
// rows (tRNS as alpha, 16-bit samples cut to their high byte, Adam7 de-interlaced by libpng).
// An ICC profile (iCCP) of at most 4 MB inflated is handed to the core; sRGB, gAMA and cHRM
// are not applied. Every other ancillary chunk is skipped unread, so no chunk length can make
// libpng allocate more than the picture and the profile need. A non-interlaced file's rows can
// also be handed over one band at a time, for a shrink that never holds the whole picture.
//
// Streamed rows of 8- and 16-bit files without a palette or tRNS are inflated and unfiltered
// here rather than by libpng, which spends about a third more time on them. The reading follows
// libpng's own step for step (the same pieces of IDAT data handed to zlib in the same order, each
// chunk's CRC checked when libpng checks it, the same zlib settings), so every row is the one
// libpng gives, and a file libpng fails on fails at the same row. From such a row on, the rows
// come from libpng itself, replayed from the start of the file: a damaged file's picture is the
// same either way. 8-bit RGB and RGBA rows, a photograph's, are unfiltered beside the decoder's
// thread (RowSource::finish), which is left with zlib's part.
#include <png.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

enum Slot { kReadSlot = 0, kInfoSlot = 1, kStreamSlot = 2, kReplaySlot = 3, kReplayInfoSlot = 4 };

// libpng's own reading of IDAT data, which the fast rows follow: pieces of at most this many
// bytes (PNG_IDAT_READ_SIZE), read when zlib has taken the last.
constexpr uint32_t kIdatPieceBytes = 8192;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;  // a PNG length has 31 bits
constexpr uint32_t kFileBlockBytes = uint32_t{64} << 10;

// Rows inflated and unfiltered here (malloc'd, freed by CleanupPng).
struct PngFastRows {
  z_stream zlib;
  bool zlib_ready;
  bool window_checked;  // libpng's own check of the stream's window size is behind
  uint32_t chunk_left;  // bytes of the current IDAT chunk not yet read
  uint32_t crc;         // of the current chunk's type and the data read so far
  uint32_t chunk_limit;
  size_t row_bytes;  // a stored row without its filter byte
  int32_t pixel_bytes;
  int32_t channels;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  int32_t sample_bytes;
  int32_t rows_read;
  uint8_t* rows[2];  // this row and the one before, each with its filter byte
  // The file is read kFileBlockBytes at a time (libpng reads it a piece at a time, a system call
  // each); a piece that straddles two blocks is put together in `piece`.
  uint32_t block_at;
  uint32_t block_end;
  uint8_t piece[kIdatPieceBytes];
  uint8_t block[kFileBlockBytes];
};

// A row stream's progress (calloc, freed by CleanupPng).
struct PngStream {
  bool started;  // the row layout is fixed
  bool failed;   // libpng failed: later rows are filled
  bool add_alpha;
  bool replaying;     // rows come from the replay reader (slots kReplaySlot, kReplayInfoSlot)
  PngFastRows* fast;  // while rows are inflated here
  // 8-bit RGB and RGBA fast rows are unfiltered by FinishPngRows, beside the decoder's thread:
  // the read leaves each row's filtered samples in its output row, `raw_offset` bytes in (so that
  // an RGB row can be widened in place), and its filter type here, or kFinishedRow.
  uint8_t* filters;
  uint32_t* pixels;  // the row before, unfiltered, four bytes a pixel
  int32_t raw_offset;
  int32_t raw_pixel_bytes;
};

constexpr uint8_t kFinishedRow = 0xFF;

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
  // The streamed fast rows also keep an unfiltered row and each row's filter type.
  const uint64_t fast_rows = uint64_t{width} * 4 + height;
  return LoadFitsBudget(context, AddBytes(AddBytes(rows, fast_rows), kLibraryBytes + kMaxProfileBytes), width, height);
}

// The reader's settings before its first chunk; the header entry and the replay reader share
// them.
void ConfigurePngReader(ImageLoadContext* context, png_structp png) {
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
}

// The transforms to 8-bit RGB or RGBA rows, after the header chunks; true when the file has tRNS.
bool SetPngTransforms(png_structp png, png_infop info) {
  const int bit_depth = png_get_bit_depth(png, info);
  const int colour_type = png_get_color_type(png, info);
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
  return has_trns;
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
  ConfigurePngReader(context, png);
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

  const bool has_trns = SetPngTransforms(png, info);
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

// Reads rows one at a time through libpng, as the whole-picture decode does; the band is cleared
// first, so a row libpng fails in holds what it would hold in the zero-filled picture. Free of
// C++ objects with destructors: libpng longjmps back here on error.
bool ReadLibpngRows(png_structp png, png_infop info, PngStream* stream, uint8_t* const* rows, int32_t count,
                    int32_t width) {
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

// ---- Rows inflated and unfiltered here

// libpng's limit on an IDAT chunk's length, or less: a longer chunk is left to libpng.
uint32_t IdatLengthLimit(uint32_t height, size_t row_bytes) {
  const uint64_t picture = uint64_t{height} * (row_bytes + 1);
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(picture, kMaxProfileBytes), kMaxChunkLength));
}

void CloseFastRows(PngFastRows* fast) {
  if (!fast) return;
  if (fast->zlib_ready) inflateEnd(&fast->zlib);
  std::free(fast->rows[0]);
  std::free(fast);
}

// The fast rows for this file, or nullptr when libpng reads its rows: a palette, tRNS and bit
// depths below 8 are left to libpng, as is an IDAT chunk longer than IdatLengthLimit. The file is
// at the first IDAT chunk's data (libpng's header reading stops there).
PngFastRows* OpenFastRows(ImageLoadContext* context, png_structp png, png_infop info) {
  const int bit_depth = png_get_bit_depth(png, info);
  const int colour_type = png_get_color_type(png, info);
  if ((bit_depth != 8 && bit_depth != 16) || colour_type == PNG_COLOR_TYPE_PALETTE ||
      png_get_valid(png, info, PNG_INFO_tRNS) != 0 || png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    return nullptr;
  }
  const int32_t channels = png_get_channels(png, info);
  const int32_t sample_bytes = bit_depth / 8;
  const size_t row_bytes = static_cast<size_t>(context->width) * static_cast<size_t>(channels * sample_bytes);
  const uint32_t limit = IdatLengthLimit(static_cast<uint32_t>(context->height), row_bytes);

  FILE* file = context->file;
  uint8_t header[8];
  const long at = std::ftell(file);
  if (at < 8 || std::fseek(file, at - 8, SEEK_SET) != 0 || std::fread(header, 1, 8, file) != 8 ||
      std::memcmp(header + 4, "IDAT", 4) != 0 || png_get_uint_32(header) > limit) {
    std::fseek(file, at, SEEK_SET);
    return nullptr;
  }
  auto* fast = static_cast<PngFastRows*>(std::calloc(1, sizeof(PngFastRows)));
  if (!fast) return nullptr;
  // libpng reads the window size from the stream's header (inflateInit2 with 0), and checks it
  // itself before zlib sees it.
  fast->zlib_ready = inflateInit2(&fast->zlib, 0) == Z_OK;
  fast->rows[0] = static_cast<uint8_t*>(std::calloc(2, row_bytes + 1));
  const bool ready =
      fast->zlib_ready && fast->rows[0] && (!context->ignore_checksums || inflateValidate(&fast->zlib, 0) == Z_OK);
  if (!ready) {
    CloseFastRows(fast);
    return nullptr;
  }
  fast->rows[1] = fast->rows[0] + row_bytes + 1;
  fast->chunk_left = png_get_uint_32(header);
  fast->crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), header + 4, 4));
  fast->chunk_limit = limit;
  fast->row_bytes = row_bytes;
  fast->channels = channels;
  fast->sample_bytes = sample_bytes;
  fast->pixel_bytes = channels * sample_bytes;
  return fast;
}

// The next `count` bytes of the file (at most a piece's), or nullptr at its end. They stay where
// they are until the next call.
const uint8_t* TakeFileBytes(FILE* file, PngFastRows* fast, uint32_t count) {
  uint32_t held = fast->block_end - fast->block_at;
  if (held >= count) {
    fast->block_at += count;
    return fast->block + fast->block_at - count;
  }
  std::memcpy(fast->piece, fast->block + fast->block_at, held);
  while (held < count) {
    fast->block_at = 0;
    fast->block_end = static_cast<uint32_t>(std::fread(fast->block, 1, kFileBlockBytes, file));
    const uint32_t taken = std::min(count - held, fast->block_end);
    if (taken == 0) return nullptr;
    std::memcpy(fast->piece + held, fast->block, taken);
    fast->block_at = taken;
    held += taken;
  }
  return fast->piece;
}

// Hands zlib the next piece of IDAT data as libpng does: the chunk's CRC checked at its end, then
// the next chunk's header; false where libpng stops with an error (or might: a chunk longer than
// the limit).
bool NextIdatPiece(ImageLoadContext* context, PngFastRows* fast) {
  FILE* file = context->file;
  while (fast->chunk_left == 0) {
    const uint8_t* bytes = TakeFileBytes(file, fast, 12);  // the CRC, the next chunk's length and type
    if (!bytes) return false;
    if (!context->ignore_checksums && png_get_uint_32(bytes) != fast->crc) return false;
    const uint32_t length = png_get_uint_32(bytes + 4);
    if (std::memcmp(bytes + 8, "IDAT", 4) != 0 || length > fast->chunk_limit) return false;
    fast->chunk_left = length;
    fast->crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes + 8, 4));
  }
  const uint32_t piece = std::min(kIdatPieceBytes, fast->chunk_left);
  const uint8_t* bytes = TakeFileBytes(file, fast, piece);
  if (!bytes) return false;
  if (!context->ignore_checksums) fast->crc = static_cast<uint32_t>(crc32(fast->crc, bytes, piece));
  fast->chunk_left -= piece;
  fast->zlib.next_in = const_cast<uint8_t*>(bytes);  // zlib only reads its input
  fast->zlib.avail_in = piece;
  return true;
}

// Inflates the next stored row with its filter byte into `row`, as libpng's reading of one row
// does; false where libpng fails on this row.
bool InflateRow(ImageLoadContext* context, PngFastRows* fast, uint8_t* row) {
  z_stream& zlib = fast->zlib;
  zlib.next_out = row;
  zlib.avail_out = static_cast<uInt>(fast->row_bytes + 1);
  do {
    if (zlib.avail_in == 0 && !NextIdatPiece(context, fast)) return false;
    // libpng refuses a window of more than 32 KiB before zlib sees the stream's header.
    if (!fast->window_checked) {
      if ((zlib.next_in[0] >> 4) > 7) return false;
      fast->window_checked = true;
    }
    const int result = inflate(&zlib, Z_NO_FLUSH);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK) return false;
  } while (zlib.avail_out > 0);
  return zlib.avail_out == 0 && row[0] < 5;  // filter types 0-4
}

uint8_t PaethPredictor(int left, int up, int up_left) {
  const int p = up - up_left;
  const int q = left - up_left;
  const int pa = std::abs(p);
  const int pb = std::abs(q);
  const int pc = std::abs(p + q);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(left);
  return static_cast<uint8_t>(pb <= pc ? up : up_left);
}

// Undoes the row's filter (its first byte) against the unfiltered row before.
template <int kPixelBytes>
void UnfilterRow(uint8_t* row, const uint8_t* previous, size_t bytes) {
  uint8_t* cur = row + 1;
  const uint8_t* up = previous + 1;
  switch (row[0]) {
    case 1:
      for (size_t i = kPixelBytes; i < bytes; ++i) cur[i] = static_cast<uint8_t>(cur[i] + cur[i - kPixelBytes]);
      break;
    case 2:
      for (size_t i = 0; i < bytes; ++i) cur[i] = static_cast<uint8_t>(cur[i] + up[i]);
      break;
    case 3:
      for (size_t i = 0; i < kPixelBytes; ++i) cur[i] = static_cast<uint8_t>(cur[i] + (up[i] >> 1));
      for (size_t i = kPixelBytes; i < bytes; ++i) {
        cur[i] = static_cast<uint8_t>(cur[i] + ((cur[i - kPixelBytes] + up[i]) >> 1));
      }
      break;
    case 4:
      for (size_t i = 0; i < kPixelBytes; ++i) cur[i] = static_cast<uint8_t>(cur[i] + up[i]);
      for (size_t i = kPixelBytes; i < bytes; ++i) {
        cur[i] = static_cast<uint8_t>(cur[i] + PaethPredictor(cur[i - kPixelBytes], up[i], up[i - kPixelBytes]));
      }
      break;
    default: break;
  }
}

void UnfilterRow(uint8_t* row, const uint8_t* previous, size_t bytes, int32_t pixel_bytes) {
  switch (pixel_bytes) {
    case 1: UnfilterRow<1>(row, previous, bytes); break;
    case 2: UnfilterRow<2>(row, previous, bytes); break;
    case 3: UnfilterRow<3>(row, previous, bytes); break;
    case 4: UnfilterRow<4>(row, previous, bytes); break;
    case 6: UnfilterRow<6>(row, previous, bytes); break;
    default: UnfilterRow<8>(row, previous, bytes); break;
  }
}

#if defined(__SSE2__)
// 8-bit RGB and RGBA rows are unfiltered a pixel at a time in four byte lanes, straight into the
// unfiltered row before (`pixels`, which becomes this row) and the output row. An RGB pixel is
// read as four bytes; its fourth lane carries nothing into the other three.
__m128i LoadPixel(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, 4);
  return _mm_cvtsi32_si128(value);
}

// Paeth's predictor in 16-bit lanes: the neighbour nearest to left + up - up_left, ties going to
// left, then up.
__m128i PaethLanes(__m128i left, __m128i up, __m128i up_left) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_unpacklo_epi8(left, zero);
  const __m128i b = _mm_unpacklo_epi8(up, zero);
  const __m128i c = _mm_unpacklo_epi8(up_left, zero);
  const __m128i p = _mm_sub_epi16(b, c);
  const __m128i q = _mm_sub_epi16(a, c);
  const __m128i pq = _mm_add_epi16(p, q);
  const __m128i pa = _mm_max_epi16(p, _mm_sub_epi16(zero, p));
  const __m128i pb = _mm_max_epi16(q, _mm_sub_epi16(zero, q));
  const __m128i pc = _mm_max_epi16(pq, _mm_sub_epi16(zero, pq));
  const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
  const __m128i take_a = _mm_cmpeq_epi16(smallest, pa);
  const __m128i take_b = _mm_andnot_si128(take_a, _mm_cmpeq_epi16(smallest, pb));
  const __m128i take_c = _mm_andnot_si128(_mm_or_si128(take_a, take_b), _mm_set1_epi16(-1));
  const __m128i chosen =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(take_a, a), _mm_and_si128(take_b, b)), _mm_and_si128(take_c, c));
  return _mm_packus_epi16(chosen, zero);
}

// Unfilters `in` (a row's samples) by `filter` into `out`, which may be `in` itself or, for RGB,
// start `width` bytes before it: each pixel is written after its samples are read, and RGB
// output never reaches samples not yet read. The last RGB pixel is read as three bytes, so
// nothing beyond the row is read.
template <int kPixelBytes>
void UnfilterPixels(uint8_t filter, const uint8_t* in, uint32_t* pixels, uint8_t* out, int32_t width) {
  const uint32_t opaque = kPixelBytes == 3 ? 0xFF000000u : 0u;
  const int32_t whole = kPixelBytes == 3 ? width - 1 : width;  // pixels read as four bytes
  auto sample = [&](int32_t x) {
    if (x < whole) return LoadPixel(in + kPixelBytes * x);
    int32_t value = 0;
    std::memcpy(&value, in + kPixelBytes * x, kPixelBytes);
    return _mm_cvtsi32_si128(value);
  };
  auto put = [&](int32_t x, __m128i value) {
    const uint32_t pixel = static_cast<uint32_t>(_mm_cvtsi128_si32(value));
    pixels[x] = pixel;
    const uint32_t with_alpha = pixel | opaque;
    std::memcpy(out + 4 * static_cast<size_t>(x), &with_alpha, 4);
  };
  auto up = [&](int32_t x) { return _mm_cvtsi32_si128(static_cast<int32_t>(pixels[x])); };
  __m128i left = _mm_setzero_si128();
  __m128i up_left = _mm_setzero_si128();
  switch (filter) {
    case 0:
      for (int32_t x = 0; x < width; ++x) put(x, sample(x));
      break;
    case 1:
      for (int32_t x = 0; x < width; ++x) {
        left = _mm_add_epi8(sample(x), left);
        put(x, left);
      }
      break;
    case 2:
      for (int32_t x = 0; x < width; ++x) put(x, _mm_add_epi8(sample(x), up(x)));
      break;
    case 3: {
      const __m128i ones = _mm_set1_epi8(1);
      for (int32_t x = 0; x < width; ++x) {
        const __m128i b = up(x);
        // (left + up) >> 1 per byte: the rounded-up average less the lost half.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, b), _mm_and_si128(_mm_xor_si128(left, b), ones));
        left = _mm_add_epi8(sample(x), mean);
        put(x, left);
      }
      break;
    }
    default:
      for (int32_t x = 0; x < width; ++x) {
        const __m128i b = up(x);
        left = _mm_add_epi8(sample(x), PaethLanes(left, b, up_left));
        up_left = b;
        put(x, left);
      }
      break;
  }
}
#endif

// An unfiltered stored row as libpng's transforms leave it: 8-bit RGBA, 16-bit samples cut to
// their high byte, grey spread to RGB, alpha 255 where the file has none.
void WidenRow(const uint8_t* stored, uint8_t* out, int32_t width, int32_t channels, int32_t sample_bytes) {
  const uint8_t* in = stored;
  for (int32_t x = 0; x < width; ++x, out += 4) {
    switch (channels) {
      case 1:
        out[0] = out[1] = out[2] = in[0];
        out[3] = 255;
        break;
      case 2:
        out[0] = out[1] = out[2] = in[0];
        out[3] = in[sample_bytes];
        break;
      case 3:
        out[0] = in[0];
        out[1] = in[sample_bytes];
        out[2] = in[2 * sample_bytes];
        out[3] = 255;
        break;
      default:
        out[0] = in[0];
        out[1] = in[sample_bytes];
        out[2] = in[2 * sample_bytes];
        out[3] = in[3 * sample_bytes];
        break;
    }
    in += channels * sample_bytes;
  }
}

// Opens a second libpng reader at the start of the file and reads `skip` rows past into
// `scratch`, for the rows from a failing row on; false when libpng fails before. Free of C++
// objects with destructors: libpng longjmps back here on error.
bool StartReplay(ImageLoadContext* context, PngStream* stream, int32_t skip, uint8_t* scratch) {
  if (std::fseek(context->file, static_cast<long>(kSignatureBytes), SEEK_SET) != 0) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentPngError, SilentPngWarning);
  if (!png) return false;
  context->slots[kReplaySlot] = png;
  if (setjmp(png_jmpbuf(png))) return false;  // CleanupPng destroys the reader
  ConfigurePngReader(context, png);
  png_infop info = png_create_info_struct(png);
  if (!info) png_error(png, "no memory");
  context->slots[kReplayInfoSlot] = info;
  png_read_info(png, info);
  if (png_get_image_width(png, info) != static_cast<png_uint_32>(context->width) ||
      png_get_image_height(png, info) != static_cast<png_uint_32>(context->height)) {
    png_error(png, "file changed");
  }
  SetPngTransforms(png, info);
  SetPngRowLayout(png, info, stream->add_alpha);
  for (int32_t r = 0; r < skip; ++r) png_read_row(png, scratch, nullptr);
  return true;
}

// Rows through the fast path until a row fails there; from that row on through the replay.
// 8-bit RGB and RGBA rows are left filtered for FinishPngRows.
bool ReadFastRows(ImageLoadContext* context, PngStream* stream, uint8_t* const* rows, int32_t count) {
  PngFastRows* fast = stream->fast;
  const int32_t width = context->width;
  // An RGB row left filtered is inflated straight into its output row, its filter byte just
  // before its samples.
  const bool in_place = stream->filters && stream->raw_pixel_bytes == 3;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* row = in_place ? rows[i] + stream->raw_offset - 1 : fast->rows[fast->rows_read & 1];
    const uint8_t* previous = fast->rows[(fast->rows_read + 1) & 1];
    if (!InflateRow(context, fast, row)) {
      const int32_t failed_row = fast->rows_read;
      stream->fast = nullptr;
      CloseFastRows(fast);
      stream->started = true;
      stream->replaying = true;
      if (stream->filters) {
        std::memset(stream->filters + failed_row, kFinishedRow, static_cast<size_t>(context->height - failed_row));
      }
      if (!StartReplay(context, stream, failed_row, rows[i])) stream->failed = true;
      auto* png = static_cast<png_structp>(context->slots[kReplaySlot]);
      auto* info = static_cast<png_infop>(context->slots[kReplayInfoSlot]);
      if (!png || !info) stream->failed = true;
      return ReadLibpngRows(png, info, stream, rows + i, count - i, width);
    }
    if (stream->filters) {
      stream->filters[fast->rows_read] = row[0];
      if (!in_place) std::memcpy(rows[i] + stream->raw_offset, row + 1, fast->row_bytes);
    } else {
      UnfilterRow(row, previous, fast->row_bytes, fast->pixel_bytes);
      WidenRow(row + 1, rows[i], width, fast->channels, fast->sample_bytes);
    }
    ++fast->rows_read;
  }
  return true;
}

// Unfilters the rows ReadFastRows left filtered, in stored order (RowSource::finish).
void FinishPngRows(ImageLoadContext* context, int32_t first_row, uint8_t* const* rows, int32_t count) {
  const auto* stream = static_cast<const PngStream*>(context->slots[kStreamSlot]);
  if (!stream || !stream->filters) return;
  const int32_t width = context->width;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t filter = stream->filters[first_row + i];
    if (filter == kFinishedRow) continue;
#if defined(__SSE2__)
    if (stream->raw_pixel_bytes == 3) {
      UnfilterPixels<3>(filter, rows[i] + stream->raw_offset, stream->pixels, rows[i], width);
    } else {
      UnfilterPixels<4>(filter, rows[i] + stream->raw_offset, stream->pixels, rows[i], width);
    }
#endif
  }
}

bool ReadPngStreamRows(ImageLoadContext* context, uint8_t* const* rows, int32_t count) {
  auto* stream = static_cast<PngStream*>(context->slots[kStreamSlot]);
  if (!stream) return false;
  if (stream->fast) return ReadFastRows(context, stream, rows, count);
  const Slot reader = stream->replaying ? kReplaySlot : kReadSlot;
  auto* png = static_cast<png_structp>(context->slots[reader]);
  auto* info = static_cast<png_infop>(context->slots[reader + 1]);
  // A replay reader that could not be set up: the rows are filled as after a failure.
  if (!png || !info) stream->failed = true;
  return ReadLibpngRows(png, info, stream, rows, count, context->width);
}

bool OpenPngRows(ImageLoadContext* context, RowSource* source) {
  auto* png = static_cast<png_structp>(context->slots[kReadSlot]);
  auto* info = static_cast<png_infop>(context->slots[kInfoSlot]);
  if (!context->streams || context->slots[kStreamSlot] || !png || !info) return false;
  auto* stream = static_cast<PngStream*>(std::calloc(1, sizeof(PngStream)));
  if (!stream) return false;
  stream->add_alpha = context->row_depth != 32;
  stream->fast = OpenFastRows(context, png, info);
  context->slots[kStreamSlot] = stream;
  source->width = context->width;
  source->height = context->height;
  source->orientation = 1;
  source->read = ReadPngStreamRows;
#if defined(__SSE2__)
  const PngFastRows* fast = stream->fast;
  if (fast && fast->sample_bytes == 1 && fast->channels >= 3) {
    stream->filters = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(context->height)));
    stream->pixels = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(context->width), 4));
    if (!stream->filters || !stream->pixels) {
      std::free(stream->filters);
      std::free(stream->pixels);
      stream->filters = nullptr;
      stream->pixels = nullptr;
    } else {
      stream->raw_pixel_bytes = fast->channels;
      stream->raw_offset = fast->channels == 3 ? context->width : 0;
      source->finish = FinishPngRows;
    }
  }
#endif
  return true;
}

void CleanupPng(ImageLoadContext* context) {
  for (const Slot reader : {kReadSlot, kReplaySlot}) {
    auto* png = static_cast<png_structp>(context->slots[reader]);
    auto* info = static_cast<png_infop>(context->slots[reader + 1]);
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    context->slots[reader] = nullptr;
    context->slots[reader + 1] = nullptr;
  }
  auto* stream = static_cast<PngStream*>(context->slots[kStreamSlot]);
  if (stream) {
    CloseFastRows(stream->fast);
    std::free(stream->filters);
    std::free(stream->pixels);
  }
  std::free(stream);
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
