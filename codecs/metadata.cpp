// SPDX-License-Identifier: GPL-3.0-or-later
// Metadata through exiv2. The containers are read and written by codecs/metadata_blocks.cpp;
// exiv2 sees only the blocks, and an Exif block only after its TIFF structure passed the
// bounded check there, so a loop or a count in the billions never reaches its parser. exiv2
// keeps global state (the XMP toolkit's registry), so every call into it holds one lock; its
// log is muted and its exceptions end at this module's functions.
#include "codecs/metadata.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <string_view>

#include "image/format_ids.h"
#include "image/memory_budget.h"

namespace pixolind {

namespace {

// What exiv2 holds for what it decodes, per Exif entry (datum, key and value objects) and per
// byte of Exif values, XMP packet and IPTC data.
constexpr uint64_t kBytesPerExifEntry = 1024;
constexpr uint64_t kBytesPerExifValueByte = 4;
// XMP counts at 32 times its packet's size, so a 1 MiB packet is decoded only where the budget is
// at least 32 MiB.
constexpr uint64_t kBytesPerXmpByte = 32;
constexpr uint64_t kBytesPerIptcByte = 16;

// The mutex is built on first use and is not recursive, so a function that holds it must not call
// another one that takes it. CarriedMetadata therefore leaves the locking to
// CarriedMetadataOfBytes.
std::mutex& Exiv2Lock() {
  static std::mutex lock;
  return lock;
}

// Called with the lock held.
void PrepareExiv2() {
  // A plain bool is enough because callers hold Exiv2Lock. It turns true last, so if a step before
  // it throws, the next call runs the whole preparation again.
  static bool prepared = false;
  if (prepared) return;
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::LogMsg::setHandler(nullptr);
  Exiv2::XmpParser::initialize();
  prepared = true;
}

// What Decode fills, the Clean functions edit and Encode writes out. The byte order travels along
// so that the Exif is written in the order it was read in; little-endian stands in where no Exif
// was decoded.
struct Decoded {
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  Exiv2::IptcData iptc;
  Exiv2::ByteOrder order = Exiv2::littleEndian;
};

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Copies a tag's raw value out of exiv2. A size below zero counts as empty, and copy() then never
// runs on a string without room.
std::string DatumBytes(const Exiv2::Exifdatum& datum) {
  std::string bytes(static_cast<size_t>(std::max(0L, datum.size())), '\0');
  if (!bytes.empty()) datum.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::littleEndian);
  return bytes;
}

void DecodeIptc(const std::string& photoshop, uint64_t budget, Decoded* decoded) {
  const Exiv2::byte* record = nullptr;
  uint32_t header = 0, length = 0;
  // The size must fit the signed length exiv2 takes. The header is compared with the block's size
  // before it is subtracted, so the subtraction cannot wrap. The budget test comes last, once the
  // length is known to be plausible: 1 MiB of IPTC needs 16 MiB.
  if (photoshop.empty() || photoshop.size() > INT32_MAX ||
      Exiv2::Photoshop::locateIptcIrb(reinterpret_cast<const Exiv2::byte*>(photoshop.data()),
                                      static_cast<long>(photoshop.size()), &record, &header, &length) != 0 ||
      !record || header > photoshop.size() || length > photoshop.size() - header ||
      MultiplyBytes(length, kBytesPerIptcByte) > budget) {
    return;
  }
  // locateIptcIrb reports where the resource begins, so its header is skipped to reach the IPTC
  // records. A failed decode may leave some datasets behind, hence the clear.
  if (Exiv2::IptcParser::decode(decoded->iptc, record + header, length) != 0) decoded->iptc.clear();
}

// Decodes what the blocks hold, each within the budget; a block that fails is left out.
void Decode(const MetadataBlocks& blocks, uint64_t budget, Decoded* decoded) {
  // These are copies, not views: a TIFF source fills them from its tags further down, and the XMP
  // is cut at its end before parsing.
  std::string xmp(blocks.xmp);
  std::string photoshop(blocks.photoshop);
  std::string iptc_record;
  TiffTally tally;
  const auto* exif = reinterpret_cast<const uint8_t*>(blocks.exif.data());
  // CheckTiffStructure must come before the estimate, which uses its tally, and before exiv2 sees
  // the block. For 100 entries with 10,000 value bytes the estimate is 100 x 1024 + 10,000 x 4 =
  // 142,400 bytes.
  if (!blocks.exif.empty() && blocks.exif.size() <= UINT32_MAX &&
      CheckTiffStructure(exif, blocks.exif.size(), &tally) &&
      AddBytes(MultiplyBytes(tally.entries, kBytesPerExifEntry),
               MultiplyBytes(tally.value_bytes, kBytesPerExifValueByte)) <= budget) {
    try {
      // If this throws, the assignment does not happen and the order keeps its little-endian
      // default; only the entries read so far need clearing.
      decoded->order = Exiv2::ExifParser::decode(decoded->exif, exif, static_cast<uint32_t>(blocks.exif.size()));
    } catch (...) {
      decoded->exif.clear();
    }
    // exiv2 can also report data it does not accept through the returned order. It is reset
    // because Encode passes it on to the Exif writer.
    if (decoded->order == Exiv2::invalidByteOrder) {
      decoded->exif.clear();
      decoded->order = Exiv2::littleEndian;
    }
    // TIFF files keep XMP, IPTC and Photoshop resources in tags of their first directory.
    for (const Exiv2::Exifdatum& datum : decoded->exif) {
      // Other directories may use the same tag numbers, so only the first image's directory
      // counts. Each tag fills a gap only: XMP or Photoshop resources that the container itself
      // supplied win over the copy in a tag.
      if (datum.groupName() != "Image") continue;
      if (datum.tag() == 0x02BC && xmp.empty()) xmp = DatumBytes(datum);
      if (datum.tag() == 0x83BB && iptc_record.empty()) iptc_record = DatumBytes(datum);
      if (datum.tag() == 0x8649 && photoshop.empty()) photoshop = DatumBytes(datum);
    }
  }
  if (!xmp.empty() && MultiplyBytes(xmp.size(), kBytesPerXmpByte) <= budget) {
    // The packet ends at its last closing angle bracket; what follows is padding or damage.
    const size_t end = xmp.rfind('>');
    // A packet that ends in "?>" followed by zero bytes is cut right after the bracket. Without
    // any bracket the text goes to the parser as it is.
    if (end != std::string::npos) xmp.resize(end + 1);
    if (Exiv2::XmpParser::decode(decoded->xmp, xmp) != 0) decoded->xmp.clear();
  }
  DecodeIptc(photoshop, budget, decoded);
  // The bare IPTC record is a fallback, used when the Photoshop resources gave no IPTC, so fields
  // held in both places are not decoded twice.
  if (decoded->iptc.empty() && !iptc_record.empty() && MultiplyBytes(iptc_record.size(), kBytesPerIptcByte) <= budget) {
    if (Exiv2::IptcParser::decode(decoded->iptc, reinterpret_cast<const Exiv2::byte*>(iptc_record.data()),
                                  static_cast<uint32_t>(iptc_record.size())) != 0) {
      decoded->iptc.clear();
    }
  }
}

// Removes the entries for which `drop` returns true. erase() invalidates the iterator it is given
// and returns the next one, so the loop steps forward by itself only past an entry it keeps.
template <typename Data, typename Drop>
void EraseIf(Data& data, Drop drop) {
  for (auto it = data.begin(); it != data.end();) {
    if (drop(*it)) {
      it = data.erase(it);
    } else {
      ++it;
    }
  }
}

// First-directory tags that describe the source's own pixels and storage, and the blocks
// carried on their own (XMP, IPTC, Photoshop resources) or not at all (the ICC profile: the
// output is sRGB).
bool IsSourceLayoutTag(uint16_t tag) {
  // Orientation (0x0112) is not in the list, since CleanExif sets it anyway. XMP, IPTC and
  // Photoshop (0x02BC, 0x83BB, 0x8649) are, because Decode has already copied them out; this
  // filter must therefore run after Decode.
  static constexpr uint16_t kTags[] = {
      0x00FE, 0x00FF, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109, 0x010A, 0x0111, 0x0115,
      0x0116, 0x0117, 0x0118, 0x0119, 0x011C, 0x0122, 0x0123, 0x0124, 0x0125, 0x012D, 0x013D, 0x0140, 0x0142,
      0x0143, 0x0144, 0x0145, 0x014A, 0x0152, 0x0153, 0x0154, 0x0155, 0x015B, 0x0200, 0x0201, 0x0202, 0x0203,
      0x0205, 0x0206, 0x0207, 0x0208, 0x0209, 0x0211, 0x0212, 0x0213, 0x0214, 0x02BC, 0x83BB, 0x8649, 0x8773};
  return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

// Matches both the entries exiv2 decoded from a maker note and the raw note itself, tag 0x927C of
// the Exif directory. Encode relies on getting both, so that dropping them really frees the note's
// bytes.
bool IsMakerNote(const Exiv2::Exifdatum& datum) {
  return datum.groupName() == "MakerNote" || Exiv2::ExifTags::isMakerGroup(datum.groupName()) ||
         (datum.groupName() == "Photo" && datum.tag() == 0x927C);
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Filters first, then states the output's own values. The tests go by group and their order
// matters: the raw maker note lies in "Photo" and is kept by that line before IsMakerNote is
// asked.
void CleanExif(Exiv2::ExifData& exif, MetadataMode mode, int32_t width, int32_t height) {
  EraseIf(exif, [&](const Exiv2::Exifdatum& datum) {
    const std::string group = datum.groupName();
    // Kept: the first image's directory, Exif, GPS, interoperability and maker notes; not the
    // thumbnail's directory, further images or sub-images.
    if (group == "Image") return IsSourceLayoutTag(datum.tag());
    if (group == "GPSInfo") return mode == MetadataMode::kNoLocation;
    if (group == "Photo") return datum.tag() == 0x9102;  // compressed bits per pixel
    if (group == "Iop") return false;
    // A maker note loses just its embedded pictures, recognised by a group or tag name; its other
    // entries stay.
    if (IsMakerNote(datum))
      return Contains(group, "Preview") || Contains(group, "Thumb") || Contains(datum.tagName(), "Preview") ||
             Contains(datum.tagName(), "Thumbnail");
    // Groups not named above are dropped, so a directory kind that should be carried needs a line
    // of its own here.
    return true;
  });
  // Assigning to a key creates it when it is absent. Without this return, a source without Exif,
  // or with none left, would gain a block holding nothing but these values.
  if (exif.empty()) return;
  exif["Exif.Image.Orientation"] = uint16_t{1};
  exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(width);
  exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(height);
  // The colour space is corrected to 1 (sRGB) where the source states one, but not added.
  if (exif.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace")) != exif.end()) exif["Exif.Photo.ColorSpace"] = uint16_t{1};
}

void CleanXmp(Exiv2::XmpData& xmp, MetadataMode mode, int32_t width, int32_t height) {
  // These are compared as prefixes, so a structure goes with its nested properties. HasExtendedXMP
  // goes because it refers to a second packet, and FindInJpeg takes only the main one.
  static constexpr std::string_view kSourceLayout[] = {"Xmp.tiff.ImageWidth",
                                                       "Xmp.tiff.ImageLength",
                                                       "Xmp.tiff.BitsPerSample",
                                                       "Xmp.tiff.Compression",
                                                       "Xmp.tiff.PhotometricInterpretation",
                                                       "Xmp.tiff.SamplesPerPixel",
                                                       "Xmp.tiff.PlanarConfiguration",
                                                       "Xmp.tiff.YCbCrSubSampling",
                                                       "Xmp.tiff.YCbCrPositioning",
                                                       "Xmp.xmp.Thumbnails",
                                                       "Xmp.xmpNote.HasExtendedXMP",
                                                       "Xmp.photoshop.ICCProfile",
                                                       "Xmp.exif.CompressedBitsPerPixel"};
  // Prefixes again: "Xmp.exif.GPS" covers GPSLatitude, GPSLongitude and the other GPS properties
  // in one entry.
  static constexpr std::string_view kLocation[] = {
      "Xmp.exif.GPS",      "Xmp.photoshop.City",   "Xmp.photoshop.State",         "Xmp.photoshop.Country",
      "Xmp.iptc.Location", "Xmp.iptc.CountryCode", "Xmp.iptcExt.LocationCreated", "Xmp.iptcExt.LocationShown"};
  EraseIf(xmp, [&](const Exiv2::Xmpdatum& datum) {
    const std::string key = datum.key();
    for (std::string_view prefix : kSourceLayout) {
      if (StartsWith(key, prefix)) return true;
    }
    if (mode == MetadataMode::kNoLocation) {
      for (std::string_view prefix : kLocation) {
        if (StartsWith(key, prefix)) return true;
      }
    }
    return false;
  });
  // Unlike the Exif values, these are not created: XMP without an orientation stays without one,
  // and an empty set stays empty, so that Encode writes no packet.
  const auto set_if_present = [&](const char* key, const std::string& value) {
    if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end()) xmp[key] = value;
  };
  set_if_present("Xmp.tiff.Orientation", "1");
  set_if_present("Xmp.exif.PixelXDimension", std::to_string(width));
  set_if_present("Xmp.exif.PixelYDimension", std::to_string(height));
  set_if_present("Xmp.exif.ColorSpace", "1");
}

void CleanIptc(Exiv2::IptcData& iptc, MetadataMode mode) {
  // Application record: 26 location code, 27 location name, 90 city, 92 sub-location,
  // 95 province or state, 100 country code, 101 country name; 200 to 202 the preview.
  static constexpr uint16_t kLocation[] = {26, 27, 90, 92, 95, 100, 101};
  EraseIf(iptc, [&](const Exiv2::Iptcdatum& datum) {
    // The numbers below have their meaning in the application record only; the same number in
    // another record is a different field.
    if (datum.record() != Exiv2::IptcDataSets::application2) return false;
    if (datum.tag() >= 200 && datum.tag() <= 202) return true;
    return mode == MetadataMode::kNoLocation &&
           std::find(std::begin(kLocation), std::end(kLocation), datum.tag()) != std::end(kLocation);
  });
}

// Without an earlier block to update (nullptr, 0), exiv2 builds the structure from the entries
// alone. The result starts at the TIFF header; InsertIntoJpeg adds the identifier that JPEG wants
// before it.
std::string EncodeExif(const Exiv2::ExifData& exif, Exiv2::ByteOrder order) {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, nullptr, 0, order, exif);
  return {blob.begin(), blob.end()};
}

// Turns the cleaned sets into blocks that fit the container, and may drop maker notes from
// `decoded` on the way. The limits are those InsertMetadata tests again, where one oversized block
// would refuse the whole payload.
MetadataPayload Encode(Decoded& decoded, MetadataContainer container) {
  MetadataPayload payload;
  if (!decoded.exif.empty()) {
    payload.exif = EncodeExif(decoded.exif, decoded.order);
    if (payload.exif.size() > MaxExifBytes(container)) {
      // For JPEG the limit is 65,527 bytes and a maker note is often the largest part, so it is
      // given up before the rest. If nothing else was there, the block stays empty.
      EraseIf(decoded.exif, IsMakerNote);
      payload.exif = decoded.exif.empty() ? std::string() : EncodeExif(decoded.exif, decoded.order);
    }
    if (payload.exif.size() > MaxExifBytes(container)) payload.exif.clear();
  }
  // A packet that could not be written and one that is too long end the same way: no XMP, rather
  // than part of it.
  if (!decoded.xmp.empty() &&
      (Exiv2::XmpParser::encode(payload.xmp, decoded.xmp, Exiv2::XmpParser::useCompactFormat) != 0 ||
       payload.xmp.size() > MaxXmpBytes(container))) {
    payload.xmp.clear();
  }
  // The limit is 0 for PNG and WebP, which skips IPTC here; AddIptcAsXmp has carried its fields
  // over by then.
  if (!decoded.iptc.empty() && MaxPhotoshopBytes(container) > 0) {
    // The resources are built from the IPTC alone, so other Photoshop resources of the source do
    // not reach the output.
    const Exiv2::DataBuf resources = Exiv2::Photoshop::setIptcIrb(nullptr, 0, decoded.iptc);
    if (resources.size_ > 0 && static_cast<size_t>(resources.size_) <= MaxPhotoshopBytes(container)) {
      payload.photoshop.assign(reinterpret_cast<const char*>(resources.pData_), static_cast<size_t>(resources.size_));
    }
  }
  return payload;
}

// The fields of IPTC that the XMP lacks, added as XMP (for containers without IPTC).
void AddIptcAsXmp(const Exiv2::IptcData& iptc, Exiv2::XmpData& xmp) {
  if (iptc.empty()) return;
  Exiv2::XmpData converted;
  Exiv2::copyIptcToXmp(iptc, converted);
  for (const Exiv2::Xmpdatum& datum : converted) {
    // A key the XMP already has keeps its value, even when the IPTC says something else.
    if (xmp.findKey(Exiv2::XmpKey(datum.key())) == xmp.end()) xmp.add(datum);
  }
}

// A read-only map of a regular file; empty when it cannot be had.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the regular-file test
    // below then turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    // An empty file is left out because mmap refuses a length of 0. data() then stays null, which
    // CarriedMetadataOfBytes answers with an empty payload.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      void* map = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        data_ = static_cast<const uint8_t*>(map);
        size_ = static_cast<size_t>(info.st_size);
      }
    }
    // The mapping outlives the descriptor, so it can be closed at once on success and failure
    // alike.
    close(fd);
  }
  ~MappedFile() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[1 << 16];
  bool ok = true;
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is tried again; any other error ends the loop with `ok`
      // false, and `bytes` may then hold just part of the file.
      ok = errno == EINTR;
      continue;
    }
    bytes->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ok;
}

