// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG decoder through the libjpeg API: greyscale, YCbCr and RGB pictures as libjpeg-turbo's
// opaque RGBA output, CMYK and YCCK as their four (Adobe, inverted) samples for the core to
// convert, and the EXIF Orientation tag applied so that the picture arrives upright. An ICC
// profile in APP2 chunks is gathered in order and handed to the core. Rows are written
// straight into the image buffer as RGBA, so the core has no 24-bit rows to widen; or, for a
// shrink, handed over as stored, a band at a time, with the orientation for the core to apply.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/memory_budget.h"
#include "image/orientation.h"

// After <cstdio>: the library header uses FILE and size_t without declaring them.
#include <jpeglib.h>
// After <jpeglib.h>: WARNMS needs its types.
#include <jerror.h>

namespace pixolind {

namespace {

enum Slot { kStateSlot = 0 };

// Progressive files are read scan by scan; a file of thousands of tiny scans would take
// minutes without adding anything to the picture.
constexpr int kMaxScans = 500;
constexpr int kBatchRows = 16;
// Huffman coding spends at least 2 bits on a block (DC and end of block), so a complete
// single-scan file carries at most 256 pixels for each byte of scan data; a progressive file's
// first scan at least a bit for each block, so at most 1024 bytes of coefficients a byte. A
// file beyond 16 and 1 times those has lost nearly all its data, or never had it.
constexpr uint64_t kPixelsPerScanByte = 4096;
constexpr uint64_t kCoefficientBytesPerScanByte = 1024;
constexpr uint64_t kAlwaysPlausibleCoefficientBytes = uint64_t{8} << 20;
constexpr uint64_t kLibraryBytes = uint64_t{1} << 20;  // tables, state, saved markers
constexpr size_t kSourceBlock = size_t{64} << 10;

struct JpegErrorManager {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// libjpeg reads the file through this source a block at a time, so the file is never held
// whole (copying it in faulted in its pages before the first row: a fifth of a second for a
// 20 MB file). Past the end of the data, or where the file cannot be read, it hands libjpeg a
// made-up end-of-image marker, as libjpeg's own memory source does for a truncated file.
struct JpegFileSource {
  jpeg_source_mgr manager;  // first: libjpeg's pointer to it is one to the whole source
  FILE* file;
  uint64_t read;  // bytes read from the file so far
  JOCTET block[kSourceBlock];
};

// One load's state; plain data, allocated zero-filled with calloc.
struct JpegState {
  jpeg_decompress_struct decompress;
  JpegErrorManager error;
  jpeg_progress_mgr progress;
  bool created;
  JpegFileSource source;
  uint64_t file_length;
  int orientation;      // EXIF orientation 1..8
  JOCTET* icc_profile;  // the APP2 chunks joined (malloc), or null
  unsigned int icc_length;
  JSAMPARRAY sample_row;  // one row of output samples, or null when rows go straight out
  bool rows_failed;       // the row stream met a fatal error: later rows are filled
};

[[noreturn]] void JpegErrorExit(j_common_ptr common) {
  auto* error = reinterpret_cast<JpegErrorManager*>(common->err);
  longjmp(error->jump, 1);
}

void SilentJpegMessage(j_common_ptr /*common*/) {}

void StartJpegSource(j_decompress_ptr) {}
void EndJpegSource(j_decompress_ptr) {}

boolean FillJpegSource(j_decompress_ptr decompress) {
  auto* source = reinterpret_cast<JpegFileSource*>(decompress->src);
  const size_t got = std::fread(source->block, 1, kSourceBlock, source->file);
  if (got == 0) {
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    WARNMS(decompress, JWRN_JPEG_EOF);
    source->manager.next_input_byte = kEnd;
    source->manager.bytes_in_buffer = sizeof kEnd;
    return TRUE;
  }
  source->read += got;
  source->manager.next_input_byte = source->block;
  source->manager.bytes_in_buffer = got;
  return TRUE;
}

void SkipJpegSource(j_decompress_ptr decompress, long count) {
  jpeg_source_mgr* source = decompress->src;
  if (count <= 0) return;
  while (static_cast<unsigned long>(count) > source->bytes_in_buffer) {
    count -= static_cast<long>(source->bytes_in_buffer);
    FillJpegSource(decompress);
  }
  source->next_input_byte += count;
  source->bytes_in_buffer -= static_cast<size_t>(count);
}

// Reads from the start of `file`.
void UseJpegFileSource(j_decompress_ptr decompress, JpegFileSource* source, FILE* file) {
  source->file = file;
  source->read = 0;
  source->manager.init_source = StartJpegSource;
  source->manager.fill_input_buffer = FillJpegSource;
  source->manager.skip_input_data = SkipJpegSource;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = EndJpegSource;
  source->manager.next_input_byte = nullptr;
  source->manager.bytes_in_buffer = 0;
  decompress->src = &source->manager;
}

// Bytes of the file libjpeg has not read yet: after the header, the scan data.
uint64_t UnreadJpegBytes(const JpegState* state) {
  const uint64_t taken = state->source.read - state->source.manager.bytes_in_buffer;
  return state->file_length > taken ? state->file_length - taken : 0;
}

void LimitJpegScans(j_common_ptr common) {
  if (!common->is_decompressor) return;
  auto* decompress = reinterpret_cast<j_decompress_ptr>(common);
  if (decompress->input_scan_number > kMaxScans) JpegErrorExit(common);
}

// --- EXIF orientation -------------------------------------------------------------------

struct TiffReader {
  const uint8_t* data;
  size_t length;
  bool big_endian;

