// SPDX-License-Identifier: GPL-3.0-or-later
// A bounded walk over ISO boxes: every read is checked against the span it lies in, so a
// size or count from the file can only make the walk stop, never read outside the data.
#include "codecs/decoders/heif_boxes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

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

// Hands the extents of item `id` to `take(bytes, length)` in order until it returns false;
// false when the iloc entry or an extent lies outside the data.
template <typename Take>
bool VisitItemExtents(const LocationBox& iloc, Span file, Span idat, uint64_t id, Take take) {
  Span body = iloc.body;
  size_t at = 0;
  uint64_t count = 0;
  if (!ReadUint(body, &at, iloc.version < 2 ? 2 : 4, &count)) return false;
  const int id_size = iloc.version < 2 ? 2 : 4;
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
    bool more = true;
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t index = 0, offset = 0, length = 0;
      if ((iloc.version >= 1 && iloc.index_size > 0 && !ReadUint(body, &at, iloc.index_size, &index)) ||
          !ReadUint(body, &at, iloc.offset_size, &offset) || !ReadUint(body, &at, iloc.length_size, &length)) {
        return false;
      }
      if (!mine || !more) continue;
      if (method > 1 || reference != 0 || base > source.size || offset > source.size - base) return false;
      const size_t start = static_cast<size_t>(base + offset);
      const size_t available = source.size - start;
      if (length == 0) length = available;  // to the end of the data
      if (length > available) return false;
      if (length == 0) continue;  // an empty extent (or no idat at all)
      more = take(source.data + start, static_cast<size_t>(length));
    }
    if (mine) return true;
  }
  return false;
}

// The data of item `id` up to `want` bytes (or fewer when the item is shorter), read through
// its extents; false when the iloc entry or an extent lies outside the data.
bool ReadItemStart(const LocationBox& iloc, Span file, Span idat, uint64_t id, uint8_t* out, size_t want, size_t* got) {
  *got = 0;
  return VisitItemExtents(iloc, file, idat, id, [&](const uint8_t* bytes, size_t length) {
    const size_t take = std::min(length, want - *got);
    std::memcpy(out + *got, bytes, take);
    *got += take;
    return *got < want;
  });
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

// The boxes of the file's meta box that items are read through.
struct ItemBoxes {
  Span file;
  Span entries;  // the iinf box's infe boxes
  Span idat;
  LocationBox iloc;
  bool has_iloc = false;
};

// False when the file has no meta box with an item list.
bool FindItemBoxes(Span file, ItemBoxes* boxes) {
  Span meta, iinf, iloc_box;
  boxes->file = file;
  if (!FindBox(file, "meta", &meta) || meta.size < 4) return false;
  meta = {meta.data + 4, meta.size - 4};
  if (!FindBox(meta, "iinf", &iinf) || iinf.size < 4) return false;
  boxes->has_iloc = FindBox(meta, "iloc", &iloc_box) && iloc_box.size >= 6;
  if (!FindBox(meta, "idat", &boxes->idat)) boxes->idat = {};
  if (boxes->has_iloc) {
    LocationBox& iloc = boxes->iloc;
    iloc.version = iloc_box.data[0];
    iloc.offset_size = iloc_box.data[4] >> 4;
    iloc.length_size = iloc_box.data[4] & 0xF;
    iloc.base_size = iloc_box.data[5] >> 4;
    iloc.index_size = iloc_box.data[5] & 0xF;
    iloc.body = {iloc_box.data + 6, iloc_box.size - 6};
  }
  const int version = iinf.data[0];
  const size_t at = 4 + (version == 0 ? 2 : 4);  // version, flags and the entry count
  if (at > iinf.size) return false;
  boxes->entries = {iinf.data + at, iinf.size - at};
  return true;
}

// One item's entry: its id and type, and for "mime" items the content type.
struct ItemEntry {
  uint64_t id = 0;
  char type[4] = {};
  std::string_view content_type;
};

// Calls `visit(entry)` for each readable infe box of version 2 or 3.
template <typename Visit>
void ForEachItem(const ItemBoxes& boxes, Visit visit) {
  size_t at = 0;
  char type[4];
  Span infe;
  while (NextBox(boxes.entries, &at, type, &infe)) {
    if (std::memcmp(type, "infe", 4) != 0 || infe.size < 4 || infe.data[0] < 2) continue;
    size_t field = 4;
    uint64_t protection = 0, item_type = 0;
    ItemEntry entry;
    if (!ReadUint(infe, &field, infe.data[0] == 2 ? 2 : 4, &entry.id) || !ReadUint(infe, &field, 2, &protection) ||
        !ReadUint(infe, &field, 4, &item_type)) {
      continue;
    }
    for (int i = 0; i < 4; ++i) entry.type[i] = static_cast<char>(item_type >> (24 - 8 * i));
    if (std::memcmp(entry.type, "mime", 4) == 0) {
      // The item's name, then its content type, each ended by a zero byte.
      const auto* text = reinterpret_cast<const char*>(infe.data);
      const size_t name_end = std::string_view(text + field, infe.size - field).find('\0');
      if (name_end != std::string_view::npos) {
        const size_t type_start = field + name_end + 1;
        const std::string_view rest(text + type_start, infe.size - type_start);
        entry.content_type = rest.substr(0, rest.find('\0'));
      }
    }
    visit(entry);
  }
}

// The whole data of item `id`, when it is at most `limit` bytes and lies inside the file.
bool ReadWholeItem(const ItemBoxes& boxes, uint64_t id, size_t limit, std::string* out) {
  out->clear();
  bool fits = true;
  const bool found = boxes.has_iloc &&
                     VisitItemExtents(boxes.iloc, boxes.file, boxes.idat, id, [&](const uint8_t* bytes, size_t length) {
                       fits = length <= limit - out->size();
                       if (fits) out->append(reinterpret_cast<const char*>(bytes), length);
                       return fits;
                     });
  if (!found || !fits) out->clear();
  return found && fits;
}

}  // namespace

