// SPDX-License-Identifier: GPL-3.0-or-later
// Windows bitmap (BMP) decoder with its own parser: 1-, 4- and 8-bit indexed (RLE4 and RLE8
// included), 16-bit 5-5-5 and 5-6-5, 24- and 32-bit pixels, delivered as 24-bit RGB rows.
// Every read is bounded by the file copy: data the file lacks leaves its pixels black.
#include <algorithm>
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

enum Slot { kDataSlot = 0, kLengthSlot = 1 };

constexpr size_t kFileHeaderBytes = 14;
constexpr size_t kHeaderBytes = 54;  // file header and the fields of the info header read here
constexpr size_t kPaletteEntries = 256;
// Uncompressed rows carry at least one byte for every 8 pixels and RLE runs at most 255 pixels
// for 2 bytes; a file declaring more than 4096 pixels for each byte of pixel data it holds has
// lost nearly all of them, or never had them.
constexpr uint64_t kPixelsPerDataByte = 4096;

struct BmpHeader {
  int32_t pixel_offset;  // bfOffBits
  uint32_t info_size;    // biSize
  int32_t width;
  int32_t height;
  uint32_t bit_count;
  uint32_t compression;
  uint32_t colours_used;
};

enum Compression : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3 };

// Little-endian fields; bytes beyond the data read as 0 (a header may be cut short).
uint32_t ReadLe(const uint8_t* data, size_t length, size_t offset, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if (offset + i < length) value |= static_cast<uint32_t>(data[offset + i]) << (8 * i);
  }
  return value;
}

BmpHeader ReadHeader(const uint8_t* data, size_t length) {
  BmpHeader header;
  header.pixel_offset = static_cast<int32_t>(ReadLe(data, length, 10, 4));
  header.info_size = ReadLe(data, length, 14, 4);
  header.width = static_cast<int32_t>(ReadLe(data, length, 18, 4));
  header.height = static_cast<int32_t>(ReadLe(data, length, 22, 4));
  header.bit_count = ReadLe(data, length, 28, 2);
  header.compression = ReadLe(data, length, 30, 4);
  header.colours_used = ReadLe(data, length, 46, 4);
  return header;
}

bool FormatDecoded(const BmpHeader& header) {
  switch (header.bit_count) {
    case 1:
    case 4:
    case 8:
    case 24:
    case 32: return true;
    case 16: return header.compression == kRgb || header.compression == kBitFields;
    default: return false;
  }
}

// The declared picture against the pixel data the file holds and against the memory budget
// (the file copy beside the picture), judged from the header before the file is copied.
bool BmpLoadAllowed(ImageLoadContext* context, const BmpHeader& header, uint64_t file_length) {
  if (header.width <= 0 || header.height <= 0) return true;  // the core refuses these sizes
  const uint64_t pixels = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height);
  const uint64_t offset = header.pixel_offset > 0 ? static_cast<uint64_t>(header.pixel_offset) : 0;
  const uint64_t data = file_length > offset ? file_length - offset : 0;
  return InProportion(pixels, data, kPixelsPerDataByte, kAlwaysPlausiblePixels) &&
         LoadFitsBudget(context, file_length, header.width, header.height);
}

