// SPDX-License-Identifier: GPL-3.0-or-later
// Byte work on the containers: each read is checked against the data it lies in, so a length
// or offset from the file can only leave a block out, never read outside the data.
#include "codecs/metadata_blocks.h"

#include <array>
#include <cstring>
#include <vector>

#include "codecs/decoders/heif_boxes.h"

namespace pixolind {

namespace {

// The identifiers give their length explicitly, because a string literal's view would otherwise
// stop at the first zero byte and lose the terminators that belong to them.
constexpr std::string_view kJpegExifId("Exif\0\0", 6);
constexpr std::string_view kJpegXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kJpegPhotoshopId("Photoshop 3.0\0", 14);
constexpr std::string_view kPngXmpKeyword("XML:com.adobe.xmp");
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// The 16-bit length reaches 65,535 and includes its own 2 bytes, which leaves 65,533 for
// identifier and data.
constexpr size_t kJpegSegmentPayload = 65533;  // a segment's length field counts itself

// Each byte is widened before it is shifted; as a plain int, a first byte of 0x80 or more would
// overflow at 24 bits.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The view owns nothing and is valid only as long as the bytes under it.
std::string_view View(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// substr clips at the end of the text, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// JPEG: the markers up to the first scan.
void FindInJpeg(const uint8_t* data, size_t size, MetadataBlocks* blocks) {
  // Starts behind the two-byte start-of-image marker, which FindMetadataBlocks has checked.
  size_t at = 2;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return;
    const uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return;  // the scan starts: no more metadata before it
    const size_t length = size_t{data[at + 2]} << 8 | data[at + 3];
    // The length counts its own two bytes, so less than 2 is invalid. The loop condition
    // guarantees 4 bytes from `at`, so the subtraction cannot wrap.
    if (length < 2 || length > size - at - 2) return;
    const std::string_view body = View(data + at + 4, length - 2);
    // Exif and XMP share the marker APP1 and differ by identifier alone. The first block of each
    // kind wins.
    if (marker == 0xE1 && blocks->exif.empty() && StartsWith(body, kJpegExifId)) {
      blocks->exif = body.substr(kJpegExifId.size());
    } else if (marker == 0xE1 && blocks->xmp.empty() && StartsWith(body, kJpegXmpId)) {
      blocks->xmp = body.substr(kJpegXmpId.size());
    } else if (marker == 0xED && StartsWith(body, kJpegPhotoshopId)) {
      // Resources may continue over several APP13 segments.
      blocks->held_photoshop.append(body.substr(kJpegPhotoshopId.size()));
      // The limit applies to the joined resources, as each single segment is at most 64 KiB.
      if (blocks->held_photoshop.size() > kMaxMetadataBlock) blocks->held_photoshop.clear();
      // The view is taken anew after each append, because growing the string can move its bytes.
      blocks->photoshop = blocks->held_photoshop;
    }
    // The marker's two bytes are not part of the length: a segment with length 16 takes 18 bytes.
    at += 2 + length;
  }
}

// PNG: eXIf and an uncompressed iTXt "XML:com.adobe.xmp", anywhere before IEND.
void FindInPng(const uint8_t* data, size_t size, MetadataBlocks* blocks) {
  size_t at = 8;
  // A chunk has 12 bytes around its body: length, type and CRC, 4 each. The test guarantees them,
  // so the subtraction below cannot wrap.
  while (at + 12 <= size) {
    const uint32_t length = BigEndian32(data + at);
    if (length > size - at - 12) return;
    const std::string_view type = View(data + at + 4, 4);
    const std::string_view body = View(data + at + 8, length);
    if (type == "IEND") return;
    if (type == "eXIf" && blocks->exif.empty()) {
      blocks->exif = body;
    } else if (type == "iTXt" && blocks->xmp.empty() && StartsWith(body, kPngXmpKeyword) &&
               body.size() > kPngXmpKeyword.size() + 2 && body[kPngXmpKeyword.size()] == '\0' &&
               body[kPngXmpKeyword.size() + 1] == '\0') {
      // Keyword, compression flag 0 and method, then the language tag and the translated keyword.
      size_t text = kPngXmpKeyword.size() + 3;
      // Skips two zero-terminated fields. The keyword has 17 characters, so the search starts at
      // 20; with both fields empty the zeros lie at 20 and 21 and the packet starts at 22, just as
      // InsertIntoPng writes it. A missing terminator leaves the XMP out.
      for (int field = 0; field < 2 && text != std::string_view::npos; ++field) {
        text = body.find('\0', text);
        if (text != std::string_view::npos) ++text;
      }
      if (text != std::string_view::npos) blocks->xmp = body.substr(text);
    }
    at += 12 + length;
  }
}

// WebP: the EXIF and "XMP " chunks of an extended file.
void FindInWebp(const uint8_t* data, size_t size, MetadataBlocks* blocks) {
  // The RIFF size does not count the first 8 bytes. The smaller of it and the real size is the
  // limit, so bytes appended after the RIFF data are not read as chunks, and a truncated file is
  // not overrun.
  const size_t riff_end = std::min<size_t>(size, size_t{LittleEndian32(data + 4)} + 8);
  size_t at = 12;
  while (at + 8 <= riff_end) {
    const uint32_t length = LittleEndian32(data + at + 4);
    if (length > riff_end - at - 8) return;
    const std::string_view type = View(data + at, 4);
    std::string_view body = View(data + at + 8, length);
    if (type == "EXIF" && blocks->exif.empty()) {
      // Some writers keep JPEG's "Exif\0\0" in front of the TIFF header.
      if (StartsWith(body, kJpegExifId)) body.remove_prefix(kJpegExifId.size());
      blocks->exif = body;
    } else if (type == "XMP " && blocks->xmp.empty()) {
      blocks->xmp = body;
    }
    // Chunks are padded to an even length that the size field leaves out: a body of 5 bytes takes
    // 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
}

bool IsTiffHeader(const uint8_t* data, size_t size) {
  return size >= 8 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                       (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42));
}

// A TIFF structure being checked: its byte order and bounded reads.
class TiffReader {
 public:
  // Reads the first byte without a check, so the data must have passed IsTiffHeader.
  TiffReader(const uint8_t* data, size_t size) : data_(data), size_(size), little_(data[0] == 'I') {}
  bool Read16(uint64_t at, uint32_t* value) const {
    // The position is compared before the subtraction, which therefore cannot wrap. Positions are
    // 64-bit, so callers can add to a 32-bit offset from the file without overflow. On false,
    // `value` keeps what it had.
    if (at > size_ || size_ - at < 2) return false;
    const uint8_t* p = data_ + at;
    *value = little_ ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
    return true;
  }
  bool Read32(uint64_t at, uint32_t* value) const {
    if (at > size_ || size_ - at < 4) return false;
    *value = little_ ? LittleEndian32(data_ + at) : BigEndian32(data_ + at);
    return true;
  }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  bool little_;
};

// Bytes of one value of a TIFF field type; types no reader knows count one byte.
uint64_t TiffTypeSize(uint32_t type) {
  switch (type) {
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18: return 8;
    default: return 1;
  }
}

// Together with the next limit this allows 64 x 1024 = 65,536 entries, which the estimate in
// metadata.cpp counts as 64 MiB before any values.
constexpr size_t kMaxTiffDirectories = 64;
constexpr uint32_t kMaxTiffEntries = 1024;  // per directory
constexpr uint32_t kMaxSubImages = 32;

// The CRC-32 that PNG uses, one table lookup per byte. The inversion at both ends lets a caller
// continue over a further piece by passing the previous result as `crc`.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void AppendBigEndian32(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}
// Writes the lowest `bytes` bytes, and higher ones are lost, so the value must fit. In three
// bytes, 799 (0x31F) becomes 1F 03 00.
void AppendLittleEndian(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// The length must stay within 16 bits, which InsertMetadata ensures through the Max functions. An
// Exif block of 100 bytes gives 2 + 6 + 100 = 108, written as 00 6C.
std::string JpegSegment(uint8_t marker, std::string_view id, const std::string& body) {
  std::string segment = {'\xFF', static_cast<char>(marker)};
  const size_t length = 2 + id.size() + body.size();
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xFF));
  segment.append(id);
  segment.append(body);
  return segment;
}

bool InsertIntoJpeg(std::string* file, const MetadataPayload& payload) {
  const auto* data = reinterpret_cast<const uint8_t*>(file->data());
  if (file->size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t at = 2;
  // A JFIF APP0 stays the first segment.
  if (file->size() >= 6 && data[2] == 0xFF && data[3] == 0xE0) {
    const size_t length = size_t{data[4]} << 8 | data[5];
    if (length < 2 || length > file->size() - 4) return false;
    // The length counts from offset 4, where its own field lies: the usual JFIF segment with
    // length 16 ends at 20, and the new segments go there.
    at = 4 + length;
  }
  // The segments are joined first, so the rest of the file is moved only once. All checks lie
  // above, which leaves the file unchanged on false.
  std::string segments;
  if (!payload.exif.empty()) segments += JpegSegment(0xE1, kJpegExifId, payload.exif);
  if (!payload.xmp.empty()) segments += JpegSegment(0xE1, kJpegXmpId, payload.xmp);
  if (!payload.photoshop.empty()) segments += JpegSegment(0xED, kJpegPhotoshopId, payload.photoshop);
  file->insert(at, segments);
  return true;
}

std::string PngChunk(std::string_view type, const std::string& body) {
  std::string chunk;
  AppendBigEndian32(&chunk, static_cast<uint32_t>(body.size()));
  chunk.append(type);
  chunk.append(body);
  const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
  // The CRC covers type and body but not the length, hence the offset of 4.
  AppendBigEndian32(&chunk, Crc32(bytes + 4, chunk.size() - 4));
  return chunk;
}

bool InsertIntoPng(std::string* file, const MetadataPayload& payload) {
  const auto* data = reinterpret_cast<const uint8_t*>(file->data());
  // 33 bytes are the signature (8) and a whole IHDR chunk (12 + 13), which has to be the first
  // chunk of a PNG.
  if (file->size() < 33 || std::memcmp(data, kPngSignature, 8) != 0 || View(data + 12, 4) != "IHDR") return false;
  const size_t after_header = 8 + 12 + size_t{BigEndian32(data + 8)};
  if (after_header > file->size()) return false;
  std::string chunks;
  if (!payload.exif.empty()) chunks += PngChunk("eXIf", payload.exif);
  if (!payload.xmp.empty()) {
    std::string text(kPngXmpKeyword);
    text.append(std::string_view("\0\0\0\0\0", 5));  // end of keyword, no compression, method, language, translation
    text += payload.xmp;
    chunks += PngChunk("iTXt", text);
  }
  // Directly behind IHDR the chunks come before the image data, so a reader meets them without
  // passing over the pixels.
  file->insert(after_header, chunks);
  return true;
}

std::string WebpChunk(std::string_view type, const std::string& body) {
  std::string chunk(type);
  AppendLittleEndian(&chunk, static_cast<uint32_t>(body.size()), 4);
  chunk += body;
  // The padding byte comes after the size was written and is not counted in it, as FindInWebp
  // expects when it steps on.
  if (body.size() & 1) chunk.push_back('\0');
  return chunk;
}

bool InsertIntoWebp(std::string* file, const MetadataPayload& payload, int32_t width, int32_t height) {
  const auto* data = reinterpret_cast<const uint8_t*>(file->data());
  if (file->size() < 20 || View(data, 4) != "RIFF" || View(data + 8, 4) != "WEBP") return false;
  // VP8X stores each dimension minus one in 24 bits, so 1 to 16,777,216 can be written.
  if (width < 1 || height < 1 || width > (1 << 24) || height > (1 << 24)) return false;
  constexpr uint8_t kExifFlag = 0x08, kXmpFlag = 0x04;
  uint8_t flags = 0;
  if (!payload.exif.empty()) flags |= kExifFlag;
  if (!payload.xmp.empty()) flags |= kXmpFlag;
  std::string out(file->substr(0, 12));
  std::string_view rest(file->data() + 12, file->size() - 12);
  // An extended file already has its VP8X chunk: 8 bytes of header and 10 of body. It keeps its
  // dimensions and flags, and the bits for the added blocks are set besides.
  if (StartsWith(rest, "VP8X") && rest.size() >= 18) {
    std::string header(rest.substr(0, 18));
    header[8] = static_cast<char>(static_cast<uint8_t>(header[8]) | flags);
    out += header;
    rest.remove_prefix(18);
  } else {
    // A simple file gets a VP8X chunk in front: one byte of flags, three reserved, then 3 + 3
    // bytes for the dimensions, 10 in all. Only here are `width` and `height` stored.
    std::string body(1, static_cast<char>(flags));
    body.append(3, '\0');
    AppendLittleEndian(&body, static_cast<uint32_t>(width - 1), 3);
    AppendLittleEndian(&body, static_cast<uint32_t>(height - 1), 3);
    out += WebpChunk("VP8X", body);
  }
  // `rest` looks into the old file, which is why the new one is built in `out` and swapped in
  // last. The metadata follows the image data, the order the extended format gives its chunks.
  out += rest;
  if (!payload.exif.empty()) out += WebpChunk("EXIF", payload.exif);
  if (!payload.xmp.empty()) out += WebpChunk("XMP ", payload.xmp);
  if (out.size() - 8 > UINT32_MAX) return false;
  std::string riff_size;
  AppendLittleEndian(&riff_size, static_cast<uint32_t>(out.size() - 8), 4);
  // The first 12 bytes were copied with the old size; the new one can be set only when all chunks
  // are in place.
  out.replace(4, 4, riff_size);
  file->swap(out);
  return true;
}

}  // namespace

// The leading bytes decide the container, not a file name. Some views point into `data` and others
// into the held strings of `blocks`, so both must outlive their use. Unknown data leaves the
// blocks empty.
void FindMetadataBlocks(const uint8_t* data, size_t size, MetadataBlocks* blocks) {
  if (size >= 4 && data[0] == 0xFF && data[1] == 0xD8) {
    FindInJpeg(data, size, blocks);
  } else if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
    FindInPng(data, size, blocks);
  } else if (size >= 12 && View(data, 4) == "RIFF" && View(data + 8, 4) == "WEBP") {
    FindInWebp(data, size, blocks);
  } else if (size >= 12 && View(data + 4, 4) == "ftyp") {
    HeifMetadataItems(data, size, kMaxMetadataBlock, &blocks->held_exif, &blocks->held_xmp);
    blocks->exif = blocks->held_exif;
    blocks->xmp = blocks->held_xmp;
  } else if (IsTiffHeader(data, size)) {
    // A TIFF file is itself the structure that an Exif block holds, so all of it serves as one.
    blocks->exif = View(data, size);
    blocks->exif_is_file = true;
  }
  // A whole TIFF file includes its pixels and may well exceed the block limit. It is exempt here,
  // and Decode judges it by its tally instead.
  if (!blocks->exif_is_file && blocks->exif.size() > kMaxMetadataBlock) blocks->exif = {};
  if (blocks->xmp.size() > kMaxMetadataBlock) blocks->xmp = {};
}