  bool Read16(size_t offset, uint32_t* value) const {
    if (offset > length || length - offset < 2) return false;
    const uint8_t* p = data + offset;
    *value = big_endian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
    return true;
  }
  bool Read32(size_t offset, uint32_t* value) const {
    if (offset > length || length - offset < 4) return false;
    const uint8_t* p = data + offset;
    *value = big_endian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                        : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
    return true;
  }
};

// Orientation tag (0x0112) of the first IFD of an APP1 "Exif" payload; 1 when it is missing,
// damaged or out of range.
int ExifOrientation(const uint8_t* payload, size_t length) {
  static const uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (length < sizeof kExifHeader || std::memcmp(payload, kExifHeader, sizeof kExifHeader) != 0) return 1;
  TiffReader tiff{payload + sizeof kExifHeader, length - sizeof kExifHeader, false};
  if (tiff.length < 8) return 1;
  if (tiff.data[0] == 'M' && tiff.data[1] == 'M') {
    tiff.big_endian = true;
  } else if (tiff.data[0] != 'I' || tiff.data[1] != 'I') {
    return 1;
  }
  uint32_t magic = 0, ifd = 0, entries = 0;
  if (!tiff.Read16(2, &magic) || magic != 42 || !tiff.Read32(4, &ifd) || !tiff.Read16(ifd, &entries)) return 1;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t entry = size_t{ifd} + 2 + size_t{i} * 12;
    uint32_t tag = 0, type = 0, count = 0, value = 0;
    if (!tiff.Read16(entry, &tag) || !tiff.Read16(entry + 2, &type) || !tiff.Read32(entry + 4, &count)) return 1;
    if (tag != 0x0112) continue;
    if (count < 1) return 1;
    if (type == 3) {  // SHORT
      if (!tiff.Read16(entry + 8, &value)) return 1;
    } else if (type == 4) {  // LONG
      if (!tiff.Read32(entry + 8, &value)) return 1;
    } else {
      return 1;
    }
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

int FindOrientation(j_decompress_ptr decompress) {
  for (jpeg_saved_marker_ptr marker = decompress->marker_list; marker; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1 || !marker->data) continue;
    if (marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
      return ExifOrientation(marker->data, marker->data_length);
    }
  }
  return 1;
}

// --- Check ------------------------------------------------------------------------------

// Whole-picture coefficient buffers: for progressive and multi-scan files libjpeg keeps every
// block of every component (64 coefficients of 2 bytes), padded to whole sampling units.
uint64_t CoefficientBytes(j_decompress_ptr decompress) {
  if (!jpeg_has_multiple_scans(decompress)) return 0;
  uint64_t bytes = 0;
  for (int c = 0; c < decompress->num_components; ++c) {
    const jpeg_component_info& component = decompress->comp_info[c];
    const uint64_t h = static_cast<uint64_t>(std::max(component.h_samp_factor, 1));
    const uint64_t v = static_cast<uint64_t>(std::max(component.v_samp_factor, 1));
    const uint64_t columns = (component.width_in_blocks + h - 1) / h * h;
    const uint64_t rows = (component.height_in_blocks + v - 1) / v * v;
    bytes = AddBytes(bytes, MultiplyBytes(MultiplyBytes(columns, rows), 64 * sizeof(JCOEF)));
  }
  return bytes;
}

// The declared picture and libjpeg's buffers against the scan data that follows the header and
// against the memory budget; libjpeg is held to what is left of the budget as well, so it fails
// rather than allocate beyond it.
bool JpegLoadAllowed(ImageLoadContext* context, JpegState* state, JDIMENSION width, JDIMENSION height) {
  j_decompress_ptr decompress = &state->decompress;
  const uint64_t scan_bytes = UnreadJpegBytes(state);
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t coefficients = CoefficientBytes(decompress);
  if (!InProportion(pixels, scan_bytes, kPixelsPerScanByte, kAlwaysPlausiblePixels) ||
      !InProportion(coefficients, scan_bytes, kCoefficientBytesPerScanByte, kAlwaysPlausibleCoefficientBytes)) {
    return false;
  }
  const uint64_t rows = MultiplyBytes(decompress->output_width, 64 * static_cast<uint64_t>(decompress->num_components));
  // Saved markers (EXIF) are copies of at most the whole file.
  const uint64_t library = AddBytes(AddBytes(AddBytes(coefficients, rows), kLibraryBytes), state->file_length);
  if (!LoadFitsBudget(context, library, width, height)) return false;
  const uint64_t room = context->memory_budget - (context->estimated_peak - library);
  decompress->mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(room, LONG_MAX));
  return true;
}

// Reads the header and starts decompression. Free of C++ objects with destructors: libjpeg
// longjmps back here on error, and everything is destroyed in that branch.
int32_t StartJpeg(ImageLoadContext* context, JpegState* state) {
  j_decompress_ptr decompress = &state->decompress;
  decompress->err = jpeg_std_error(&state->error.manager);
  state->error.manager.error_exit = JpegErrorExit;
  state->error.manager.output_message = SilentJpegMessage;
  state->error.manager.trace_level = 0;
  if (setjmp(state->error.jump)) {
    if (state->created) jpeg_destroy_decompress(decompress);
    return 0;
  }
  jpeg_create_decompress(decompress);
  state->created = true;
  state->progress.progress_monitor = LimitJpegScans;
  decompress->progress = &state->progress;
  UseJpegFileSource(decompress, &state->source, context->file);
  jpeg_save_markers(decompress, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(decompress, JPEG_APP0 + 2, 0xFFFF);
  if (jpeg_read_header(decompress, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(decompress);
    return 0;
  }

  switch (decompress->jpeg_color_space) {
    case JCS_GRAYSCALE:
      decompress->out_color_space = JCS_EXT_RGBA;
      context->colour.layout = SampleLayout::kGrey;
      break;
    case JCS_YCbCr:
    case JCS_RGB: decompress->out_color_space = JCS_EXT_RGBA; break;
    case JCS_YCCK:
    case JCS_CMYK:
      decompress->out_color_space = JCS_CMYK;
      context->colour.layout = SampleLayout::kCmykInverted;
      break;
    default: jpeg_destroy_decompress(decompress); return 0;
  }
  // A missing, incomplete or out-of-order chunk sequence gives no profile.
  if (!jpeg_read_icc_profile(decompress, &state->icc_profile, &state->icc_length)) state->icc_profile = nullptr;
  context->colour.icc_profile = state->icc_profile;
  context->colour.icc_length = state->icc_profile ? state->icc_length : 0;
  decompress->dct_method = JDCT_ISLOW;
  jpeg_calc_output_dimensions(decompress);
  state->orientation = FindOrientation(decompress);
  const bool swap = OrientationSwapsSides(state->orientation);
  const JDIMENSION width = swap ? decompress->output_height : decompress->output_width;
  const JDIMENSION height = swap ? decompress->output_width : decompress->output_height;
  // Every file can be read as a row stream (stored rows, four bytes a pixel).
  context->streams = true;
  if (!ImageSizeAllowed(width, height) || !JpegLoadAllowed(context, state, width, height)) {
    jpeg_destroy_decompress(decompress);
    return 0;
  }
  // CMYK rows are four samples wide and a turned picture is written pixel by pixel: both go
  // through a one-row sample buffer. Upright RGBA rows are decoded in place.
  if (decompress->out_color_space == JCS_CMYK || state->orientation != 1) {
    const JDIMENSION samples = decompress->output_width * static_cast<JDIMENSION>(decompress->out_color_components);
    state->sample_row =
        (*decompress->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(decompress), JPOOL_IMAGE, samples, 1);
  }
  jpeg_start_decompress(decompress);

  context->width = static_cast<int32_t>(width);
  context->height = static_cast<int32_t>(height);
  context->row_depth = 32;
  context->file_depth = decompress->out_color_space == JCS_CMYK ? 32 : 24;
  return 1;
}

void FreeJpegState(JpegState* state) {
  if (!state) return;
  std::free(state->icc_profile);
  std::free(state);
}

int32_t CheckJpeg(ImageLoadContext* context) {
  FILE* file = context->file;
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  if (end < 3 || std::fseek(file, 0, SEEK_SET) != 0) return 0;
  uint8_t marker[2];
  if (std::fread(marker, 1, 2, file) != 2 || marker[0] != 0xFF || marker[1] != 0xD8) return 0;

  auto* state = static_cast<JpegState*>(std::calloc(1, sizeof(JpegState)));
  if (!state) return 0;
  state->file_length = static_cast<uint64_t>(end);
  if (std::fseek(file, 0, SEEK_SET) != 0 || !StartJpeg(context, state)) {
    FreeJpegState(state);
    return 0;
  }
  context->slots[kStateSlot] = state;
  return 1;
}

// --- Decode -----------------------------------------------------------------------------

// Places the sample row's four-byte pixels: opaque RGBA, or the CMYK samples as stored, which
// the core converts.
void PutJpegRow(const JpegState* state, RowPlacement place, JDIMENSION width) {
  const JSAMPLE* in = state->sample_row[0];
  uint8_t* out = place.start;
  for (JDIMENSION x = 0; x < width; ++x, in += 4, out += place.step) std::memcpy(out, in, 4);
}

// Rows libjpeg did not deliver before a fatal error become opaque black, as 24-bit rows left
// zero would (for CMYK: inverted samples 0, 0, 0, 255, which the plain formula shows black).
void FillMissingRows(const JpegState* state, uint8_t* origin, ptrdiff_t pitch) {
  const JDIMENSION width = state->decompress.output_width;
  const JDIMENSION height = state->decompress.output_height;
  for (JDIMENSION y = state->decompress.output_scanline; y < height; ++y) {
    const RowPlacement place = PlaceRow(state->orientation, origin, pitch, width, height, y);
    uint8_t* out = place.start;
    for (JDIMENSION x = 0; x < width; ++x, out += place.step) out[3] = 255;
  }
}

// Free of C++ objects with destructors: an error longjmps back here and returns 0 with the
// rows decoded so far in place; the libjpeg objects stay for CleanupJpeg.
int32_t ReadJpegRows(JpegState* state, uint8_t* origin, ptrdiff_t pitch) {
  if (setjmp(state->error.jump)) {
    FillMissingRows(state, origin, pitch);
    return 0;
  }
  j_decompress_ptr decompress = &state->decompress;
  const JDIMENSION width = decompress->output_width;
  const JDIMENSION height = decompress->output_height;
  while (decompress->output_scanline < height) {
    const JDIMENSION y = decompress->output_scanline;
    if (!state->sample_row) {
      JSAMPROW rows[kBatchRows];
      JDIMENSION count = 0;
      for (; count < kBatchRows && y + count < height; ++count) rows[count] = origin + (y + count) * pitch;
      if (jpeg_read_scanlines(decompress, rows, count) == 0) break;
      continue;
    }
    if (jpeg_read_scanlines(decompress, state->sample_row, 1) != 1) break;
    PutJpegRow(state, PlaceRow(state->orientation, origin, pitch, width, height, y), width);
  }
  if (decompress->output_scanline < height) {
    FillMissingRows(state, origin, pitch);
    return 0;
  }
  jpeg_finish_decompress(decompress);
  return 1;
}

int32_t DecodeJpeg(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags) {
  auto* state = static_cast<JpegState*>(context->slots[kStateSlot]);
  if (!state || !buffer) return 0;
  ptrdiff_t step = pitch;
  if (flags & kDecodeBottomUp) {
    buffer += static_cast<ptrdiff_t>(context->height - 1) * pitch;
    step = -step;
  }
  return ReadJpegRows(state, buffer, step);
}

// The rows from `from` of a band that libjpeg did not deliver: opaque black, as FillMissingRows
// leaves them in a zero-filled picture. libjpeg decodes before it writes a row, so a call that
// fails has written none of its rows.
void FillMissingBandRows(const JpegState* state, uint8_t* const* rows, int32_t from, int32_t count) {
  const size_t bytes = 4 * static_cast<size_t>(state->decompress.output_width);
  for (int32_t i = from; i < count; ++i) {
    std::memset(rows[i], 0, bytes);
    for (size_t x = 3; x < bytes; x += 4) rows[i][x] = 255;
  }
}

// The next `count` stored rows, in the sample layout of the whole-picture decode, read with the
// same calls (bands of upright RGBA rows, else one row at a time). Free of C++ objects with
// destructors: an error longjmps back here.
bool ReadJpegStreamRows(ImageLoadContext* context, uint8_t* const* rows, int32_t count) {
  auto* state = static_cast<JpegState*>(context->slots[kStateSlot]);
  if (!state) return false;
  j_decompress_ptr decompress = &state->decompress;
  const JDIMENSION start = decompress->output_scanline;
  if (state->rows_failed) {
    FillMissingBandRows(state, rows, 0, count);
    return false;
  }
  if (setjmp(state->error.jump)) {
    state->rows_failed = true;
    FillMissingBandRows(state, rows, static_cast<int32_t>(decompress->output_scanline - start), count);
    return false;
  }
  const JDIMENSION end = std::min(start + static_cast<JDIMENSION>(count), decompress->output_height);
  const JDIMENSION batch = state->sample_row ? 1 : static_cast<JDIMENSION>(count);
  while (decompress->output_scanline < end) {
    const JDIMENSION y = decompress->output_scanline;
    JSAMPROW* band = const_cast<JSAMPROW*>(rows + (y - start));
    if (jpeg_read_scanlines(decompress, band, std::min(batch, end - y)) == 0) break;
  }
  if (decompress->output_scanline < end) {
    state->rows_failed = true;
    FillMissingBandRows(state, rows, static_cast<int32_t>(decompress->output_scanline - start), count);
    return false;
  }
  if (decompress->output_scanline == decompress->output_height) jpeg_finish_decompress(decompress);
  return true;
}

bool OpenJpegRows(ImageLoadContext* context, RowSource* source) {
  const auto* state = static_cast<const JpegState*>(context->slots[kStateSlot]);
  if (!state || state->decompress.output_scanline != 0) return false;
  source->width = static_cast<int32_t>(state->decompress.output_width);
  source->height = static_cast<int32_t>(state->decompress.output_height);
  source->orientation = state->orientation;
  source->read = ReadJpegStreamRows;
  return true;
}

void CleanupJpeg(ImageLoadContext* context) {
  auto* state = static_cast<JpegState*>(context->slots[kStateSlot]);
  if (!state) return;
  if (state->created) jpeg_destroy_decompress(&state->decompress);
  FreeJpegState(state);
  context->slots[kStateSlot] = nullptr;
}

const ImageDecoder kJpegDecoder{CheckJpeg, DecodeJpeg, CleanupJpeg, kFormatJpeg, OpenJpegRows};
bool g_registered = false;

}  // namespace

int RegisterJpegDecoder() {
  if (!g_registered) {
    g_registered = true;
    RegisterImageDecoder(&kJpegDecoder);
  }
  return 1;
}

}  // namespace pixolind
