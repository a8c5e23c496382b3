// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG 2000 decoder (JP2 files and bare codestreams) through OpenJPEG, decoding from an
// in-memory copy of the file inside the check; the decode entry converts the components to
// 8-bit interleaved rows (subsampled components upsampled; sYCC, e-sYCC and CMYK turned into
// RGB as OpenJPEG's own decoder tool turns them). The JP2 colour box is handed to the core:
// an ICC profile, or CIELab with its ranges and illuminant. Three components whose second is
// subsampled across are YCbCr, read as sYCC.
#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/core_share.h"
#include "image/format_ids.h"
#include "image/memory_budget.h"

namespace pixolind {

namespace {

constexpr uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kJp2Magic[4] = {0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kCodestreamStart[4] = {0xFF, 0x4F, 0xFF, 0x51};
constexpr size_t kHeadBytes = 12;
constexpr uint32_t kMaxDecodeThreads = 4;

enum Slot { kImageSlot = 0 };

struct Jpeg2000MemoryStream {
  const uint8_t* start;
  const uint8_t* cursor;
  uint64_t length;
};

uint64_t BytesLeft(const Jpeg2000MemoryStream* stream) {
  return stream->length - static_cast<uint64_t>(stream->cursor - stream->start);
}

OPJ_SIZE_T ReadMemory(void* destination, OPJ_SIZE_T n, void* user) {
  auto* stream = static_cast<Jpeg2000MemoryStream*>(user);
  const uint64_t k = std::min<uint64_t>(n, BytesLeft(stream));
  if (k == 0) return static_cast<OPJ_SIZE_T>(-1);
  std::memcpy(destination, stream->cursor, static_cast<size_t>(k));
  stream->cursor += k;
  return static_cast<OPJ_SIZE_T>(k);
}

// An input stream is never written; OpenJPEG only requires the function to exist.
OPJ_SIZE_T WriteMemory(void*, OPJ_SIZE_T, void*) { return static_cast<OPJ_SIZE_T>(-1); }

OPJ_OFF_T SkipMemory(OPJ_OFF_T n, void* user) {
  auto* stream = static_cast<Jpeg2000MemoryStream*>(user);
  if (n >= 0) {
    stream->cursor += std::min<uint64_t>(static_cast<uint64_t>(n), BytesLeft(stream));
  } else {
    const uint64_t back = uint64_t{0} - static_cast<uint64_t>(n);
    stream->cursor -= std::min<uint64_t>(back, static_cast<uint64_t>(stream->cursor - stream->start));
  }
  return n;
}

OPJ_BOOL SeekMemory(OPJ_OFF_T position, void* user) {
  auto* stream = static_cast<Jpeg2000MemoryStream*>(user);
  if (position < 0) return OPJ_FALSE;
  stream->cursor = stream->start + std::min<uint64_t>(static_cast<uint64_t>(position), stream->length);
  return static_cast<uint64_t>(position) <= stream->length ? OPJ_TRUE : OPJ_FALSE;
}

void SilentHandler(const char*, void*) {}

void SetSilentHandlers(opj_codec_t* codec) {
  opj_set_info_handler(codec, SilentHandler, nullptr);
  opj_set_warning_handler(codec, SilentHandler, nullptr);
  opj_set_error_handler(codec, SilentHandler, nullptr);
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Component sizes follow from the reference grid; OpenJPEG fills comps[].w/h only when decoding,
// so the header is judged by these before anything of the picture's size is allocated.
bool HeaderSizesAllowed(const opj_image_t* image) {
  // Fewer than 3 components may still become 3 through a JP2 palette, so that count is judged
  // after decoding; more than 4 never becomes a picture.
  if (!image || !image->comps || image->numcomps < 1 || image->numcomps > 4) return false;
  if (image->x1 <= image->x0 || image->y1 <= image->y0) return false;
  for (OPJ_UINT32 i = 0; i < image->numcomps; ++i) {
    const opj_image_comp_t& comp = image->comps[i];
    if (comp.dx == 0 || comp.dy == 0) return false;
    const int64_t w = CeilDiv(image->x1, comp.dx) - CeilDiv(image->x0, comp.dx);
    const int64_t h = CeilDiv(image->y1, comp.dy) - CeilDiv(image->y0, comp.dy);
    if (!ImageSizeAllowed(w, h)) return false;
  }
  return true;
}

uint64_t ReadBe(const uint8_t* data, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = (value << 8) | data[i];
  return value;
}

struct Box {
  const uint8_t* type;
  uint64_t content;
  uint64_t end;  // a box longer than its container is cut at the container's end
};

// Reads the box header at `pos`; false when no well-formed box starts there before `end`.
bool ReadBox(const uint8_t* data, uint64_t pos, uint64_t end, Box* box) {
  if (pos >= end || end - pos < 8) return false;
  uint64_t size = ReadBe(data + pos, 4);
  uint64_t header = 8;
  if (size == 1) {
    if (end - pos < 16) return false;
    size = ReadBe(data + pos + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = end - pos;  // the last box runs to the end
  }
  if (size < header) return false;
  *box = Box{data + pos + 4, pos + header, size > end - pos ? end : pos + size};
  return true;
}

// What the JP2 boxes before the codestream say.
struct Jp2Boxes {
  uint64_t codestream = 0;
  uint32_t palette_channels = 0;  // the most of any palette box
  uint64_t colour = 0;            // content of the first colour box, colr (0: none)
  uint64_t colour_end = 0;
};

// Walks the JP2 boxes to the codestream box, noting the largest channel count of a palette box
// (applying a palette allocates one picture-sized plane per channel) and the first colour box,
// the one a JP2 reader uses.
bool FindJp2Codestream(const uint8_t* data, uint64_t length, Jp2Boxes* boxes) {
  Box box;
  for (uint64_t pos = 0; ReadBox(data, pos, length, &box); pos = box.end) {
    if (std::memcmp(box.type, "jp2c", 4) == 0) {
      boxes->codestream = box.content;
      return true;
    }
    if (std::memcmp(box.type, "jp2h", 4) != 0) continue;
    Box child;
    for (uint64_t at = box.content; ReadBox(data, at, box.end, &child); at = child.end) {
      if (std::memcmp(child.type, "pclr", 4) == 0 && child.end - child.content >= 3) {
        boxes->palette_channels = std::max<uint32_t>(boxes->palette_channels, data[child.content + 2]);
      } else if (std::memcmp(child.type, "colr", 4) == 0 && boxes->colour == 0) {
        boxes->colour = child.content;
        boxes->colour_end = child.end;
      }
    }
  }
  return false;
}

// Judges the image-and-tile-size marker (which must follow the start of the codestream) before
// OpenJPEG reads the header: OpenJPEG sets up every tile for every component while reading it,
// so a file of a few bytes could otherwise cost seconds and hundreds of megabytes. At most 4
// components, every component within the picture limits, and no more tiles than one per
// 64 x 64 pixels of the picture (at least 1024).
bool SizeMarkerAllowed(const uint8_t* data, uint64_t length, uint64_t start) {
  constexpr uint64_t kFixedBytes = 42;  // SOC, SIZ marker and length, fields up to Csiz
  if (start > length || length - start < kFixedBytes) return false;
  const uint8_t* siz = data + start;
  if (std::memcmp(siz, kCodestreamStart, 4) != 0) return false;
  const uint64_t x1 = ReadBe(siz + 8, 4), y1 = ReadBe(siz + 12, 4);
  const uint64_t x0 = ReadBe(siz + 16, 4), y0 = ReadBe(siz + 20, 4);
  const uint64_t tile_w = ReadBe(siz + 24, 4), tile_h = ReadBe(siz + 28, 4);
  const uint64_t tile_x0 = ReadBe(siz + 32, 4), tile_y0 = ReadBe(siz + 36, 4);
  const uint64_t components = ReadBe(siz + 40, 2);
  if (components < 1 || components > 4 || length - start < kFixedBytes + 3 * components) return false;
  if (x1 <= x0 || y1 <= y0 || tile_w == 0 || tile_h == 0 || tile_x0 >= x1 || tile_y0 >= y1) return false;
  const uint64_t tiles = ((x1 - tile_x0 + tile_w - 1) / tile_w) * ((y1 - tile_y0 + tile_h - 1) / tile_h);
  if (tiles > std::max<uint64_t>(1024, (x1 - x0) * (y1 - y0) / 4096)) return false;
  for (uint64_t i = 0; i < components; ++i) {
    const int64_t dx = siz[kFixedBytes + 3 * i + 1], dy = siz[kFixedBytes + 3 * i + 2];
    if (dx == 0 || dy == 0) return false;
    const int64_t w = CeilDiv(static_cast<int64_t>(x1), dx) - CeilDiv(static_cast<int64_t>(x0), dx);
    const int64_t h = CeilDiv(static_cast<int64_t>(y1), dy) - CeilDiv(static_cast<int64_t>(y0), dy);
    if (!ImageSizeAllowed(w, h)) return false;
  }
  return true;
}

// --- Memory of a load, judged from the main and tile-part headers before OpenJPEG runs ---
//
// OpenJPEG keeps a record of some 10 KB for every tile, about 500 bytes for every code-block
// (the record, ten segment records, its tag-tree nodes and a decode job) and about 160 for
// every precinct of every band, and a 32-bit plane per component. A few bytes of codestream
// can declare millions of code-blocks, so the layout is counted here from SIZ, COD and COC
// (the main header's, and each tile's own) and the load is refused when it is out of all
// proportion to the codestream's tile data or beyond the memory budget.

constexpr uint64_t kTileRecordBytes = 7400;     // coding parameters and codestream index
constexpr uint64_t kTileComponentBytes = 1100;  // per component of every tile
constexpr uint64_t kCodeBlockBytes = 512;
constexpr uint64_t kPrecinctBytes = 160;  // per precinct and band
constexpr uint64_t kRecordBytesPerDataByte = 4096;
constexpr uint64_t kAlwaysPlausibleRecords = uint64_t{8} << 20;
// A lossy codestream at the highest ratios in use carries under 1000 pixels a byte; only a
// blank picture goes further.
constexpr uint64_t kPixelsPerDataByte = 2048;
constexpr uint32_t kMaxLevels = 32;

struct CodingStyle {
  uint32_t levels = 5;
  uint32_t cblk_w = 6, cblk_h = 6;  // exponents
  uint8_t precinct_w[kMaxLevels + 1], precinct_h[kMaxLevels + 1];
  CodingStyle() {
    std::memset(precinct_w, 15, sizeof precinct_w);
    std::memset(precinct_h, 15, sizeof precinct_h);
  }
};

struct Layout {
  uint64_t x0, y0, x1, y1, tile_w, tile_h, tile_x0, tile_y0;
  uint32_t components;
  uint32_t dx[4], dy[4];
  uint64_t columns, rows;
  CodingStyle style[4];  // the main header's, per component
};

// SPcod or SPcoc at `p` (levels, code-block exponents, style, transform, precinct sizes when
// `precincts`), values clamped to what OpenJPEG accepts; false when the segment is too short.
bool ReadCodingStyle(const uint8_t* p, uint64_t bytes, bool precincts, CodingStyle* style) {
  if (bytes < 5) return false;
  style->levels = std::min<uint32_t>(p[0], kMaxLevels);
  style->cblk_w = std::clamp<uint32_t>(p[1] + 2u, 2, 10);
  style->cblk_h = std::clamp<uint32_t>(p[2] + 2u, 2, 10);
  if (!precincts) return true;
  for (uint32_t r = 0; r <= style->levels && 5 + r < bytes; ++r) {
    style->precinct_w[r] = p[5 + r] & 15;
    style->precinct_h[r] = p[5 + r] >> 4;
  }
  return true;
}

// Reads a COD (all components) or COC (one component) segment into `styles`.
void ReadCodingMarker(const uint8_t* marker, uint64_t segment, uint32_t components, CodingStyle* styles) {
  const uint8_t* body = marker + 4;
  const uint64_t bytes = segment - 2;
  if (marker[1] == 0x52 && bytes >= 5) {  // COD: Scod, progression, layers, transform
    CodingStyle style;
    if (!ReadCodingStyle(body + 5, bytes - 5, body[0] & 1, &style)) return;
    for (uint32_t c = 0; c < components; ++c) styles[c] = style;
  } else if (marker[1] == 0x53 && bytes >= 2 && body[0] < components) {  // COC: Ccoc, Scoc
    ReadCodingStyle(body + 2, bytes - 2, body[1] & 1, &styles[body[0]]);
  }
}

int64_t CeilShift(int64_t value, uint32_t shift) {
  const int64_t unit = int64_t{1} << shift;
  return value >= 0 ? (value + unit - 1) / unit : -((-value) / unit);
}
int64_t FloorShift(int64_t value, uint32_t shift) { return CeilShift(value - (int64_t{1} << shift) + 1, shift); }

// Cells of a 2^size grid that [begin, end) touches.
uint64_t GridCells(int64_t begin, int64_t end, uint32_t size) {
  return end > begin ? static_cast<uint64_t>(CeilShift(end, size) - FloorShift(begin, size)) : 0;
}

struct RecordCount {
  uint64_t code_blocks = 0;
  uint64_t precincts = 0;
};

// One axis of the tiles [first, last) (tile origin and size, picture bounds [low, high), the
// component's sampling step). A tile's records are the product of its column's and its row's
// counts, so over a block of tiles they are the product of the two axes' sums.
struct Axis {
  uint64_t first, last, origin, size, low, high;
  uint32_t sampling;
};

// Code-blocks of one band (offset 0 or 1 on this axis) and precincts of resolution r, summed
// along the axis.
void AxisCounts(const Axis& axis, uint32_t levels, uint32_t r, uint32_t band_offset, uint32_t precinct, uint32_t cblk,
                uint64_t* blocks, uint64_t* precincts) {
  // Code-blocks never cross a precinct: above resolution 0 a band's precinct is half as wide.
  cblk = std::min(cblk, r == 0 ? precinct : precinct - (precinct > 0));
  const uint32_t level = r == 0 ? levels : levels - r + 1;
  const int64_t shift = r == 0 ? 0 : int64_t{band_offset} << (level - 1);
  for (uint64_t t = axis.first; t < axis.last; ++t) {
    const auto begin = static_cast<int64_t>(std::max(axis.origin + t * axis.size, axis.low));
    const auto end = static_cast<int64_t>(std::min(axis.origin + (t + 1) * axis.size, axis.high));
    const int64_t component_begin = CeilDiv(begin, axis.sampling), component_end = CeilDiv(end, axis.sampling);
    *precincts += GridCells(CeilShift(component_begin, levels - r), CeilShift(component_end, levels - r), precinct);
    *blocks += GridCells(CeilShift(component_begin - shift, level), CeilShift(component_end - shift, level), cblk);
  }
}

// Records of the tiles in columns [c0, c1) and rows [r0, r1) with the given coding styles.
RecordCount CountRecords(const Layout& layout, const CodingStyle* styles, uint64_t c0, uint64_t c1, uint64_t r0,
                         uint64_t r1) {
  RecordCount count;
  for (uint32_t c = 0; c < layout.components; ++c) {
    const CodingStyle& style = styles[c];
    const Axis x{c0, c1, layout.tile_x0, layout.tile_w, layout.x0, layout.x1, layout.dx[c]};
    const Axis y{r0, r1, layout.tile_y0, layout.tile_h, layout.y0, layout.y1, layout.dy[c]};
    for (uint32_t r = 0; r <= style.levels; ++r) {
      // LL at resolution 0; HL (1, 0), LH (0, 1) and HH (1, 1) above it.
      const int bands = r == 0 ? 1 : 3;
      for (int b = 0; b < bands; ++b) {
        const uint32_t ox = r == 0 || b == 1 ? 0 : 1, oy = r == 0 || b == 0 ? 0 : 1;
        uint64_t bx = 0, by = 0, px = 0, py = 0;
        AxisCounts(x, style.levels, r, ox, style.precinct_w[r], style.cblk_w, &bx, &px);
        AxisCounts(y, style.levels, r, oy, style.precinct_h[r], style.cblk_h, &by, &py);
        count.code_blocks = AddBytes(count.code_blocks, MultiplyBytes(bx, by));
        count.precincts = AddBytes(count.precincts, MultiplyBytes(px, py));
      }
    }
  }
  return count;
}

uint64_t RecordBytes(const RecordCount& count) {
  return AddBytes(MultiplyBytes(count.code_blocks, kCodeBlockBytes), MultiplyBytes(count.precincts, kPrecinctBytes));
}

// Walks the marker segments from `at` to the first of `stop` (SOT in the main header, SOD in a
// tile-part header), reading coding styles into `styles`; the stop marker's position, or 0.
uint64_t WalkHeader(const uint8_t* data, uint64_t length, uint64_t at, uint8_t stop, uint32_t components,
                    CodingStyle* styles, bool* coding_seen) {
  while (at + 4 <= length && data[at] == 0xFF) {
    if (data[at + 1] == stop) return at;
    const uint64_t segment = ReadBe(data + at + 2, 2);
    if (segment < 2 || at + 2 + segment > length) return 0;
    if (data[at + 1] == 0x52 || data[at + 1] == 0x53) {
      ReadCodingMarker(data + at, segment, components, styles);
      if (coding_seen) *coding_seen = true;
    }
    at += 2 + segment;
  }
  return 0;
}

// Reads SIZ (checked already by SizeMarkerAllowed) into `layout`.
void ReadLayout(const uint8_t* siz, Layout* layout) {
  layout->x1 = ReadBe(siz + 8, 4), layout->y1 = ReadBe(siz + 12, 4);
  layout->x0 = ReadBe(siz + 16, 4), layout->y0 = ReadBe(siz + 20, 4);
  layout->tile_w = ReadBe(siz + 24, 4), layout->tile_h = ReadBe(siz + 28, 4);
  layout->tile_x0 = ReadBe(siz + 32, 4), layout->tile_y0 = ReadBe(siz + 36, 4);
  layout->components = static_cast<uint32_t>(ReadBe(siz + 40, 2));
  for (uint32_t c = 0; c < layout->components; ++c) {
    layout->dx[c] = siz[43 + 3 * c];
    layout->dy[c] = siz[44 + 3 * c];
  }
  layout->columns = (layout->x1 - layout->tile_x0 + layout->tile_w - 1) / layout->tile_w;
  layout->rows = (layout->y1 - layout->tile_y0 + layout->tile_h - 1) / layout->tile_h;
}

// Judges the codestream at `start` (SIZ allowed already) before OpenJPEG reads it: bare
// codestreams of fewer than 3 components (without a palette they never become a picture),
// the records and planes OpenJPEG will keep against the tile data and the memory budget.
bool LayoutWithinLimits(ImageLoadContext* context, const uint8_t* data, uint64_t length, uint64_t start,
                        uint32_t palette_channels) {
  Layout layout;
  ReadLayout(data + start, &layout);
  if (layout.components < 3 && palette_channels == 0) return false;
  const uint64_t siz_end = start + 4 + ReadBe(data + start + 4, 2);
  const uint64_t first_tile = WalkHeader(data, length, siz_end, 0x90, layout.components, layout.style, nullptr);
  const uint64_t tile_data = first_tile ? length - first_tile : 0;
  const uint64_t tiles = layout.columns * layout.rows;

  uint64_t records = MultiplyBytes(tiles, kTileRecordBytes + kTileComponentBytes * layout.components);
  if (!InProportion(records, tile_data, kRecordBytesPerDataByte, kAlwaysPlausibleRecords)) return false;
  records = AddBytes(records, RecordBytes(CountRecords(layout, layout.style, 0, layout.columns, 0, layout.rows)));
  // A tile with coding styles of its own adds its own records (counted on top of the main ones).
  for (uint64_t at = first_tile; at && at + 12 <= length && data[at] == 0xFF && data[at + 1] == 0x90;) {
    const uint64_t tile = ReadBe(data + at + 4, 2), part_length = ReadBe(data + at + 6, 4);
    CodingStyle styles[4] = {layout.style[0], layout.style[1], layout.style[2], layout.style[3]};
    bool own = false;
    WalkHeader(data, length, at + 12, 0x93, layout.components, styles, &own);
    if (own && tile < tiles) {
      const uint64_t column = tile % layout.columns, row = tile / layout.columns;
      records = AddBytes(records, RecordBytes(CountRecords(layout, styles, column, column + 1, row, row + 1)));
    }
    if (part_length < 14 || part_length > length - at) break;
    at += part_length;
  }
  if (!InProportion(records, tile_data, kRecordBytesPerDataByte, kAlwaysPlausibleRecords)) return false;

  const int64_t width =
      CeilDiv(static_cast<int64_t>(layout.x1), layout.dx[0]) - CeilDiv(static_cast<int64_t>(layout.x0), layout.dx[0]);
  const int64_t height =
      CeilDiv(static_cast<int64_t>(layout.y1), layout.dy[0]) - CeilDiv(static_cast<int64_t>(layout.y0), layout.dy[0]);
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (!InProportion(pixels, tile_data, kPixelsPerDataByte, kAlwaysPlausiblePixels)) return false;

  // Planes: one per component (a palette adds one per channel), and the tile being decoded
  // beside them when there are several.
  uint64_t planes = 0;
  for (uint32_t c = 0; c < layout.components; ++c) {
    const int64_t w =
        CeilDiv(static_cast<int64_t>(layout.x1), layout.dx[c]) - CeilDiv(static_cast<int64_t>(layout.x0), layout.dx[c]);
    const int64_t h =
        CeilDiv(static_cast<int64_t>(layout.y1), layout.dy[c]) - CeilDiv(static_cast<int64_t>(layout.y0), layout.dy[c]);
    planes = AddBytes(planes, PictureBytes(w, h));
  }
  planes = AddBytes(planes, MultiplyBytes(palette_channels, PictureBytes(width, height)));
  if (tiles > 1) {
    planes =
        AddBytes(planes, MultiplyBytes(layout.components, PictureBytes(std::min<uint64_t>(layout.tile_w, width),
                                                                       std::min<uint64_t>(layout.tile_h, height))));
  }
  const uint64_t working = AddBytes(AddBytes(MultiplyBytes(length, 2), records), planes);
  return LoadFitsBudget(context, working, width, height);
}

bool HeaderPlausible(ImageLoadContext* context, const uint8_t* data, uint64_t length, OPJ_CODEC_FORMAT format,
                     Jp2Boxes* boxes) {
  if (format == OPJ_CODEC_JP2 && (!FindJp2Codestream(data, length, boxes) || boxes->palette_channels > 4)) {
    return false;
  }
  return SizeMarkerAllowed(data, length, boxes->codestream) &&
         LayoutWithinLimits(context, data, length, boxes->codestream, boxes->palette_channels);
}

bool DecodedImageUsable(const opj_image_t* image) {
  if (!image || !image->comps || (image->numcomps != 3 && image->numcomps != 4)) return false;
  if (!ImageSizeAllowed(image->comps[0].w, image->comps[0].h)) return false;
  for (OPJ_UINT32 i = 0; i < image->numcomps; ++i) {
    const opj_image_comp_t& comp = image->comps[i];
    if (!comp.data || comp.dx == 0 || comp.dy == 0 || !ImageSizeAllowed(comp.w, comp.h)) return false;
  }
  return true;
}

uint32_t DecodeThreadCount() {
  if (!opj_has_thread_support()) return 0;
  return std::min(StageCores(), kMaxDecodeThreads);
}

// Decodes the whole file copy; nullptr when OpenJPEG cannot read it or the picture is refused.
opj_image_t* DecodeCodestream(const uint8_t* data, uint64_t length, OPJ_CODEC_FORMAT format) {
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_codec_t* codec = opj_create_decompress(format);
  if (!codec) return nullptr;
  SetSilentHandlers(codec);
  opj_setup_decoder(codec, &parameters);
  const uint32_t threads = DecodeThreadCount();
  if (threads > 1) opj_codec_set_threads(codec, static_cast<int>(threads));

  Jpeg2000MemoryStream memory{data, data, length};
  opj_stream_t* stream = opj_stream_create(static_cast<OPJ_SIZE_T>(length), OPJ_TRUE);
  opj_image_t* image = nullptr;
  bool ok = false;
  if (stream) {
    opj_stream_set_user_data(stream, &memory, nullptr);
    opj_stream_set_user_data_length(stream, length);
    opj_stream_set_read_function(stream, ReadMemory);
    opj_stream_set_write_function(stream, WriteMemory);
    opj_stream_set_skip_function(stream, SkipMemory);
    opj_stream_set_seek_function(stream, SeekMemory);
    ok = opj_read_header(stream, codec, &image) && HeaderSizesAllowed(image) && opj_decode(codec, stream, image) &&
         DecodedImageUsable(image);
    opj_stream_destroy(stream);
  }
  opj_destroy_codec(codec);
  if (!ok && image) {
    opj_image_destroy(image);
    image = nullptr;
  }
  return image;
}

// CIELab illuminants of the colour box (the letters in a 32-bit code) and their chromaticity.
struct Illuminant {
  uint32_t code;
  double x;
  double y;
};
constexpr Illuminant kIlluminants[] = {
    {0x00443530, 0.3457, 0.3585},  // D50
    {0x00443635, 0.3127, 0.3290},  // D65
    {0x00443735, 0.2990, 0.3149},  // D75
    {0x00005341, 0.4476, 0.4074},  // SA
    {0x00005343, 0.3101, 0.3162},  // SC
    {0x00004632, 0.3721, 0.3751},  // F2
    {0x00004637, 0.3129, 0.3292},  // F7
    {0x00463131, 0.3805, 0.3769},  // F11
};

// The CIELab encoding of an enumerated colour box (method 1, space 14): L* = (s - OL) x RL /
// (2^prec - 1), and so on, with the defaults RL = 100, RA = 170, RB = 200, OL = 0,
// OA = 2^(prec - 1), OB = 2^(prec - 2) + 2^(prec - 3), illuminant D50, unless the box gives
// all seven fields. The core reads the 8-bit sample b as s / (2^prec - 1) = b / 255.
LabEncoding Jp2LabEncoding(const uint8_t* box, uint64_t size, const opj_image_t* image) {
  double range[3] = {100.0, 170.0, 200.0};
  double offset[3];
  double max[3];
  for (int c = 0; c < 3; ++c) max[c] = std::ldexp(1.0, static_cast<int>(image->comps[c].prec)) - 1.0;
  offset[0] = 0.0;
  offset[1] = (max[1] + 1.0) / 2.0;
  offset[2] = (max[2] + 1.0) * 0.375;
  LabEncoding lab;
  if (size >= 35) {
    for (int c = 0; c < 3; ++c) {
      range[c] = static_cast<double>(ReadBe(box + 7 + 8 * c, 4));
      offset[c] = static_cast<double>(ReadBe(box + 11 + 8 * c, 4));
    }
    const uint64_t code = ReadBe(box + 31, 4);
    for (const Illuminant& illuminant : kIlluminants) {
      if (illuminant.code == code) {
        lab.white_x = illuminant.x;
        lab.white_y = illuminant.y;
      }
    }
  }
  for (int c = 0; c < 3; ++c) {
    lab.range[c] = range[c];
    lab.offset[c] = offset[c] / max[c];
  }
  return lab;
}

// Three components whose first is sampled alike in both directions and whose second is
// sampled more coarsely across are YCbCr, read as sYCC, whatever the colour box says (as
// OpenJPEG's own decoder tool reads them).
bool SubsampledYcc(const opj_image_t* image) {
  return image->numcomps == 3 && image->comps[0].dx == image->comps[0].dy && image->comps[1].dx != 1;
}

// Fills the context's colour description from the colour box (or, for a bare codestream, the
// component layout). The profile bytes belong to the decoded image. CMYK declared by the box
// is turned into RGB by the decode entry itself, so the core gets RGB rows.
void DescribeColour(const uint8_t* data, const Jp2Boxes& boxes, OPJ_CODEC_FORMAT format, opj_image_t* image,
                    ImageLoadContext* context) {
  SourceColour& colour = context->colour;
  if (image->color_space != OPJ_CLRSPC_SYCC && SubsampledYcc(image)) image->color_space = OPJ_CLRSPC_SYCC;
  if (format == OPJ_CODEC_J2K) return;
  if (image->icc_profile_buf && image->icc_profile_len > 0) {
    colour.icc_profile = image->icc_profile_buf;
    colour.icc_length = image->icc_profile_len;
    // A four-component picture with a CMYK profile holds inks, not colour and alpha.
    const bool cmyk_profile = image->icc_profile_len >= 20 && std::memcmp(image->icc_profile_buf + 16, "CMYK", 4) == 0;
    if (image->numcomps == 4 && cmyk_profile) colour.layout = SampleLayout::kCmyk;
    return;
  }
  const uint64_t size = boxes.colour_end - boxes.colour;
  if (boxes.colour != 0 && size >= 7 && data[boxes.colour] == 1 && ReadBe(data + boxes.colour + 3, 4) == 14) {
    colour.layout = SampleLayout::kLab;
    colour.lab = Jp2LabEncoding(data + boxes.colour, size, image);
  }
}

int32_t CheckJpeg2000(ImageLoadContext* context) {
  FILE* file = context->file;
  if (!file || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  if (end < 13 || std::fseek(file, 0, SEEK_SET) != 0) return 0;
  uint8_t head[kHeadBytes];
  if (std::fread(head, 1, kHeadBytes, file) != kHeadBytes) return 0;
  OPJ_CODEC_FORMAT format;
  if (std::memcmp(head, kJp2Signature, sizeof kJp2Signature) == 0 || std::memcmp(head, kJp2Magic, 4) == 0) {
    format = OPJ_CODEC_JP2;
  } else if (std::memcmp(head, kCodestreamStart, 4) == 0) {
    format = OPJ_CODEC_J2K;
  } else {
    return 0;
  }
  const size_t file_length = static_cast<size_t>(end);
  if (!LoadFitsBudget(context, file_length, 0, 0)) return 0;
  auto* data = static_cast<uint8_t*>(std::malloc(file_length));
  if (!data) return 0;
  std::memcpy(data, head, kHeadBytes);
  const uint64_t length = kHeadBytes + std::fread(data + kHeadBytes, 1, file_length - kHeadBytes, file);
  Jp2Boxes boxes;
  opj_image_t* image =
      HeaderPlausible(context, data, length, format, &boxes) ? DecodeCodestream(data, length, format) : nullptr;
  if (image) DescribeColour(data, boxes, format, image, context);
  std::free(data);
  if (!image) return 0;
  context->width = static_cast<int32_t>(image->comps[0].w);
  context->height = static_cast<int32_t>(image->comps[0].h);
  context->row_depth = static_cast<int32_t>(image->numcomps * 8);
  context->file_depth = context->row_depth;
  context->slots[kImageSlot] = image;
  return 1;
}

// The byte of an unsigned sample value: 9 to 16 bits keep their top 8 bits, 1 to 7 bits are
// scaled up to the full range.
uint8_t UnsignedToByte(int64_t value, uint32_t prec) {
  const int64_t max = (int64_t{1} << prec) - 1;
  if (prec > 8) return static_cast<uint8_t>(value >> (prec - 8));
  if (prec == 8) return static_cast<uint8_t>(value);
  return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

// Where each output column (or row) of the picture reads in one component: a component sampled
// more coarsely than component 0 is stretched over the whole picture (nearest sample on the
// reference grid); any other component is read at the same index and clipped to its size.
// -1 marks positions the component does not cover.
void MapAxis(int64_t out_size, uint32_t base_offset, uint32_t base_step, uint32_t offset, uint32_t step, uint32_t size,
             int32_t* map) {
  for (int64_t i = 0; i < out_size; ++i) {
    int64_t index;
    if (step > base_step) {
      const int64_t grid = (int64_t{base_offset} + i) * base_step;
      index = std::clamp<int64_t>(grid / step - offset, 0, int64_t{size} - 1);
    } else {
      index = i < size ? i : -1;
    }
    map[i] = static_cast<int32_t>(index);
  }
}

// One component's way into the picture: the sample each output column and row reads, and the
// byte of every sample value (signed samples offset by half their range first).
struct Plane {
  const OPJ_INT32* data = nullptr;
  uint32_t stride = 0;
  uint32_t prec = 0;
  int64_t offset = 0;
  int64_t max = 0;
  int32_t* columns = nullptr;
  int32_t* rows = nullptr;
  uint8_t* bytes = nullptr;  // null for components deeper than 16 bits, which are not copied

  int32_t covered = 0;    // columns[x] >= 0 exactly for x < covered
  bool identity = false;  // columns[x] == x for x < covered

  // One comparison in the common case: a negative value wraps above max.
  size_t Unsigned(OPJ_INT32 sample) const {
    const auto value = static_cast<uint64_t>(int64_t{sample} + offset);
    if (value <= static_cast<uint64_t>(max)) return static_cast<size_t>(value);
    return static_cast<int64_t>(value) < 0 ? 0 : static_cast<size_t>(max);
  }
};

struct Planes {
  Plane plane[4];
  ~Planes() {
    for (Plane& p : plane) {
      std::free(p.columns);
      std::free(p.rows);
      std::free(p.bytes);
    }
  }
};

// `rounded`: samples deeper than 8 bits are rounded to the nearest byte instead of keeping
// their top 8 bits (CIELab, whose offsets are fractions of the full scale).
bool SetUpPlane(const opj_image_t* image, uint32_t c, int32_t width, int32_t height, bool rounded, Plane* plane) {
  const opj_image_comp_t& comp = image->comps[c];
  const opj_image_comp_t& base = image->comps[0];
  plane->data = comp.data;
  plane->stride = comp.w;
  plane->columns = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(width)));
  plane->rows = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(height)));
  if (!plane->columns || !plane->rows) return false;
  MapAxis(width, base.x0, base.dx, comp.x0, comp.dx, comp.w, plane->columns);
  MapAxis(height, base.y0, base.dy, comp.y0, comp.dy, comp.h, plane->rows);
  plane->identity = comp.dx <= base.dx;
  plane->covered = plane->identity ? std::min<int32_t>(width, static_cast<int32_t>(comp.w)) : width;
  if (comp.prec < 1 || comp.prec > 16) return true;
  plane->prec = comp.prec;
  plane->max = (int64_t{1} << comp.prec) - 1;
  plane->offset = comp.sgnd ? int64_t{1} << (comp.prec - 1) : 0;
  plane->bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(plane->max) + 1));
  if (!plane->bytes) return false;
  for (int64_t value = 0; value <= plane->max; ++value) {
    plane->bytes[value] =
        rounded ? static_cast<uint8_t>((value * 255 + plane->max / 2) / plane->max) : UnsignedToByte(value, comp.prec);
  }
  return true;
}

// How the decode entry turns the components into colour: as they are, or by one of the
// conversions that OpenJPEG's own decoder tool applies for the colour space, with its
// arithmetic step for step, so that both give the same bytes.
enum class RowColour { kAsDecoded, kSycc, kEsycc, kCmyk };

bool SameSampling(const opj_image_t* image, uint32_t count) {
  for (uint32_t c = 1; c < count; ++c) {
    if (image->comps[c].dx != image->comps[0].dx || image->comps[c].dy != image->comps[0].dy) return false;
  }
  return true;
}

RowColour ChooseRowColour(const opj_image_t* image, const SourceColour& colour, const Plane* planes) {
  const bool bytes = planes[0].bytes && planes[1].bytes && planes[2].bytes;
  switch (image->color_space) {
    case OPJ_CLRSPC_SYCC: return bytes ? RowColour::kSycc : RowColour::kAsDecoded;
    case OPJ_CLRSPC_EYCC: return bytes && SameSampling(image, 3) ? RowColour::kEsycc : RowColour::kAsDecoded;
    case OPJ_CLRSPC_CMYK:
      // With a profile the core converts the inks through it.
      return image->numcomps == 4 && !colour.icc_profile && bytes && planes[3].bytes && SameSampling(image, 4)
                 ? RowColour::kCmyk
                 : RowColour::kAsDecoded;
    default: return RowColour::kAsDecoded;
  }
}

// The sample of component c under output pixel x of the row, or `fallback` where the component
// does not cover it.
int64_t SampleAt(const Plane& plane, const OPJ_INT32* line, int32_t x, int64_t fallback) {
  const int32_t column = line ? plane.columns[x] : -1;
  return column >= 0 ? line[column] : fallback;
}

const OPJ_INT32* PlaneLine(const Plane& plane, int32_t y) {
  return plane.rows[y] >= 0 ? plane.data + static_cast<size_t>(plane.rows[y]) * plane.stride : nullptr;
}

// sYCC (ITU-R BT.601 full range) to RGB at component 0's precision: the chroma terms cut
// toward zero and the sums clipped to the range, then the byte of component 0's scale.
// Chroma that its component does not cover counts as neutral.
void SyccRow(const opj_image_t* image, const Plane* planes, int32_t y, int32_t width, uint32_t numcomps, uint8_t* row) {
  const OPJ_INT32* lines[3] = {PlaneLine(planes[0], y), PlaneLine(planes[1], y), PlaneLine(planes[2], y)};
  if (!lines[0]) return;
  const uint32_t prec = image->comps[0].prec;
  const int64_t offset = int64_t{1} << (prec - 1), top = (int64_t{1} << prec) - 1;
  const auto byte = [&](int64_t v) { return planes[0].bytes[std::clamp<int64_t>(v, 0, top)]; };
  for (int32_t x = 0; x < width; ++x) {
    if (planes[0].columns[x] < 0) continue;
    const int64_t luma = lines[0][planes[0].columns[x]];
    const auto cb = static_cast<float>(SampleAt(planes[1], lines[1], x, offset) - offset);
    const auto cr = static_cast<float>(SampleAt(planes[2], lines[2], x, offset) - offset);
    uint8_t* pixel = row + static_cast<size_t>(x) * numcomps;
    pixel[0] = byte(luma + static_cast<int64_t>(1.402 * cr));
    pixel[1] = byte(luma - static_cast<int64_t>(0.344 * cb + 0.714 * cr));
    pixel[2] = byte(luma + static_cast<int64_t>(1.772 * cb));
  }
}

// e-sYCC to RGB in single precision, rounded, clipped to component 0's range; unsigned chroma
// is centred first. All three components are sampled alike.
void EsyccRow(const opj_image_t* image, const Plane* planes, int32_t y, int32_t width, uint32_t numcomps,
              uint8_t* row) {
  const OPJ_INT32* lines[3] = {PlaneLine(planes[0], y), PlaneLine(planes[1], y), PlaneLine(planes[2], y)};
  if (!lines[0] || !lines[1] || !lines[2]) return;
  const uint32_t prec = image->comps[0].prec;
  const int64_t flip = int64_t{1} << (prec - 1), top = (int64_t{1} << prec) - 1;
  const auto byte = [&](float v) { return planes[0].bytes[std::clamp<int64_t>(static_cast<int64_t>(v), 0, top)]; };
  for (int32_t x = 0; x < width; ++x) {
    if (planes[0].columns[x] < 0 || planes[1].columns[x] < 0 || planes[2].columns[x] < 0) continue;
    const auto luma = static_cast<float>(lines[0][planes[0].columns[x]]);
    const auto cb = static_cast<float>(lines[1][planes[1].columns[x]] - (image->comps[1].sgnd ? 0 : flip));
    const auto cr = static_cast<float>(lines[2][planes[2].columns[x]] - (image->comps[2].sgnd ? 0 : flip));
    uint8_t* pixel = row + static_cast<size_t>(x) * numcomps;
    pixel[0] = byte(luma - 0.0000368f * cb + 1.40199f * cr + 0.5f);
    pixel[1] = byte(1.0003f * luma - 0.344125f * cb - 0.7141128f * cr + 0.5f);
    pixel[2] = byte(0.999823f * luma + 1.77204f * cb - 0.000008f * cr + 0.5f);
  }
}

// CMYK inks (0: none) to RGB in single precision, each ink at its own precision: R = 255 x
// (1 - C) x (1 - K), cut toward zero. The pixel comes out opaque.
void CmykRow(const opj_image_t* image, const Plane* planes, int32_t y, int32_t width, uint8_t* row) {
  const OPJ_INT32* lines[4] = {PlaneLine(planes[0], y), PlaneLine(planes[1], y), PlaneLine(planes[2], y),
                               PlaneLine(planes[3], y)};
  if (!lines[0] || !lines[1] || !lines[2] || !lines[3]) return;
  float scale[4];
  for (int c = 0; c < 4; ++c) scale[c] = 1.0f / static_cast<float>((int64_t{1} << image->comps[c].prec) - 1);
  for (int32_t x = 0; x < width; ++x) {
    float ink[4];
    bool covered = true;
    for (int c = 0; c < 4; ++c) {
      covered = covered && planes[c].columns[x] >= 0;
      if (covered) ink[c] = 1.0f - static_cast<float>(lines[c][planes[c].columns[x]]) * scale[c];
    }
    if (!covered) continue;
    uint8_t* pixel = row + static_cast<size_t>(x) * 4;
    for (int c = 0; c < 3; ++c) {
      pixel[c] = static_cast<uint8_t>(std::clamp(static_cast<int>(255.0f * ink[c] * ink[3]), 0, 255));
    }
    pixel[3] = 255;
  }
}

int32_t DecodeJpeg2000(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags) {
  const auto* image = static_cast<const opj_image_t*>(context->slots[kImageSlot]);
  if (!image || !buffer || (image->numcomps != 3 && image->numcomps != 4)) return 0;
  const int32_t width = context->width;
  const int32_t height = context->height;
  const uint32_t numcomps = image->numcomps;
  if (!ImageSizeAllowed(width, height) || pitch < static_cast<int64_t>(width) * numcomps) return 0;

  Planes planes;
  bool any_copied = false;
  const bool lab = context->colour.layout == SampleLayout::kLab;
  for (uint32_t c = 0; c < numcomps; ++c) {
    if (!SetUpPlane(image, c, width, height, lab && c < 3, &planes.plane[c])) return 0;
    any_copied = any_copied || planes.plane[c].bytes;
  }
  const RowColour colour = ChooseRowColour(image, context->colour, planes.plane);
  const uint32_t converted = colour == RowColour::kCmyk ? 4 : colour == RowColour::kAsDecoded ? 0 : 3;

  for (int32_t y = 0; y < height; ++y) {
    const int32_t target = (flags & kDecodeBottomUp) ? height - 1 - y : y;
    uint8_t* row = buffer + static_cast<size_t>(target) * static_cast<size_t>(pitch);
    if (colour == RowColour::kSycc) SyccRow(image, planes.plane, y, width, numcomps, row);
    if (colour == RowColour::kEsycc) EsyccRow(image, planes.plane, y, width, numcomps, row);
    if (colour == RowColour::kCmyk) CmykRow(image, planes.plane, y, width, row);
    for (uint32_t c = converted; c < numcomps; ++c) {
      const Plane& plane = planes.plane[c];
      if (!plane.bytes || plane.rows[y] < 0) continue;
      const OPJ_INT32* line = plane.data + static_cast<size_t>(plane.rows[y]) * plane.stride;
      uint8_t* out = row + c;
      if (plane.identity) {
        for (int32_t x = 0; x < plane.covered; ++x)
          out[static_cast<size_t>(x) * numcomps] = plane.bytes[plane.Unsigned(line[x])];
      } else {
        for (int32_t x = 0; x < plane.covered; ++x) {
          out[static_cast<size_t>(x) * numcomps] = plane.bytes[plane.Unsigned(line[plane.columns[x]])];
        }
      }
    }
  }
  return any_copied ? 1 : 0;
}

void CleanupJpeg2000(ImageLoadContext* context) {
  if (context->slots[kImageSlot]) opj_image_destroy(static_cast<opj_image_t*>(context->slots[kImageSlot]));
  context->slots[kImageSlot] = nullptr;
}

const ImageDecoder kJpeg2000Decoder{CheckJpeg2000, DecodeJpeg2000, CleanupJpeg2000, kFormatJpeg2000};
bool g_registered = false;

}  // namespace

int RegisterJpeg2000Decoder() {
  if (!g_registered) {
    RegisterImageDecoder(&kJpeg2000Decoder);
    g_registered = true;
  }
  return 1;
}

}  // namespace pixolind