// Walks the directories from a stack instead of by recursion, so nesting in the file costs no call
// depth. On false the tally holds only what was counted so far and must not be used.
bool CheckTiffStructure(const uint8_t* data, size_t size, TiffTally* tally) {
  *tally = {};
  if (!IsTiffHeader(data, size)) return false;
  const TiffReader tiff(data, size);
  uint32_t first = 0;
  if (!tiff.Read32(4, &first)) return false;
  struct Pending {
    uint32_t offset;
    bool chain;  // one of the images' directories, which name the next one
  };
  std::vector<Pending> pending = {{first, true}};
  std::vector<uint32_t> visited;
  while (!pending.empty()) {
    const Pending directory = pending.back();
    pending.pop_back();
    // Reached twice (a loop, or two pointers to one directory), in the header, or too many.
    for (uint32_t seen : visited) {
      // No directory is walked twice, so the loop ends for any input; with at most 64 visited, the
      // linear search stays cheap.
      if (seen == directory.offset) return false;
    }
    if (directory.offset < 8 || visited.size() >= kMaxTiffDirectories) return false;
    visited.push_back(directory.offset);
    uint32_t count = 0;
    if (!tiff.Read16(directory.offset, &count) || count > kMaxTiffEntries) return false;
    const uint64_t entries_start = uint64_t{directory.offset} + 2;
    // The count was read just before, so `entries_start` lies within the data. Dividing the
    // remaining space by the 12 bytes of an entry avoids a product; at 100 remaining bytes up to 8
    // entries pass.
    if ((size - entries_start) / 12 < count) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t entry = entries_start + 12 * uint64_t{i};
      uint32_t tag = 0, type = 0, values = 0, value_field = 0;
      // The results of these reads are not tested, because the check above has shown that all
      // `count` entries lie inside the data.
      tiff.Read16(entry, &tag);
      tiff.Read16(entry + 2, &type);
      tiff.Read32(entry + 4, &values);
      tiff.Read32(entry + 8, &value_field);
      const uint64_t bytes = TiffTypeSize(type) * uint64_t{values};
      // Up to 4 bytes sit in the entry itself and the field is no offset. Two 16-bit values fit;
      // three take 6 bytes, and the field then says where they lie.
      if (bytes > 4 && (value_field > size || bytes > size - value_field)) return false;
      tally->entries += 1;
      tally->value_bytes += bytes;
      const bool pointer_type = type == 4 || type == 13;
      if ((tag == 0x8769 || tag == 0x8825 || tag == 0xA005) && pointer_type && values == 1) {
        if (value_field != 0) pending.push_back({value_field, false});  // Exif, GPS, interoperability
      } else if (tag == 0x014A && pointer_type) {                       // sub-images
        if (values > kMaxSubImages) return false;
        for (uint32_t v = 0; v < values; ++v) {
          uint32_t offset = value_field;
          // A single sub-image has its offset in the field itself; with several, the field points
          // to a list of 4-byte offsets.
          if (values > 1 && !tiff.Read32(uint64_t{value_field} + 4 * uint64_t{v}, &offset)) return false;
          if (offset != 0) pending.push_back({offset, false});
        }
      }
    }
    // A next pointer outside the data ends the chain (a common slip of writers, read as such).
    uint32_t next = 0;
    // The next pointer follows the last entry: a directory at 8 with 3 entries has it at 10 + 36 =
    // 46. The upper bound leaves room for the two-byte count at the target. Directories reached
    // through a tag are not part of the chain, so theirs is not followed.
    if (directory.chain && tiff.Read32(entries_start + 12 * uint64_t{count}, &next) && next >= 8 && next < size - 1) {
      pending.push_back({next, true});
    }
  }
  return true;
}