int32_t CheckBmp(ImageLoadContext* context) {
  FILE* file = context->file;
  if (!file || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  if (end < static_cast<long>(kFileHeaderBytes) || std::fseek(file, 0, SEEK_SET) != 0) return 0;
  uint8_t head[kFileHeaderBytes];
  if (std::fread(head, 1, kFileHeaderBytes, file) != kFileHeaderBytes) return 0;
  if (head[0] != 'B' || head[1] != 'M' || head[6] || head[7] || head[8] || head[9]) return 0;
  uint8_t fields[kHeaderBytes] = {};
  std::memcpy(fields, head, kFileHeaderBytes);
  const size_t field_bytes =
      kFileHeaderBytes + std::fread(fields + kFileHeaderBytes, 1, kHeaderBytes - kFileHeaderBytes, file);
  if (!BmpLoadAllowed(context, ReadHeader(fields, field_bytes), static_cast<uint64_t>(end))) return 0;
  if (std::fseek(file, static_cast<long>(kFileHeaderBytes), SEEK_SET) != 0) return 0;

  const size_t file_length = static_cast<size_t>(end);
  auto* data = static_cast<uint8_t*>(std::malloc(file_length));
  if (!data) return 0;
  std::memcpy(data, head, kFileHeaderBytes);
  const size_t length = kFileHeaderBytes + std::fread(data + kFileHeaderBytes, 1, file_length - kFileHeaderBytes, file);
  const BmpHeader header = ReadHeader(data, length);
  // A format this decoder cannot draw is refused rather than shown as a black picture.
  if (!FormatDecoded(header)) {
    std::free(data);
    return 0;
  }
  context->width = header.width;
  context->height = header.height;
  context->row_depth = 24;
  context->file_depth = static_cast<int32_t>(header.bit_count);
  context->slots[kDataSlot] = data;
  context->slots[kLengthSlot] = reinterpret_cast<void*>(static_cast<uintptr_t>(length));
  return 1;
}

struct Rgb {
  uint8_t r, g, b;
};

// The colour table as red, green, blue; entries the file does not hold (beyond its count or its
// data) stay black.
void ReadPalette(const uint8_t* data, size_t length, const BmpHeader& header, Rgb* palette) {
  uint64_t count = header.colours_used ? header.colours_used : uint64_t{1} << header.bit_count;
  count = std::min<uint64_t>(count, uint64_t{1} << header.bit_count);
  const uint64_t table = uint64_t{kFileHeaderBytes} + header.info_size;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = table + 4 * i;
    if (entry + 3 > length) break;
    palette[i] = Rgb{data[entry + 2], data[entry + 1], data[entry]};
  }
}

struct Target {
  uint8_t* buffer;
  int32_t pitch;
  int32_t width;
  int32_t height;
  uint32_t flags;

  // File row r counts from the bottom of the picture.
  uint8_t* Row(int64_t r) const {
    const int64_t row = (flags & kDecodeBottomUp) ? r : height - 1 - r;
    return buffer + static_cast<size_t>(row) * static_cast<size_t>(pitch);
  }
};

void PutRgb(uint8_t* out, uint8_t r, uint8_t g, uint8_t b) {
  out[0] = r;
  out[1] = g;
  out[2] = b;
}

void PutEntry(uint8_t* out, const Rgb& c) { PutRgb(out, c.r, c.g, c.b); }

// Converts `count` pixels of one file row; the format was checked when the file was claimed.
void DecodeRow(uint32_t bits, uint32_t compression, const uint8_t* src, int64_t count, const Rgb* palette,
               uint8_t* out) {
  switch (bits) {
    case 1:
      for (int64_t x = 0; x < count; ++x, out += 3) PutEntry(out, palette[(src[x >> 3] >> (7 - (x & 7))) & 1]);
      break;
    case 4:
      for (int64_t x = 0; x < count; ++x, out += 3) PutEntry(out, palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]);
      break;
    case 8:
      for (int64_t x = 0; x < count; ++x, out += 3) PutEntry(out, palette[src[x]]);
      break;
    case 16:
      for (int64_t x = 0; x < count; ++x, out += 3) {
        const uint32_t v = src[2 * x] | (static_cast<uint32_t>(src[2 * x + 1]) << 8);
        if (compression == kBitFields) {
          PutRgb(out, static_cast<uint8_t>(((v >> 11) & 31) * 8), static_cast<uint8_t>(((v >> 5) & 63) * 4),
                 static_cast<uint8_t>((v & 31) * 8));
        } else {
          PutRgb(out, static_cast<uint8_t>(((v >> 10) & 31) * 8), static_cast<uint8_t>(((v >> 5) & 31) * 8),
                 static_cast<uint8_t>((v & 31) * 8));
        }
      }
      break;
    case 24:
      for (int64_t x = 0; x < count; ++x, out += 3, src += 3) PutRgb(out, src[2], src[1], src[0]);
      break;
    case 32:
      for (int64_t x = 0; x < count; ++x, out += 3, src += 4) PutRgb(out, src[2], src[1], src[0]);
      break;
    default: break;
  }
}

