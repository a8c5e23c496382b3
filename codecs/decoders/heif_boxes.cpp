// A bounded walk over ISO boxes: every read is checked against the span it lies in, so a
// size or count from the file can only make the walk stop, never read outside the data.
#include "codecs/decoders/heif_boxes.h"

#include <algorithm>
#include <cstring>

namespace pixolind {

namespace {

struct Span {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Big-endian reads that advance `at`; false when the bytes run past the span.
bool ReadUint(Span span, size_t* at, int bytes, uint64_t* value) {
  if (bytes < 0 || bytes > 8 || *at > span.size || span.size - *at < static_cast<size_t>(bytes)) return false;
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | span.data[*at + i];
  *at += static_cast<size_t>(bytes);
  *value = v;
  return true;
}

// The next box of a span: its type and body. A size of 0 runs to the span's end.
bool NextBox(Span span, size_t* at, char type[4], Span* body) {
  const size_t start = *at;
  uint64_t size = 0, type_word = 0;
  if (!ReadUint(span, at, 4, &size) || !ReadUint(span, at, 4, &type_word)) return false;
  if (size == 1 && !ReadUint(span, at, 8, &size)) return false;
  if (size == 0) size = span.size - start;
  const size_t header = *at - start;
  if (size < header || size > span.size - start) return false;
  for (int i = 0; i < 4; ++i) type[i] = static_cast<char>(type_word >> (24 - 8 * i));
  *body = {span.data + *at, static_cast<size_t>(size) - header};
  *at = start + static_cast<size_t>(size);
  return true;
}

// The body of the first box of the type in a span; false when there is none.
bool FindBox(Span span, const char* wanted, Span* found) {
  size_t at = 0;
  char type[4];
  Span body;
  while (NextBox(span, &at, type, &body)) {
    if (std::memcmp(type, wanted, 4) == 0) {
      *found = body;
      return true;
    }
  }
  return false;
}

// The iloc box: its version, field sizes and body (after the field sizes).
struct LocationBox {
  Span body;
  int version = 0;
  int offset_size = 0, length_size = 0, base_size = 0, index_size = 0;
};

// The data of item `id` up to `want` bytes (or fewer when the item is shorter), read through
// its extents; false when the iloc entry or an extent lies outside the data.
bool ReadItemStart(const LocationBox& iloc, Span file, Span idat, uint64_t id, uint8_t* out, size_t want, size_t* got) {
  Span body = iloc.body;
  size_t at = 0;
  uint64_t count = 0;
  if (!ReadUint(body, &at, iloc.version < 2 ? 2 : 4, &count)) return false;
  const int id_size = iloc.version < 2 ? 2 : 4;
  *got = 0;
  for (uint64_t item = 0; item < count; ++item) {
    uint64_t item_id = 0, method = 0, reference = 0, base = 0, extents = 0;
    if (!ReadUint(body, &at, id_size, &item_id)) return false;
    if (iloc.version >= 1 && !ReadUint(body, &at, 2, &method)) return false;
    if (!ReadUint(body, &at, 2, &reference) || !ReadUint(body, &at, iloc.base_size, &base) ||
        !ReadUint(body, &at, 2, &extents)) {
      return false;
    }
    method &= 0xF;
    const bool mine = item_id == id;
    const Span source = method == 1 ? idat : file;
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t index = 0, offset = 0, length = 0;
      if ((iloc.version >= 1 && iloc.index_size > 0 && !ReadUint(body, &at, iloc.index_size, &index)) ||
          !ReadUint(body, &at, iloc.offset_size, &offset) || !ReadUint(body, &at, iloc.length_size, &length)) {
        return false;
      }
      if (!mine || *got == want) continue;
      if (method > 1 || reference != 0 || base > source.size || offset > source.size - base) return false;
      const size_t start = static_cast<size_t>(base + offset);
      const size_t available = source.size - start;
      if (length == 0) length = available;  // to the end of the data
      if (length > available) return false;
      const size_t take = std::min(static_cast<size_t>(length), want - *got);
      if (take == 0) continue;  // an empty extent (or no idat at all)
      std::memcpy(out + *got, source.data + start, take);
      *got += take;
    }
    if (mine) return true;
  }
  return false;
}

// A grid's or overlay's output size from the start of its descriptor.
bool ParseCanvas(const char* type, const uint8_t* bytes, size_t length, HeifCanvas* canvas) {
  const Span span{bytes, length};
  size_t at = 0;
  uint64_t version = 0, flags = 0, skipped = 0, width = 0, height = 0;
  if (!ReadUint(span, &at, 1, &version) || !ReadUint(span, &at, 1, &flags) || version != 0) return false;
  // A grid's rows and columns, an overlay's four fill values.
  if (!ReadUint(span, &at, std::memcmp(type, "grid", 4) == 0 ? 2 : 8, &skipped)) return false;
  const int field = (flags & 1) ? 4 : 2;
  if (!ReadUint(span, &at, field, &width) || !ReadUint(span, &at, field, &height)) return false;
  canvas->width = static_cast<uint32_t>(width);
  canvas->height = static_cast<uint32_t>(height);
  return true;
}

}  // namespace

bool LargestDerivedCanvas(const uint8_t* data, size_t length, HeifCanvas* canvas) {
  *canvas = {};
  const Span file{data, length};
  Span meta, iinf, iloc_box, idat;
  // Without these boxes there is nothing libheif could decode as a derived image.
  if (!FindBox(file, "meta", &meta) || meta.size < 4) return true;
  meta = {meta.data + 4, meta.size - 4};
  if (!FindBox(meta, "iinf", &iinf) || iinf.size < 4) return true;
  const bool has_iloc = FindBox(meta, "iloc", &iloc_box) && iloc_box.size >= 6;
  if (!FindBox(meta, "idat", &idat)) idat = {};

  LocationBox iloc;
  if (has_iloc) {
    iloc.version = iloc_box.data[0];
    iloc.offset_size = iloc_box.data[4] >> 4;
    iloc.length_size = iloc_box.data[4] & 0xF;
    iloc.base_size = iloc_box.data[5] >> 4;
    iloc.index_size = iloc_box.data[5] & 0xF;
    iloc.body = {iloc_box.data + 6, iloc_box.size - 6};
  }

  const int version = iinf.data[0];
  size_t at = 4 + (version == 0 ? 2 : 4);  // version, flags and the entry count
  if (at > iinf.size) return true;
  const Span entries{iinf.data + at, iinf.size - at};
  at = 0;
  char type[4];
  Span infe;
  while (NextBox(entries, &at, type, &infe)) {
    if (std::memcmp(type, "infe", 4) != 0 || infe.size < 4 || infe.data[0] < 2) continue;
    size_t field = 4;
    uint64_t id = 0, protection = 0, item_type = 0;
    if (!ReadUint(infe, &field, infe.data[0] == 2 ? 2 : 4, &id) || !ReadUint(infe, &field, 2, &protection) ||
        !ReadUint(infe, &field, 4, &item_type)) {
      continue;
    }
    char name[4];
    for (int i = 0; i < 4; ++i) name[i] = static_cast<char>(item_type >> (24 - 8 * i));
    if (std::memcmp(name, "grid", 4) != 0 && std::memcmp(name, "iovl", 4) != 0) continue;
    // A derived item whose descriptor cannot be read is refused: its canvas is unknown.
    constexpr size_t kDescriptorBytes = 20;
    uint8_t descriptor[kDescriptorBytes];
    size_t got = 0;
    HeifCanvas item;
    if (!has_iloc || !ReadItemStart(iloc, file, idat, id, descriptor, kDescriptorBytes, &got) ||
        !ParseCanvas(name, descriptor, got, &item)) {
      return false;
    }
    if (uint64_t{item.width} * item.height > uint64_t{canvas->width} * canvas->height) *canvas = item;
  }
  return true;
}

}  // namespace pixolind
