// SPDX-License-Identifier: GPL-3.0-or-later
// Writes photographs whose Exif is hostile, for bench/hostile/metadata.sh: a 24-megapixel JPEG
// (6000 x 4000, synthetic photo) with an Exif block whose directories loop and whose 1000
// entries each declare 4294967295 values, and one whose maker note does the same.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/metadata_blocks.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"
#include "synthetic_photo.h"

namespace {

// A little-endian TIFF structure of `size` bytes with directories written at their offsets.
class TiffWriter {
 public:
  explicit TiffWriter(size_t size) : bytes_(size, '\0') {
    bytes_.replace(0, 4, std::string("II*\0", 4));
    Put(4, 8, 4);
  }
  void Put(size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_[at + i] = static_cast<char>(value >> (8 * i));
  }
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  void Directory(size_t at, const std::vector<Entry>& entries, uint32_t next) {
    Put(at, static_cast<uint32_t>(entries.size()), 2);
    for (size_t i = 0; i < entries.size(); ++i) {
      Put(at + 2 + 12 * i, entries[i].tag, 2);
      Put(at + 4 + 12 * i, entries[i].type, 2);
      Put(at + 6 + 12 * i, entries[i].count, 4);
      Put(at + 10 + 12 * i, entries[i].value, 4);
    }
    Put(at + 2 + 12 * entries.size(), next, 4);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// The first directory names itself as the next one and as its Exif directory; each of its
// 1000 entries declares 4294967295 LONG values.
std::string LoopingExif() {
  TiffWriter tiff(8 + 2 + 12 * 1001 + 4 + 64);
  std::vector<TiffWriter::Entry> entries;
  for (uint16_t i = 0; i < 1000; ++i) entries.push_back({static_cast<uint16_t>(0x0100 + i), 4, 0xFFFFFFFFu, 8});
  entries.push_back({0x8769, 4, 1, 8});
  tiff.Directory(8, entries, 8);
  return tiff.bytes();
}

// A valid first and Exif directory (Make "Canon"); the maker note's directory loops onto
// itself and its entries declare 4294967295 values.
std::string LoopingMakerNote() {
  TiffWriter tiff(4096);
  tiff.bytes().replace(200, 6, std::string("Canon\0", 6));
  tiff.Directory(8, {{0x010F, 2, 6, 200}, {0x8769, 4, 1, 300}}, 0);
  tiff.Directory(300, {{0x927C, 7, 3000, 600}}, 0);
  std::vector<TiffWriter::Entry> entries;
  for (uint16_t i = 1; i <= 200; ++i) entries.push_back({i, 4, 0xFFFFFFFFu, 600});
  tiff.Directory(600, entries, 600);
  return tiff.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  pixolind::test::Picture photo{6000, 4000, pixolind::bench::MakeSyntheticPhoto(6000, 4000)};
  const struct {
    const char* name;
    std::string exif;
  } files[] = {{"exif_loop_billions.jpg", LoopingExif()}, {"exif_maker_note_loop.jpg", LoopingMakerNote()}};
  for (const auto& file : files) {
    const std::string path = std::string(argv[1]) + "/" + file.name;
    if (!pixolind::test::WriteJpegFile(path, photo, 92)) return 1;
    const std::vector<uint8_t> bytes = pixolind::test::ReadFileBytes(path);
    std::string jpeg(bytes.begin(), bytes.end());
    if (!pixolind::InsertMetadata(&jpeg, pixolind::MetadataContainer::kJpeg, {file.exif, {}, {}}, 6000, 4000)) return 1;
    pixolind::test::WriteFileBytes(path, std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  }
  return 0;
}