// Rows padded to 4 bytes, the first file row at the bottom; a row the data ends in keeps only
// its whole pixels.
void DecodeUncompressed(const uint8_t* pixels, size_t available, const BmpHeader& header, const Rgb* palette,
                        const Target& target) {
  const uint32_t bits = header.bit_count;
  const uint64_t stride = (uint64_t{bits} * static_cast<uint64_t>(target.width) + 31) / 32 * 4;
  for (int64_t r = 0; r < target.height; ++r) {
    const uint64_t start = static_cast<uint64_t>(r) * stride;
    if (start >= available) break;
    const uint64_t row_bytes = std::min<uint64_t>(stride, available - start);
    const uint64_t whole_pixels = bits >= 8 ? row_bytes / (bits / 8) : row_bytes * 8 / bits;
    const auto count = static_cast<int64_t>(std::min<uint64_t>(whole_pixels, static_cast<uint64_t>(target.width)));
    DecodeRow(bits, header.compression, pixels + start, count, palette, target.Row(r));
  }
}

// RLE8 and RLE4: byte pairs of a run (count, index or two 4-bit indices) or an escape (0 then
// end of line, end of bitmap, delta, or a literal run padded to 16 bits). Rows count from the
// bottom; pixels outside the picture are dropped and decoding stops where the data ends.
void DecodeRle(const uint8_t* data, size_t available, uint32_t bits, const Rgb* palette, const Target& target) {
  const auto put = [&](int64_t x, int64_t y, uint32_t index) {
    if (x >= target.width) return;
    const Rgb& c = palette[index];
    PutRgb(target.Row(y) + 3 * x, c.r, c.g, c.b);
  };
  int64_t x = 0;
  int64_t y = 0;
  size_t p = 0;
  while (p + 2 <= available && y < target.height) {
    const uint32_t n = data[p];
    const uint32_t value = data[p + 1];
    p += 2;
    if (n > 0) {
      const int64_t visible = std::min<int64_t>(n, std::max<int64_t>(target.width - x, 0));
      for (int64_t i = 0; i < visible; ++i) {
        put(x + i, y, bits == 8 ? value : ((i & 1) ? value & 15 : value >> 4));
      }
      x += n;
    } else if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (p + 2 > available) break;
      x += data[p];
      y += data[p + 1];
      p += 2;
    } else {
      const size_t bytes = bits == 8 ? value : (value + 1) / 2;
      for (uint32_t i = 0; i < value; ++i) {
        const size_t at = p + (bits == 8 ? i : i / 2);
        if (at >= available) return;
        put(x + i, y, bits == 8 ? data[at] : ((i & 1) ? data[at] & 15 : data[at] >> 4));
      }
      x += value;
      p += (bytes + 1) & ~size_t{1};
    }
  }
}

int32_t DecodeBmp(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags) {
  const auto* data = static_cast<const uint8_t*>(context->slots[kDataSlot]);
  const size_t length = static_cast<size_t>(reinterpret_cast<uintptr_t>(context->slots[kLengthSlot]));
  const int32_t width = context->width;
  const int32_t height = context->height;
  if (!data || !buffer || !ImageSizeAllowed(width, height) || pitch < 3 * static_cast<int64_t>(width)) return 1;
  const BmpHeader header = ReadHeader(data, length);

  Rgb palette[kPaletteEntries] = {};
  if (header.bit_count <= 8) ReadPalette(data, length, header, palette);
  if (header.pixel_offset < 0 || static_cast<size_t>(header.pixel_offset) >= length) return 1;
  const uint8_t* pixels = data + header.pixel_offset;
  const size_t available = length - static_cast<size_t>(header.pixel_offset);

  const Target target{buffer, pitch, width, height, flags};
  if ((header.bit_count == 8 && header.compression == kRle8) ||
      (header.bit_count == 4 && header.compression == kRle4)) {
    DecodeRle(pixels, available, header.bit_count, palette, target);
  } else {
    DecodeUncompressed(pixels, available, header, palette, target);
  }
  return 1;
}

void CleanupBmp(ImageLoadContext* context) {
  std::free(context->slots[kDataSlot]);
  context->slots[kDataSlot] = nullptr;
  context->slots[kLengthSlot] = nullptr;
}

const ImageDecoder kBmpDecoder{CheckBmp, DecodeBmp, CleanupBmp, kFormatBmp};

}  // namespace

int RegisterBmpDecoder() {
  RegisterImageDecoder(&kBmpDecoder);
  return RegisterBmpEncoder();
}

}  // namespace pixolind