// The file must exist, as O_CREAT is not given, and O_TRUNC empties it on opening. The caller
// therefore needs the complete new content in memory before this call.
bool RewriteFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    // write() may take fewer bytes than offered, so the loop goes on from `done`. A result of 0
    // counts as failure, which keeps it from spinning.
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written > 0) done += static_cast<size_t>(written);
    ok = written > 0 || (written < 0 && errno == EINTR);
  }
  // close() stands first so that the descriptor is released even after a failed write, and its own
  // error counts too, since a delayed write error can show up there.
  return close(fd) == 0 && ok;
}

}  // namespace

MetadataContainer MetadataContainerOf(uint32_t format_id) {
  switch (format_id) {
    case kFormatJpeg: return MetadataContainer::kJpeg;
    case kFormatPng: return MetadataContainer::kPng;
    case kFormatWebp: return MetadataContainer::kWebp;
    default: return MetadataContainer::kNone;
  }
}

// The blocks are views into `data`, which must stay valid until this returns; the payload has its
// own copies. Finding the blocks needs no exiv2 and happens before the lock is taken, so pictures
// without metadata never wait for it.
MetadataPayload CarriedMetadataOfBytes(const uint8_t* data, size_t size, MetadataMode mode, MetadataContainer container,
                                       int32_t width, int32_t height) {
  if (mode == MetadataMode::kNone || container == MetadataContainer::kNone || !data || size == 0) return {};
  try {
    MetadataBlocks blocks;
    FindMetadataBlocks(data, size, &blocks);
    if (blocks.exif.empty() && blocks.xmp.empty() && blocks.photoshop.empty()) return {};
    const uint64_t budget = LoadMemoryBudget();
    std::lock_guard lock(Exiv2Lock());
    PrepareExiv2();
    Decoded decoded;
    Decode(blocks, budget, &decoded);
    // This must come before the cleaning: a city taken over from IPTC becomes an XMP field, and
    // CleanXmp then removes it for kNoLocation. After the cleaning it would slip through.
    if (container != MetadataContainer::kJpeg) AddIptcAsXmp(decoded.iptc, decoded.xmp);
    CleanExif(decoded.exif, mode, width, height);
    CleanXmp(decoded.xmp, mode, width, height);
    CleanIptc(decoded.iptc, mode);
    return Encode(decoded, container);
  } catch (...) {
    return {};
  }
}

