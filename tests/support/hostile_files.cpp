// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/hostile_files.h"

#include <zlib.h>

#include <algorithm>

namespace pixolind::test {

namespace {

// Assembles image files in memory, byte by byte, with the picture size taken from the arguments
// and little pixel data behind it. The Put helpers append integers to a growing buffer, high byte
// first for PNG, JPEG, JPEG 2000 and ISO boxes, low byte first for GIF, BMP, TIFF and WebP.
// Enclosing lengths come either from a finished body or from fixed arithmetic, so adding a field
// to a segment means adjusting its length too. The builders share no state; HostileFileSet and
// BoundaryFileSet call them with chosen sizes and name the results.
void Put16(Bytes* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

void Put32(Bytes* out, uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value & 0xFFFF);
}

void PutLe16(Bytes* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

// Low half first, and low byte first within each half: 54 becomes 36 00 00 00 in hex.
void PutLe32(Bytes* out, uint32_t value) {
  PutLe16(out, value & 0xFFFF);
  PutLe16(out, value >> 16);
}

void Append(Bytes* out, std::initializer_list<uint8_t> bytes) { out->insert(out->end(), bytes); }

void PutPngChunk(Bytes* out, const char* type, const Bytes& data) {
  // The length field counts the data alone, not the type or the checksum: 13 for the IHDR that
  // HostilePng passes.
  Put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  // The checksum covers type and data but not the length, hence `start` is taken after the length
  // is written. An offset is kept, not a pointer, because the inserts may reallocate the buffer.
  Put32(out, static_cast<uint32_t>(crc32(0, out->data() + start, static_cast<uInt>(out->size() - start))));
}

// An ISO box: size, type, and a full box's version and flags when `version` is not negative.
Bytes IsoBox(const char* type, const Bytes& body, int version = -1) {
  Bytes out;
  // A box's size includes its own header: 4 bytes of size and 4 of type, plus 4 of version and
  // flags in a full box. An ispe with its 8-byte body therefore declares 20.
  Put32(&out, static_cast<uint32_t>(body.size() + (version >= 0 ? 12 : 8)));
  out.insert(out.end(), type, type + 4);
  // The version takes the top byte and the 24 flag bits stay zero.
  if (version >= 0) Put32(&out, static_cast<uint32_t>(version) << 24);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A whole HEVC sequence parameter set (NAL unit) of a Main 4:2:0 picture of the size and
// coding blocks given.
Bytes HevcSps(uint32_t width, uint32_t height, const HevcCoding& coding) {
  std::vector<bool> bits;
  // Appends the low `count` bits of the value, highest bit first, since the fields of a parameter
  // set are not byte-aligned.
  auto put = [&bits](uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
  };
  // Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has digits. For 4 the
  // code is 5, length is 2, and the bits are 00 101.
  auto put_ue = [&put](uint32_t value) {
    // Widened to 64 bits so that 0xFFFFFFFF gives 2^32 instead of wrapping to 0; that value takes
    // 32 zeros and 33 further bits.
    const uint64_t code = uint64_t{value} + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    put(0, length);
    put(code, length + 1);
  };
  put(0, 4);            // VPS id
  put(0, 3);            // one sub-layer
  put(1, 1);            // temporal id nesting
  put(1, 8);            // Main profile
  put(0x60000000, 32);  // compatible with Main and Main 10
  put(0x9, 4);          // progressive, frame only
  put(0, 44);           // reserved
  put(93, 8);           // level 3.1
  put_ue(0);            // SPS id
  put_ue(1);            // 4:2:0
  put_ue(width);
  put_ue(height);
  put(0, 1);  // no conformance window
  put_ue(0);  // 8-bit luma
  put_ue(0);  // 8-bit chroma
  put_ue(4);  // picture order count in 8 bits
  put(0, 1);  // ordering of the last sub-layer only
  // These three size the decoded picture buffer: two pictures, no reordering and no latency limit.
  put_ue(1);
  put_ue(0);
  put_ue(0);
  // Block sizes are stored as differences, so the defaults 3, 6, 2, 5 are written as 0, 3, 0, 3.
  // The subtraction is unsigned: a minimum of 2 here wraps to 0xFFFFFFFF and is still written as a
  // complete code, so odd `coding` values do not disturb the fields after them.
  put_ue(coding.min_cb_log2 - 3);
  put_ue(coding.ctb_log2 - coding.min_cb_log2);
  put_ue(coding.min_tb_log2 - 2);
  put_ue(coding.max_tb_log2 - coding.min_tb_log2);
  put_ue(coding.depth);  // inter
  put_ue(coding.depth);  // intra
  put(0, 4);             // no scaling lists, AMP, SAO or PCM; no short-term reference picture sets
  put_ue(0);
  put(0, 5);  // no long-term pictures, temporal MVP, smoothing, VUI or extensions
  put(1, 1);  // stop bit
  while (bits.size() % 8 != 0) bits.push_back(false);
  Bytes nal = {0x42, 0x01};  // NAL unit type 33
  int zeros = 0;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>(byte << 1 | bits[i + b]);
    // Two zero bytes followed by a byte of 3 or less could read as a start code or an escape, so a
    // 3 goes between them: 00 00 01 becomes 00 00 03 01. The count restarts after the inserted
    // byte, and the current byte is then counted as usual.
    if (zeros >= 2 && byte <= 3) {  // emulation prevention
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return nal;
}

}  // namespace

// Writes ftyp, meta and mdat in that order. The properties and item tables are built first, then
// the `meta` lambda puts them together once the offset of the coded data is known.
Bytes HostileHeif(const HeifLayout& layout) {
  const bool grid = layout.kind == HeifLayout::kGrid;
  // The coded item (1) and, for a grid, the grid item (2) whose descriptor lies in idat.
  Bytes hvcc = {1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F};
  if (layout.kind == HeifLayout::kSpsBeyondIspe || layout.kind == HeifLayout::kDamagedSps) {
    const Bytes sps = HevcSps(layout.width, layout.height, layout.coding);
    // One array, flagged complete, of NAL type 33 with a single unit; the 16-bit length of the
    // unit comes next.
    Append(&hvcc, {1, 0x80 | 33, 0, 1});
    Put16(&hvcc, static_cast<uint32_t>(sps.size()));
    hvcc.insert(hvcc.end(), sps.begin(), sps.end());
  } else {
    hvcc.push_back(0);  // no parameter sets
  }
  // Where the large size is declared elsewhere, in the grid descriptor or the SPS, the coded
  // item's ispe says 64 x 64.
  const bool honest = layout.kind == HeifLayout::kIspe || layout.kind == HeifLayout::kDamagedSps;
  auto ispe = [](uint32_t w, uint32_t h) {
    Bytes body;
    Put32(&body, w);
    Put32(&body, h);
    return IsoBox("ispe", body, 0);
  };
  // Associations refer to properties by their position in ipco, counted from 1: hvcC must stay
  // first and ispe second.
  Bytes ipco = IsoBox("hvcC", hvcc);
  const Bytes coded_ispe = honest ? ispe(layout.width, layout.height) : ispe(64, 64);
  ipco.insert(ipco.end(), coded_ispe.begin(), coded_ispe.end());
  Bytes ipma;
  Put32(&ipma, grid ? 2 : 1);
  // Item 1 has two associations: property 1 with the essential bit (0x80) set, and property 2
  // without it.
  Append(&ipma, {0, 1, 2, 0x81, 2});
  if (grid) Append(&ipma, {0, 2, 1, 2});  // the grid's ispe: the tile's small one
  const Bytes iprp = IsoBox("iprp", [&] {
    Bytes body = IsoBox("ipco", ipco);
    const Bytes map = IsoBox("ipma", ipma, 0);
    body.insert(body.end(), map.begin(), map.end());
    return body;
  }());

  Bytes iinf;
  Put16(&iinf, grid ? 2 : 1);
  for (uint32_t id = 1; id <= (grid ? 2u : 1u); ++id) {
    Bytes infe;
    // Fields of a version 2 entry: item id, protection index 0, the type, and an empty name, which
    // is the single zero byte.
    Put16(&infe, id);
    Put16(&infe, 0);
    const char* type = id == 2 ? "grid" : "hvc1";
    infe.insert(infe.end(), type, type + 4);
    infe.push_back(0);
    const Bytes box = IsoBox("infe", infe, 2);
    iinf.insert(iinf.end(), box.begin(), box.end());
  }
  Bytes pitm;
  // A grid file makes item 2 the primary one, so that a reader starts from the descriptor and
  // reaches item 1 through the dimg reference.
  Put16(&pitm, grid ? 2 : 1);
  Bytes idat = {0, 1, 0, 0};  // version, 32-bit sizes, one row, one column
  Put32(&idat, layout.width);
  Put32(&idat, layout.height);
  Bytes hdlr(4, 0);
  Append(&hdlr, {'p', 'i', 'c', 't'});
  // Twelve reserved bytes and the terminator of an empty name.
  hdlr.resize(hdlr.size() + 13, 0);
  constexpr uint32_t kCodedBytes = 16;
  auto meta = [&](uint32_t data_offset) {
    // Offsets and lengths take 4 bytes each; base offsets and extent indices take none, so those
    // fields are absent below.
    Bytes iloc = {0x44, 0x00};
    Put16(&iloc, grid ? 2 : 1);
    Put16(&iloc, 1);
    Put16(&iloc, 0);  // in the file
    Put16(&iloc, 0);
    Put16(&iloc, 1);
    Put32(&iloc, data_offset);
    Put32(&iloc, kCodedBytes);
    if (grid) {
      Put16(&iloc, 2);
      Put16(&iloc, 1);  // in idat
      Put16(&iloc, 0);
      Put16(&iloc, 1);
      Put32(&iloc, 0);
      Put32(&iloc, static_cast<uint32_t>(idat.size()));
    }
    Bytes body;
    for (const Bytes& box :
         {IsoBox("hdlr", hdlr, 0), IsoBox("pitm", pitm, 0), IsoBox("iloc", iloc, 1), IsoBox("iinf", iinf, 0), iprp}) {
      body.insert(body.end(), box.begin(), box.end());
    }
    if (grid) {
      Bytes dimg;
      // The reference runs from item 2 to one item, item 1: the grid is derived from the coded
      // tile.
      Put16(&dimg, 2);
      Put16(&dimg, 1);
      Put16(&dimg, 1);
      for (const Bytes& box : {IsoBox("iref", IsoBox("dimg", dimg), 0), IsoBox("idat", idat)}) {
        body.insert(body.end(), box.begin(), box.end());
      }
    }
    return IsoBox("meta", body, 0);
  };
  Bytes out = IsoBox("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  // The offset of the coded data depends on the size of meta, which itself holds that offset.
  // Since the field is always 4 bytes wide, a first build with 0 gives the final size; the 8 added
  // on the next line is the mdat header.
  const size_t meta_size = meta(0).size();
  const Bytes meta_box = meta(static_cast<uint32_t>(out.size() + meta_size + 8));
  out.insert(out.end(), meta_box.begin(), meta_box.end());
  Bytes coded(kCodedBytes, 0);
  // The replacement must also be kCodedBytes long, because iloc declares that length: a 4-byte
  // length of 12 and the 12 bytes it covers.
  if (layout.kind == HeifLayout::kDamagedSps) {
    // One slice NAL unit, so that the decoder reaches the parameter sets.
    coded = {0, 0, 0, 12, 0x26, 0x01, 0xAF, 0x08, 0x40, 0, 0, 0, 0, 0, 0, 0x80};
  }
  const Bytes mdat = IsoBox("mdat", coded);
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

Bytes HostileCodestream(const CodestreamLayout& layout) {
  Bytes out;
  Append(&out, {0xFF, 0x4F, 0xFF, 0x51});  // SOC, SIZ
  // The SIZ length counts itself and 36 bytes of fixed fields, then 3 bytes a component: 50 for
  // four components.
  Put16(&out, 38 + 3 * layout.components);
  Put16(&out, 0);  // capabilities
  Put32(&out, layout.width);
  Put32(&out, layout.height);
  Put32(&out, 0);
  Put32(&out, 0);
  // With `tile` 0 the single tile is as large as the picture.
  Put32(&out, layout.tile ? layout.tile : layout.width);
  Put32(&out, layout.tile ? layout.tile : layout.height);
  Put32(&out, 0);
  Put32(&out, 0);
  Put16(&out, layout.components);
  for (uint32_t c = 0; c < layout.components; ++c) Append(&out, {7, 1, 1});  // 8-bit, no subsampling
  // COD: layer-resolution order, one layer, no transform; levels, code-block size, 5/3 wavelet.
  auto put_cod = [&](uint32_t cblk_exponent) {
    // The length 12 leaves out the two marker bytes, so the segment takes 14 in all, the figure
    // `tile_cod` adds below.
    Append(&out, {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0});
    // Code-block sides are stored as the exponent less 2, so 6 (64 samples) is written as 4. An
    // exponent below 2 would wrap.
    Append(&out, {static_cast<uint8_t>(layout.levels), static_cast<uint8_t>(cblk_exponent - 2),
                  static_cast<uint8_t>(cblk_exponent - 2), 0, 1});
  };
  put_cod(layout.cblk_exponent);
  // QCD: no quantisation, one exponent a band.
  const uint32_t bands = 3 * layout.levels + 1;
  Append(&out, {0xFF, 0x5C});
  Put16(&out, 3 + bands);
  out.push_back(0x40);
  for (uint32_t b = 0; b < bands; ++b) out.push_back(0x48);
  // One tile-part: SOT, its own COD if any, SOD and empty packets.
  const uint32_t tile_cod = layout.tile_cblk_exponent ? 14 : 0;
  Append(&out, {0xFF, 0x90, 0, 10, 0, 0});
  // The tile-part length runs from the SOT marker to the end of the data: 12 bytes of SOT, 2 of
  // SOD, an optional COD and the packets. With a COD and 3 packets that is 31.
  Put32(&out, 14 + tile_cod + layout.data_bytes);
  Append(&out, {0, 1});
  if (tile_cod) put_cod(layout.tile_cblk_exponent);
  Append(&out, {0xFF, 0x93});
  // A packet header whose first bit is 0 marks an empty packet, so each zero byte is one whole
  // packet.
  out.insert(out.end(), layout.data_bytes, 0);
  Append(&out, {0xFF, 0xD9});
  return out;
}

Bytes HostileGif(uint32_t screen_width, uint32_t screen_height, uint32_t frames) {
  Bytes out{'G', 'I', 'F', '8', '9', 'a'};
  PutLe16(&out, screen_width);
  PutLe16(&out, screen_height);
  Append(&out, {0, 0, 0});  // no global colour table
  // A frame costs 21 bytes, or 29 with its control extension, whatever the size of the screen.
  // Zero frames leave just the header and the trailer.
  for (uint32_t f = 0; f < frames; ++f) {
    if (frames > 1) Append(&out, {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});  // keep the frame, 0.1 s
    Append(&out, {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80});                // 1 x 1, two-colour local map
    Append(&out, {0, 0, 0, 255, 255, 255});
    // Codes are 3 bits wide and packed from the low bit up: 0x44 0x01 yields 4 (clear), 0 (the
    // pixel) and 5 (end).
    Append(&out, {2, 2, 0x44, 0x01, 0});  // clear, index 0, end
  }
  out.push_back(0x3B);
  return out;
}

Bytes HostileJpeg(uint32_t width, uint32_t height, uint32_t components, bool progressive) {
  // The table segment's length of 67 is 2 for itself, 1 for precision and table number, and 64
  // entries.
  Bytes out{0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  out.insert(out.end(), 64, 1);  // one quantisation table of ones
  Append(&out, {0xFF, static_cast<uint8_t>(progressive ? 0xC2 : 0xC0)});
  Put16(&out, 8 + 3 * components);
  out.push_back(8);
  // The frame header stores height before width, the reverse of the parameter order.
  Put16(&out, height);
  Put16(&out, width);
  out.push_back(static_cast<uint8_t>(components));
  for (uint32_t c = 0; c < components; ++c) Append(&out, {static_cast<uint8_t>(c + 1), 0x11, 0});
  // DC and AC tables, each a single 1-bit code for symbol 0.
  for (uint8_t table_class : {0x00, 0x10}) {
    // Length 20: itself, the class byte, 16 counts of codes by length and one symbol. The first
    // count is 1 and the other 15 are zero.
    Append(&out, {0xFF, 0xC4, 0, 20, table_class, 1});
    out.insert(out.end(), 15, 0);
    out.push_back(0);
  }
  Append(&out, {0xFF, 0xDA});
  Put16(&out, 6 + 2 * components);
  out.push_back(static_cast<uint8_t>(components));
  for (uint32_t c = 0; c < components; ++c) Append(&out, {static_cast<uint8_t>(c + 1), 0x00});
  Append(&out, {0, static_cast<uint8_t>(progressive ? 0 : 63), 0});  // DC only when progressive
  // Each 0 bit decodes as symbol 0, a zero DC difference or an end of block. With three components
  // a baseline MCU uses 6 bits, so these 16 bits cover two MCUs; the progressive DC scan uses 3
  // bits and gets five.
  Append(&out, {0x00, 0x00, 0xFF, 0xD9});
  return out;
}

Bytes HostileBmp(int32_t width, int32_t height, uint32_t bit_count) {
  Bytes out{'B', 'M'};
  PutLe32(&out, 54);
  PutLe32(&out, 0);
  PutLe32(&out, 54);  // pixels would start right after the header
  PutLe32(&out, 40);
  PutLe32(&out, static_cast<uint32_t>(width));
  // The cast keeps the two's complement bits, so a negative height, BMP's mark for top-down rows,
  // survives.
  PutLe32(&out, static_cast<uint32_t>(height));
  PutLe16(&out, 1);
  PutLe16(&out, bit_count);
  // Compression, image size, two resolutions and two colour counts, all zero, complete the 40-byte
  // info header.
  for (int i = 0; i < 6; ++i) PutLe32(&out, 0);
  return out;
}

Bytes HostilePng(uint32_t width, uint32_t height, int colour_type, int bit_depth, uint32_t data_bytes) {
  Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes header;
  Put32(&header, width);
  Put32(&header, height);
  Append(&header, {static_cast<uint8_t>(bit_depth), static_cast<uint8_t>(colour_type), 0, 0, 0});
  PutPngChunk(&out, "IHDR", header);
  // The start of the stream of an all-zero picture: enough rows for `data_bytes` of output.
  const int channels = colour_type == 2 ? 3 : colour_type == 6 ? 4 : colour_type == 4 ? 2 : 1;
  // Each row starts with a filter byte and is rounded up to whole bytes: 4096 pixels of one bit
  // take 1 + 512 = 513.
  const size_t row = 1 + (static_cast<size_t>(width) * channels * bit_depth + 7) / 8;
  // The cap keeps the builder itself small in memory. Deflate shrinks by at most about 1032 to 1,
  // so 4 MiB of zeros still gives roughly 4 KB of stream to cut from.
  const size_t raw_bytes = std::min<size_t>(row * height, size_t{4} << 20);
  const Bytes raw(raw_bytes, 0);
  uLongf packed_bytes = compressBound(static_cast<uLong>(raw_bytes));
  Bytes packed(packed_bytes);
  // `packed_bytes` goes in as the capacity and comes back as the length of the stream.
  compress2(packed.data(), &packed_bytes, raw.data(), static_cast<uLong>(raw_bytes), 9);
  // A stream shorter than `data_bytes` is kept whole, not padded. The cut comes before
  // PutPngChunk, so length and checksum match the shortened data.
  packed.resize(std::min<size_t>(packed_bytes, data_bytes));
  PutPngChunk(&out, "IDAT", packed);
  return out;
}

Bytes HostileTiff(uint32_t width, uint32_t height, uint32_t data_bytes) {
  constexpr uint32_t kEntries = 9;
  // Header, entry count, nine 12-byte entries and the next-directory offset: 122. The strip
  // follows the three 16-bit depths at 128. kEntries has to match the number of `entry` calls or
  // both offsets are off.
  constexpr uint32_t kBitsAt = 8 + 2 + 12 * kEntries + 4;  // after the directory
  constexpr uint32_t kDataAt = kBitsAt + 6;
  Bytes out{'I', 'I', 42, 0};
  PutLe32(&out, 8);
  PutLe16(&out, kEntries);
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    PutLe16(&out, tag);
    PutLe16(&out, type);
    PutLe32(&out, count);
    // A single SHORT sits in the first two bytes of the value field. Three SHORTs need 6 bytes and
    // do not fit in 4, so entry 258 holds an offset instead.
    if (type == 3 && count == 1) {
      PutLe16(&out, value);
      PutLe16(&out, 0);
    } else {
      PutLe32(&out, value);
    }
  };
  // TIFF wants directory entries in ascending order of tag; a new one has to go in its place.
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  entry(258, 3, 3, kBitsAt);  // 8, 8, 8
  entry(259, 3, 1, 8);        // deflate
  entry(262, 3, 1, 2);        // RGB
  entry(273, 4, 1, kDataAt);
  entry(277, 3, 1, 3);
  entry(278, 4, 1, height);  // one strip
  entry(279, 4, 1, data_bytes);
  PutLe32(&out, 0);  // no further directory
  for (int i = 0; i < 3; ++i) PutLe16(&out, 8);
  // The start of the stream of an all-zero picture.
  const Bytes raw(size_t{1} << 20, 0);
  uLongf packed_bytes = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packed_bytes);
  compress2(packed.data(), &packed_bytes, raw.data(), static_cast<uLong>(raw.size()), 9);
  // Cuts the stream, or pads it with zeros, so that the strip has exactly the byte count declared
  // in tag 279.
  packed.resize(data_bytes, 0);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

Bytes HostileWebp(uint32_t width, uint32_t height, uint32_t data_bytes) {
  // One signature byte and 4 bytes of packed header come before the data.
  const uint32_t chunk = 5 + data_bytes;
  Bytes out{'R', 'I', 'F', 'F'};
  // RIFF chunks are padded to even length; the pad byte counts in the outer size but not in the
  // chunk's own. For 16 data bytes the chunk is 21 and the outer size 4 + 8 + 21 + 1 = 34.
  PutLe32(&out, 4 + 8 + chunk + (chunk & 1));
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  PutLe32(&out, chunk);
  out.push_back(0x2F);
  // Width and height are stored less one in 14 bits each, so they must lie in 1..16384; a larger
  // width would spill into the height.
  PutLe32(&out, (width - 1) | (height - 1) << 14);  // no alpha, version 0
  out.insert(out.end(), data_bytes + (chunk & 1), 0);
  return out;
}

std::vector<HostileFile> HostileFileSet(int scale) {
  // A scale outside 1..3 is taken as the nearest end: 0 acts as 1 and 7 as 3.
  const int s = std::clamp(scale, 1, 3) - 1;
  auto pick = [s](uint32_t a, uint32_t b, uint32_t c) { return s == 0 ? a : s == 1 ? b : c; };
  std::vector<HostileFile> set;
  const uint32_t j2k_big = pick(4096, 16384, 32767);
  // The initialisers follow the field order of CodestreamLayout: width, height, components,
  // code-block exponent, levels, tile, data bytes, tile-part exponent. The last 4 is one empty
  // packet for each component.
  set.push_back({"j2k_4comp_cblk64", HostileCodestream({j2k_big, j2k_big, 4, 6, 0, 0, 4})});
  const uint32_t j2k_small_blocks = pick(1024, 4096, 32767);
  set.push_back({"j2k_3comp_cblk4", HostileCodestream({j2k_small_blocks, j2k_small_blocks, 3, 2, 0, 0, 3})});
  // Five levels make six resolutions, so three components need 18 packets.
  set.push_back({"j2k_3comp_cblk4_levels5", HostileCodestream({j2k_small_blocks, j2k_small_blocks, 3, 2, 5, 0, 18})});
  set.push_back(
      {"j2k_3comp_tile_cod_cblk4", HostileCodestream({j2k_small_blocks, j2k_small_blocks, 3, 6, 0, 0, 3, 2})});
  const uint32_t j2k_tiled = pick(8192, 16384, 32767);
  // The three packets serve the first 64 x 64 tile; the remaining tiles get no tile-part.
  set.push_back({"j2k_3comp_tiles64", HostileCodestream({j2k_tiled, j2k_tiled, 3, 6, 0, 64, 3})});
  const uint32_t j2k_grey = pick(2048, 8192, 32767);
  set.push_back({"j2k_1comp", HostileCodestream({j2k_grey, j2k_grey, 1, 6, 0, 0, 1})});
  const uint32_t screen = pick(4096, 8192, 32767);
  set.push_back({"gif_big_screen", HostileGif(screen, screen, 1)});
  const uint32_t animated = pick(2048, 4096, 8192);
  set.push_back({"gif_many_frames", HostileGif(animated, animated, 30)});
  const uint32_t progressive = pick(2048, 4096, 32767);
  set.push_back({"jpeg_progressive", HostileJpeg(progressive, progressive, 3, true)});
  const uint32_t baseline = pick(4096, 16384, 32767);
  set.push_back({"jpeg_baseline", HostileJpeg(baseline, baseline, 3, false)});
  const auto bmp = static_cast<int32_t>(pick(4096, 16384, 32767));
  set.push_back({"bmp_no_pixels", HostileBmp(bmp, bmp, 24)});
  const uint32_t png = pick(4096, 16384, 32767);
  set.push_back({"png_truncated_rgba", HostilePng(png, png, 6, 8, 200)});
  const uint32_t png_bits = pick(8192, 16384, 32767);
  set.push_back({"png_truncated_1bit", HostilePng(png_bits, png_bits, 0, 1, 200)});
  const uint32_t tiff = pick(4096, 16384, 32767);
  set.push_back({"tiff_deflate_short_strip", HostileTiff(tiff, tiff, 200)});
  const uint32_t webp = pick(4096, 8192, 16383);
  set.push_back({"webp_lossless_header", HostileWebp(webp, webp, 16)});
  const uint32_t heif = pick(4096, 16384, 32767);
  set.push_back({"heic_ispe", HostileHeif({HeifLayout::kIspe, heif, heif})});
  set.push_back({"heic_grid_canvas", HostileHeif({HeifLayout::kGrid, heif, heif})});
  set.push_back({"heic_sps_beyond_ispe", HostileHeif({HeifLayout::kSpsBeyondIspe, heif, heif})});
  return set;
}

// Fixed sizes, with no scale. The 32 GIF frames of 181 x 181 add up to 1,048,352 pixels, just
// under the 1,048,576 of one 1024 x 1024 picture.
std::vector<HostileFile> BoundaryFileSet() {
  return {
      {"j2k_4comp_cblk64_at_floor", HostileCodestream({1024, 1024, 4, 6, 0, 0, 4})},
      {"j2k_3comp_cblk4_at_floor", HostileCodestream({256, 256, 3, 2, 5, 0, 18})},
      {"gif_screen_at_floor", HostileGif(1024, 1024, 1)},
      {"gif_frames_at_floor", HostileGif(181, 181, 32)},
      {"jpeg_progressive_at_floor", HostileJpeg(1024, 1024, 3, true)},
      {"jpeg_baseline_at_floor", HostileJpeg(1024, 1024, 3, false)},
      {"bmp_no_pixels_at_floor", HostileBmp(1024, 1024, 24)},
      {"png_truncated_at_floor", HostilePng(1024, 1024, 6, 8, 200)},
      // Beyond the floor, as far as the proportion to the data allows.
      {"j2k_4comp_in_proportion", HostileCodestream({1344, 1344, 4, 6, 0, 0, 880})},
      {"png_1bit_in_proportion", HostilePng(4096, 1800, 0, 1, 900)},
  };
}

}  // namespace pixolind::test