bool LargestDerivedCanvas(const uint8_t* data, size_t length, HeifCanvas* canvas) {
  *canvas = {};
  ItemBoxes boxes;
  // Without these boxes there is nothing libheif could decode as a derived image.
  if (!FindItemBoxes({data, length}, &boxes)) return true;
  bool readable = true;
  ForEachItem(boxes, [&](const ItemEntry& entry) {
    if (!readable || (std::memcmp(entry.type, "grid", 4) != 0 && std::memcmp(entry.type, "iovl", 4) != 0)) return;
    // A derived item whose descriptor cannot be read is refused: its canvas is unknown.
    constexpr size_t kDescriptorBytes = 20;
    uint8_t descriptor[kDescriptorBytes];
    size_t got = 0;
    HeifCanvas item;
    if (!boxes.has_iloc ||
        !ReadItemStart(boxes.iloc, boxes.file, boxes.idat, entry.id, descriptor, kDescriptorBytes, &got) ||
        !ParseCanvas(entry.type, descriptor, got, &item)) {
      readable = false;
      return;
    }
    if (uint64_t{item.width} * item.height > uint64_t{canvas->width} * canvas->height) *canvas = item;
  });
  return readable;
}

void HeifMetadataItems(const uint8_t* data, size_t length, size_t limit, std::string* exif, std::string* xmp) {
  exif->clear();
  xmp->clear();
  ItemBoxes boxes;
  if (!FindItemBoxes({data, length}, &boxes)) return;
  ForEachItem(boxes, [&](const ItemEntry& entry) {
    if (exif->empty() && std::memcmp(entry.type, "Exif", 4) == 0 && ReadWholeItem(boxes, entry.id, limit, exif)) {
      // The item starts with the offset of the TIFF header behind a 4-byte field.
      const Span item{reinterpret_cast<const uint8_t*>(exif->data()), exif->size()};
      size_t at = 0;
      uint64_t offset = 0;
      if (!ReadUint(item, &at, 4, &offset) || offset > item.size - at) {
        exif->clear();
      } else {
        exif->erase(0, at + static_cast<size_t>(offset));
      }
    } else if (xmp->empty() && std::memcmp(entry.type, "mime", 4) == 0 && entry.content_type == "application/rdf+xml") {
      ReadWholeItem(boxes, entry.id, limit, xmp);
    }
  });
}

}  // namespace pixolind