MetadataPayload CarriedMetadata(const std::string& source, MetadataMode mode, MetadataContainer container,
                                int32_t width, int32_t height) {
  // The same test as in CarriedMetadataOfBytes, made here to spare opening and mapping the file.
  if (mode == MetadataMode::kNone || container == MetadataContainer::kNone) return {};
  const MappedFile file(source);
  return CarriedMetadataOfBytes(file.data(), file.size(), mode, container, width, height);
}

bool WriteMetadataIntoFile(const std::string& path, MetadataContainer container, const MetadataPayload& payload,
                           int32_t width, int32_t height) {
  if (payload.empty() || container == MetadataContainer::kNone) return true;
  try {
    std::string bytes;
    if (!ReadWholeFile(path, &bytes)) return false;
    // The insertion works on the copy in memory. When it declines, the file on disk has not been
    // touched, and that counts as success.
    if (!InsertMetadata(&bytes, container, payload, width, height)) return true;
    return RewriteFile(path, bytes);
  } catch (...) {
    return false;
  }
}

// Reads through exiv2's own container code instead of FindMetadataBlocks, which makes it an
// independent check of what InsertMetadata wrote.
std::map<std::string, std::string> ReadMetadataTags(const std::string& path) {
  std::map<std::string, std::string> tags;
  try {
    std::lock_guard lock(Exiv2Lock());
    PrepareExiv2();
    auto image = Exiv2::ImageFactory::open(path);
    if (!image.get()) return tags;
    image->readMetadata();
    for (const Exiv2::Exifdatum& datum : image->exifData()) tags.emplace(datum.key(), datum.toString());
    for (const Exiv2::Xmpdatum& datum : image->xmpData()) tags.emplace(datum.key(), datum.toString());
    for (const Exiv2::Iptcdatum& datum : image->iptcData()) tags.emplace(datum.key(), datum.toString());
  } catch (...) {
    // An exception halfway would leave some of the tags in the map; callers get all or none.
    tags.clear();
  }
  return tags;
}