// For JPEG this is 65,533 - 6 = 65,527 bytes; the same sum gives 65,504 for XMP and 65,519 for
// Photoshop resources.
size_t MaxExifBytes(MetadataContainer container) {
  return container == MetadataContainer::kJpeg ? kJpegSegmentPayload - kJpegExifId.size() : kMaxMetadataBlock;
}
size_t MaxXmpBytes(MetadataContainer container) {
  return container == MetadataContainer::kJpeg ? kJpegSegmentPayload - kJpegXmpId.size() : kMaxMetadataBlock;
}
size_t MaxPhotoshopBytes(MetadataContainer container) {
  // A limit of 0 means the container takes no such block: InsertMetadata refuses any payload that
  // has one.
  return container == MetadataContainer::kJpeg ? kJpegSegmentPayload - kJpegPhotoshopId.size() : 0;
}

bool InsertMetadata(std::string* file, MetadataContainer container, const MetadataPayload& payload, int32_t width,
                    int32_t height) {
  // Tested before anything is built, since JpegSegment would otherwise write a length that does
  // not fit its field.
  if (payload.exif.size() > MaxExifBytes(container) || payload.xmp.size() > MaxXmpBytes(container) ||
      payload.photoshop.size() > MaxPhotoshopBytes(container)) {
    return false;
  }
  switch (container) {
    case MetadataContainer::kJpeg: return InsertIntoJpeg(file, payload);
    case MetadataContainer::kPng: return InsertIntoPng(file, payload);
    case MetadataContainer::kWebp: return InsertIntoWebp(file, payload, width, height);
    case MetadataContainer::kNone: break;
  }
  // Reached for kNone: with nothing to insert, the file is already as it should be.
  return payload.empty();
}

}  // namespace pixolind