namespace {

// The key's first part picks the set, and keys of other families are passed over. Assigning
// creates a tag or replaces its value; a key exiv2 does not accept throws, which both callers
// catch.
void SetTags(const MetadataTags& tags, Exiv2::ExifData& exif, Exiv2::XmpData& xmp, Exiv2::IptcData& iptc) {
  for (const auto& [key, value] : tags) {
    if (StartsWith(key, "Exif.")) {
      exif[key] = value;
    } else if (StartsWith(key, "Xmp.")) {
      xmp[key] = value;
    } else if (StartsWith(key, "Iptc.")) {
      iptc[key] = value;
    }
  }
}

}  // namespace

bool WriteMetadataTags(const std::string& path, const MetadataTags& tags) {
  try {
    std::lock_guard lock(Exiv2Lock());
    PrepareExiv2();
    auto image = Exiv2::ImageFactory::open(path);
    if (!image.get()) return false;
    // Existing metadata is loaded first, so that writeMetadata keeps the tags that `tags` does not
    // mention.
    image->readMetadata();
    SetTags(tags, image->exifData(), image->xmpData(), image->iptcData());
    image->writeMetadata();
    return true;
  } catch (...) {
    return false;
  }
}

MetadataPayload EncodeMetadataTags(const MetadataTags& tags) {
  MetadataPayload payload;
  try {
    std::lock_guard lock(Exiv2Lock());
    PrepareExiv2();
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    // SetTags needs an IPTC set to write to, but its content is not part of the payload.
    Exiv2::IptcData iptc;
    SetTags(tags, exif, xmp, iptc);
    if (!exif.empty()) payload.exif = EncodeExif(exif, Exiv2::littleEndian);
    if (!xmp.empty()) Exiv2::XmpParser::encode(payload.xmp, xmp, Exiv2::XmpParser::useCompactFormat);
  } catch (...) {
    return {};
  }
  return payload;
}

}  // namespace pixolind
