// SPDX-License-Identifier: GPL-3.0-or-later
// Metadata carried into shrunk outputs: round trips through each output and from each source
// format, read back by exiv2's own readers; location removed on request; damaged blocks left
// out while the picture is written; the default writing nothing; file times kept.
#include "codecs/metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "jobs/shrink_jobs.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using Tags = std::map<std::string, std::string>;

// A phone photo's metadata: date, camera, author, copyright, place, a turned picture and a
// thumbnail's directory.
const MetadataTags kPhotoTags = {
    {"Exif.Image.Make", "Pixcam"},
    {"Exif.Image.Model", "P1 Pro"},
    {"Exif.Image.Orientation", "6"},
    {"Exif.Image.Artist", "Alice Example"},
    {"Exif.Image.Copyright", "(c) 2024 Alice Example"},
    {"Exif.Photo.DateTimeOriginal", "2024:05:06 07:08:09"},
    {"Exif.Photo.PixelXDimension", "2100"},
    {"Exif.Photo.PixelYDimension", "100"},
    {"Exif.GPSInfo.GPSLatitudeRef", "N"},
    {"Exif.GPSInfo.GPSLatitude", "48/1 8/1 30/1"},
    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
    {"Exif.GPSInfo.GPSLongitude", "11/1 34/1 45/1"},
    {"Exif.Thumbnail.Compression", "6"},
    {"Exif.Thumbnail.XResolution", "72/1"},
    {"Xmp.dc.creator", "Alice Example"},
    {"Xmp.dc.rights", "(c) 2024 Alice Example"},
    {"Xmp.tiff.Orientation", "6"},
    {"Xmp.photoshop.City", "Munich"},
    {"Xmp.iptc.Location", "Marienplatz"},
    {"Xmp.exif.GPSLatitude", "48,8.5N"},
};
const MetadataTags kIptcTags = {
    {"Iptc.Application2.Byline", "Alice Example"},
    {"Iptc.Application2.Headline", "Harbour at dawn"},
    {"Iptc.Application2.City", "Munich"},
    {"Iptc.Application2.CountryName", "Germany"},
};

MetadataTags Join(MetadataTags a, const MetadataTags& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool HasKeyStartingWith(const Tags& tags, const std::string& prefix) {
  for (const auto& [key, value] : tags) {
    if (key.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::string Value(const Tags& tags, const std::string& key) {
  const auto it = tags.find(key);
  return it == tags.end() ? std::string("(absent)") : it->second;
}

// The layout of a little-endian TIFF structure built by hand: directories of entries
// (tag, type, count, value or offset), each followed by its next-directory offset.
struct TiffEntry {
  uint16_t tag, type;
  uint32_t count, value;
};
std::string TiffBlock(const std::vector<std::pair<uint32_t, std::vector<TiffEntry>>>& directories, size_t size,
                      uint32_t first = 8) {
  // Written in full, then cut to `size`: a block may end inside its own entries.
  size_t needed = 8;
  for (const auto& [offset, entries] : directories) needed = std::max(needed, offset + 2 + 12 * entries.size() + 4);
  std::string bytes(std::max(size, needed), '\0');
  auto put = [&](size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  bytes.replace(0, 4, std::string("II*\0", 4));
  put(4, first, 4);
  for (const auto& [offset, entries] : directories) {
    put(offset, static_cast<uint32_t>(entries.size()), 2);
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t at = offset + 2 + 12 * i;
      put(at, entries[i].tag, 2);
      put(at + 2, entries[i].type, 2);
      put(at + 4, entries[i].count, 4);
      put(at + 8, entries[i].value, 4);
    }
  }
  bytes.resize(size);
  return bytes;
}
// A directory whose next-directory offset is `next`, as the last entry's neighbour: callers
// put the offset themselves with an entry list of the right length.
void PutNext(std::string& bytes, uint32_t directory, size_t entries, uint32_t next) {
  for (int i = 0; i < 4; ++i) bytes[directory + 2 + 12 * entries + i] = static_cast<char>(next >> (8 * i));
}

// A valid block: Make (ASCII at 100), Orientation, an Exif directory with a date.
std::string ValidTiff() {
  std::string bytes =
      TiffBlock({{8, {{0x010F, 2, 7, 100}, {0x0112, 3, 1, 1}, {0x8769, 4, 1, 60}}}, {60, {{0x9003, 2, 20, 120}}}}, 160);
  bytes.replace(100, 7, std::string("Pixcam\0", 7));
  bytes.replace(120, 20, std::string("2024:05:06 07:08:09\0", 20));
  return bytes;
}

class MetadataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void SetUp() override { SetCurrentPlatform(&platform_); }
  void TearDown() override { SetCurrentPlatform(nullptr); }

  // A long picture with detail, halved by the shrink (and quick to encode).
  static const test::Picture& Photo() {
    static const test::Picture picture = test::MakeTestPicture(2100, 100, 7);
    return picture;
  }

  std::string TaggedJpeg(const std::string& name, const MetadataTags& tags) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(test::WriteJpegFile(path, Photo()));
    if (!tags.empty()) {
      EXPECT_TRUE(WriteMetadataTags(path, tags));
    }
    return path;
  }

  // Writes the blocks into a file the libraries wrote, with this program's own inserter.
  void Insert(const std::string& path, MetadataContainer container, const MetadataPayload& payload) {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    std::string file(bytes.begin(), bytes.end());
    ASSERT_TRUE(InsertMetadata(&file, container, payload, Photo().width, Photo().height));
    test::WriteFileBytes(path, std::vector<uint8_t>(file.begin(), file.end()));
  }

  ShrinkResult Shrink(const std::string& source, int64_t format, MetadataMode mode) {
    ShrinkSettings settings;
    settings.output_format = format;
    settings.metadata = static_cast<int64_t>(mode);
    settings.keep_file_date = keep_file_date_;
    settings.never_bigger = never_bigger_;
    settings.quality_rate = quality_;
    const std::string base = source.substr(0, source.rfind('.')) + "_out" + std::to_string(format);
    return ShrinkImageFile(source, base, settings);
  }

  static std::pair<int, int> OutputSize(const std::string& path) {
    const ImageId image = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
    if (image == 0 || !ImageExists(image)) return {0, 0};
    const std::pair<int, int> size{GetImageWidth(image), GetImageHeight(image)};
    ReleaseImage(image);
    return size;
  }

  test::TempDir dir_;
  ScriptedPlatform platform_;
  bool keep_file_date_ = false;
  bool never_bigger_ = false;
  int64_t quality_ = kDefaultQualityRate;
};

// Each output format, both modes that carry: what the photo knows arrives, the output tells
// the truth about itself (upright, its own size, no thumbnail), and the place only when asked.
TEST_F(MetadataTest, RoundTripThroughEachOutputFormat) {
  const std::string source = TaggedJpeg("photo.jpg", Join(kPhotoTags, kIptcTags));
  const Tags original = ReadMetadataTags(source);
  ASSERT_TRUE(HasKeyStartingWith(original, "Exif.Thumbnail."));  // the fixture has a thumbnail directory
  ASSERT_EQ(Value(original, "Iptc.Application2.City"), "Munich");

  const struct {
    int64_t format;
    const char* name;
    bool iptc;  // JPEG keeps IPTC as IPTC; PNG and WebP get its fields as XMP
  } formats[] = {{3, "jpeg", true}, {2, "png", false}, {4, "webp", false}};
  for (const auto& f : formats) {
    for (const MetadataMode mode : {MetadataMode::kAll, MetadataMode::kNoLocation}) {
      const bool place = mode == MetadataMode::kAll;
      SCOPED_TRACE(::testing::Message() << f.name << (place ? " all" : " no location"));
      const ShrinkResult result = Shrink(source, f.format, mode);
      ASSERT_EQ(result.outcome, ShrinkOutcome::kShrunk);
      const Tags tags = ReadMetadataTags(result.output);
      EXPECT_EQ(Value(tags, "Exif.Image.Make"), "Pixcam");
      EXPECT_EQ(Value(tags, "Exif.Image.Model"), "P1 Pro");
      EXPECT_EQ(Value(tags, "Exif.Photo.DateTimeOriginal"), "2024:05:06 07:08:09");
      EXPECT_EQ(Value(tags, "Exif.Image.Artist"), "Alice Example");
      EXPECT_EQ(Value(tags, "Exif.Image.Copyright"), "(c) 2024 Alice Example");
      EXPECT_EQ(Value(tags, "Xmp.dc.creator"), "Alice Example");
      EXPECT_NE(Value(tags, "Xmp.dc.rights").find("(c) 2024 Alice Example"), std::string::npos);
      // Upright pixels of the output's own size, and nothing of the source's thumbnail.
      const auto [width, height] = OutputSize(result.output);
      EXPECT_EQ(width, 50);  // turned by the source's orientation 6, then halved
      EXPECT_EQ(height, 1050);
      EXPECT_EQ(Value(tags, "Exif.Image.Orientation"), "1");
      EXPECT_EQ(Value(tags, "Xmp.tiff.Orientation"), "1");
      EXPECT_EQ(Value(tags, "Exif.Photo.PixelXDimension"), std::to_string(width));
      EXPECT_EQ(Value(tags, "Exif.Photo.PixelYDimension"), std::to_string(height));
      EXPECT_FALSE(HasKeyStartingWith(tags, "Exif.Thumbnail."));
      // The place, in each of its homes.
      EXPECT_EQ(HasKeyStartingWith(tags, "Exif.GPSInfo."), place);
      EXPECT_EQ(tags.count("Xmp.photoshop.City"), place ? 1u : 0u);
      EXPECT_EQ(tags.count("Xmp.iptc.Location"), place ? 1u : 0u);
      EXPECT_EQ(HasKeyStartingWith(tags, "Xmp.exif.GPS"), place);
      EXPECT_EQ(tags.count("Iptc.Application2.City"), f.iptc && place ? 1u : 0u);
      EXPECT_EQ(tags.count("Iptc.Application2.CountryName"), f.iptc && place ? 1u : 0u);
      if (f.iptc) {
        EXPECT_EQ(Value(tags, "Iptc.Application2.Headline"), "Harbour at dawn");
      } else {
        EXPECT_EQ(Value(tags, "Xmp.photoshop.Headline"), "Harbour at dawn");
        EXPECT_FALSE(HasKeyStartingWith(tags, "Iptc."));
      }
    }
  }
}

// With the default (and with J2K, which holds none), the output is exactly what a source
// without any metadata gives.
TEST_F(MetadataTest, NothingIsCarriedByDefaultOrIntoJpeg2000) {
  const std::string tagged = TaggedJpeg("tagged.jpg", Join(kPhotoTags, kIptcTags));
  // The same pixels without the orientation that would turn them.
  const std::string plain = TaggedJpeg("plain.jpg", {{"Exif.Image.Orientation", "6"}});
  for (const int64_t format : {1, 2, 3, 4}) {
    SCOPED_TRACE(format);
    const ShrinkResult from_plain = Shrink(plain, format, MetadataMode::kNone);
    const ShrinkResult by_default = Shrink(tagged, format, MetadataMode::kNone);
    ASSERT_EQ(by_default.outcome, ShrinkOutcome::kShrunk);
    EXPECT_EQ(test::ReadFileBytes(by_default.output), test::ReadFileBytes(from_plain.output));
    if (format == 1) {
      // No container for metadata: the same codestream whatever was chosen.
      const ShrinkResult all = Shrink(tagged, format, MetadataMode::kAll);
      EXPECT_EQ(test::ReadFileBytes(all.output), test::ReadFileBytes(from_plain.output));
    }
  }
  EXPECT_TRUE(platform_.Alerts().empty());
}

// Each source format's own homes of Exif and XMP.
TEST_F(MetadataTest, EachSourceFormatIsRead) {
  const MetadataTags tags = {{"Exif.Image.Make", "Pixcam"},
                             {"Exif.Image.Artist", "Alice Example"},
                             {"Exif.Photo.DateTimeOriginal", "2024:05:06 07:08:09"},
                             {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                             {"Exif.GPSInfo.GPSLatitude", "48/1 8/1 30/1"},
                             {"Xmp.dc.creator", "Alice Example"},
                             {"Xmp.photoshop.City", "Munich"}};
  const test::Picture& picture = Photo();
  const MetadataPayload blocks = EncodeMetadataTags(tags);
  ASSERT_FALSE(blocks.exif.empty());
  ASSERT_FALSE(blocks.xmp.empty());

  struct Source {
    std::string name;
    bool written;
  };
  std::vector<Source> sources;
  const std::string jpeg = dir_.File("source.jpg");
  sources.push_back({jpeg, test::WriteJpegFile(jpeg, picture) && WriteMetadataTags(jpeg, tags)});
  const std::string webp = dir_.File("source.webp");
  sources.push_back({webp, test::WriteWebpFile(webp, picture) && WriteMetadataTags(webp, tags)});
  const std::string tiff = dir_.File("source.tif");
  sources.push_back({tiff, test::WriteTiffFile(tiff, picture) && WriteMetadataTags(tiff, tags)});
  const std::string png = dir_.File("source.png");
  sources.push_back({png, test::WritePngFile(png, picture, false)});
  Insert(png, MetadataContainer::kPng, blocks);  // eXIf and iTXt
  for (const test::HeifCodec codec : {test::HeifCodec::kHevc, test::HeifCodec::kAv1}) {
    if (test::HeifEncoderName(codec).empty()) continue;
    const std::string heif = dir_.File(codec == test::HeifCodec::kHevc ? "source.heic" : "source.avif");
    const test::Picture small = test::MakeTestPicture(2100, 64, 3);  // quick to encode, still halved
    sources.push_back(
        {heif,
         test::WriteHeifFile(heif, small, {.codec = codec, .quality = 50, .exif = blocks.exif, .xmp = blocks.xmp})});
  }

  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    ASSERT_TRUE(source.written);
    for (const MetadataMode mode : {MetadataMode::kAll, MetadataMode::kNoLocation}) {
      const ShrinkResult result = Shrink(source.name, 3, mode);
      ASSERT_EQ(result.outcome, ShrinkOutcome::kShrunk);
      const Tags out = ReadMetadataTags(result.output);
      EXPECT_EQ(Value(out, "Exif.Image.Make"), "Pixcam");
      EXPECT_EQ(Value(out, "Exif.Image.Artist"), "Alice Example");
      EXPECT_EQ(Value(out, "Exif.Photo.DateTimeOriginal"), "2024:05:06 07:08:09");
      EXPECT_EQ(Value(out, "Xmp.dc.creator"), "Alice Example");
      EXPECT_EQ(Value(out, "Exif.Image.Orientation"), "1");
      EXPECT_EQ(Value(out, "Exif.Photo.PixelXDimension"), std::to_string(OutputSize(result.output).first));
      EXPECT_EQ(HasKeyStartingWith(out, "Exif.GPSInfo."), mode == MetadataMode::kAll);
      EXPECT_EQ(out.count("Xmp.photoshop.City"), mode == MetadataMode::kAll ? 1u : 0u);
      // A TIFF's description of its own pixels stays behind.
      for (const char* layout : {"Exif.Image.ImageWidth", "Exif.Image.StripOffsets", "Exif.Image.Compression",
                                 "Exif.Image.BitsPerSample", "Exif.Image.XMLPacket"}) {
        EXPECT_EQ(out.count(layout), 0u) << layout;
      }
    }
  }
}

// Structures a parser must not be handed: loops, counts in the billions, offsets outside.
struct DamagedExif {
  const char* name;
  std::string block;
};
std::vector<DamagedExif> DamagedExifBlocks() {
  std::vector<DamagedExif> cases;
  std::string loop = ValidTiff();
  PutNext(loop, 8, 3, 8);  // the first directory names itself as the next
  cases.push_back({"next directory loops", loop});
  cases.push_back(
      {"Exif directory points at the first", TiffBlock({{8, {{0x010F, 2, 4, 0x00616263}, {0x8769, 4, 1, 8}}}}, 64)});
  cases.push_back({"Exif directories point at each other",
                   TiffBlock({{8, {{0x8769, 4, 1, 40}}}, {40, {{0x8769, 4, 1, 8}, {0x9003, 2, 4, 0x31323334}}}}, 80)});
  cases.push_back({"billions of values", TiffBlock({{8, {{0x010F, 2, 7, 100}, {0x0110, 4, 0xFFFFFFFFu, 8}}}}, 128)});
  cases.push_back({"value outside", TiffBlock({{8, {{0x010F, 2, 40, 0x7FFFFFF0u}}}}, 64)});
  cases.push_back({"first directory outside", TiffBlock({}, 16, 0x10000)});
  cases.push_back({"directory in the header", TiffBlock({}, 16, 2)});
  cases.push_back({"entries run past the end", TiffBlock({{8, {{0x010F, 2, 4, 0x00616263}}}}, 12)});
  cases.push_back({"header only", std::string("II*\0", 4)});
  cases.push_back({"not a TIFF header", std::string("IX*\0\x08\0\0\0\0\0", 10)});
  return cases;
}

TEST(TiffStructureTest, RefusesWhatAParserMustNotBeHanded) {
  const std::string valid = ValidTiff();
  TiffTally tally;
  ASSERT_TRUE(CheckTiffStructure(reinterpret_cast<const uint8_t*>(valid.data()), valid.size(), &tally));
  EXPECT_EQ(tally.entries, 4u);
  for (const DamagedExif& c : DamagedExifBlocks()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CheckTiffStructure(reinterpret_cast<const uint8_t*>(c.block.data()), c.block.size(), &tally));
  }
}

// Damaged metadata never stops a picture: the block is left out, the rest carried.
TEST_F(MetadataTest, DamagedMetadataIsLeftOutAndThePictureWritten) {
  const MetadataPayload xmp = EncodeMetadataTags({{"Xmp.dc.creator", "Alice Example"}});
  const MetadataPayload valid = {ValidTiff(), {}, {}};
  struct Case {
    std::string name;
    MetadataPayload payload;
    bool exif_kept, xmp_kept;
  };
  std::vector<Case> cases;
  for (const DamagedExif& c : DamagedExifBlocks()) cases.push_back({c.name, {c.block, xmp.xmp, {}}, false, true});
  cases.push_back({"XMP cut short", {valid.exif, xmp.xmp.substr(0, 60), {}}, true, false});
  cases.push_back({"XMP not XML", {valid.exif, "<x:xmpmeta><<<&&&", {}}, true, false});
  cases.push_back({"Photoshop resources cut short",
                   {valid.exif, xmp.xmp, std::string("8BIM\x04\x04\0\0\0\0\xFF\xFF", 12)},
                   true,
                   true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_.File("damaged.jpg");
    ASSERT_TRUE(test::WriteJpegFile(source, test::MakeTestPicture(300, 200, 5)));
    Insert(source, MetadataContainer::kJpeg, c.payload);
    for (const int64_t format : {2, 3, 4}) {
      const ShrinkResult result = Shrink(source, format, MetadataMode::kAll);
      ASSERT_EQ(result.outcome, ShrinkOutcome::kShrunk) << format;
      EXPECT_EQ(OutputSize(result.output), (std::pair<int, int>{300, 200}));
      const Tags out = ReadMetadataTags(result.output);
      EXPECT_EQ(Value(out, "Exif.Image.Make") == "Pixcam", c.exif_kept) << format;
      EXPECT_EQ(Value(out, "Xmp.dc.creator") == "Alice Example", c.xmp_kept) << format;
    }
  }
  EXPECT_TRUE(platform_.Alerts().empty());
}

// The output takes the source's modification and access times when asked, also where never
// bigger keeps the source's bytes; otherwise it carries the time of the shrink.
TEST_F(MetadataTest, FileDatesAreKeptOnRequest) {
  // A small, strongly compressed source, which a JPEG of the best quality does not beat.
  const std::string source = dir_.File("dated.jpg");
  ASSERT_TRUE(test::WriteJpegFile(source, test::MakeTestPicture(300, 200, 4), 10));
  // An access time before the modification: a read on a relatime mount would move it.
  const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  const struct {
    bool keep, never_bigger;
    int64_t format;
  } cases[] = {{true, false, 3}, {true, false, 4}, {true, true, 3}, {false, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keep " << c.keep << " never bigger " << c.never_bigger << " format "
                                      << c.format);
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    keep_file_date_ = c.keep;
    never_bigger_ = c.never_bigger;
    quality_ = c.never_bigger ? 10 : kDefaultQualityRate;
    const ShrinkResult result = Shrink(source, c.format, MetadataMode::kAll);
    ASSERT_NE(result.outcome, ShrinkOutcome::kFailed);
    if (c.never_bigger) {
      EXPECT_EQ(result.outcome, ShrinkOutcome::kKeptOriginal);
    }
    struct stat info;
    ASSERT_EQ(stat(result.output.c_str(), &info), 0);
    if (c.keep) {
      EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec);
      EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec);
      EXPECT_EQ(info.st_atim.tv_sec, times[0].tv_sec);
      EXPECT_EQ(info.st_atim.tv_nsec, times[0].tv_nsec);
    } else {
      EXPECT_GT(info.st_mtim.tv_sec, times[1].tv_sec + 3600);
    }
  }
}

// Never bigger compares the output with its metadata: a small source whose size is mostly
// metadata keeps its own bytes when the metadata is carried, and is shrunk when it is not.
TEST_F(MetadataTest, NeverBiggerCountsTheCarriedMetadata) {
  const std::string source = dir_.File("mostly_metadata.jpg");
  ASSERT_TRUE(test::WriteJpegFile(source, test::MakeTestPicture(300, 200, 6), 30));
  ASSERT_TRUE(WriteMetadataTags(source, {{"Xmp.dc.description", std::string(40000, 'd')}}));
  never_bigger_ = true;
  quality_ = 10;  // the finest level: the picture alone comes out larger than the source's
  const ShrinkResult carried = Shrink(source, 3, MetadataMode::kAll);
  EXPECT_EQ(carried.outcome, ShrinkOutcome::kKeptOriginal);
  EXPECT_EQ(test::ReadFileBytes(carried.output), test::ReadFileBytes(source));
  const ShrinkResult bare = Shrink(source, 3, MetadataMode::kNone);
  EXPECT_EQ(bare.outcome, ShrinkOutcome::kShrunk);
  EXPECT_LT(test::ReadFileBytes(bare.output).size(), test::ReadFileBytes(source).size());
}

// A block too large for a JPEG segment is left out there, the others carried; PNG and WebP
// hold it whole.
TEST_F(MetadataTest, BlocksBeyondAJpegSegmentAreLeftOut) {
  const std::string big(70000, 'x');
  const MetadataPayload payload = EncodeMetadataTags(
      {{"Exif.Image.Make", "Pixcam"}, {"Xmp.dc.creator", "Alice Example"}, {"Xmp.dc.description", big}});
  const std::string source = dir_.File("big.png");
  ASSERT_TRUE(test::WritePngFile(source, test::MakeTestPicture(300, 200, 9), false));
  Insert(source, MetadataContainer::kPng, payload);
  ASSERT_EQ(Value(ReadMetadataTags(source), "Exif.Image.Make"), "Pixcam");

  const struct {
    int64_t format;
    bool whole;
  } cases[] = {{3, false}, {2, true}, {4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const ShrinkResult result = Shrink(source, c.format, MetadataMode::kAll);
    ASSERT_EQ(result.outcome, ShrinkOutcome::kShrunk);
    const Tags out = ReadMetadataTags(result.output);
    EXPECT_EQ(Value(out, "Exif.Image.Make"), "Pixcam");
    EXPECT_EQ(Value(out, "Xmp.dc.creator") == "Alice Example", c.whole);
    EXPECT_EQ(Value(out, "Xmp.dc.description").find(big) != std::string::npos, c.whole);
  }
}

// The fuzz seeds: small files of each source format with Exif, XMP and (JPEG, TIFF) IPTC.
const MetadataTags kSeedTags = {{"Exif.Image.Make", "Pixcam"},
                                {"Exif.Image.Orientation", "6"},
                                {"Exif.Photo.DateTimeOriginal", "2024:05:06 07:08:09"},
                                {"Exif.GPSInfo.GPSLatitude", "48/1 8/1 30/1"},
                                {"Exif.Thumbnail.Compression", "6"},
                                {"Xmp.dc.creator", "Alice Example"},
                                {"Xmp.photoshop.City", "Munich"},
                                {"Iptc.Application2.City", "Munich"}};

TEST(MetadataSeedsTest, EveryFuzzSeedCarriesMetadata) {
  const std::filesystem::path folder = test::FixtureFolder() / "seeds" / "metadata";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    const MetadataPayload payload =
        CarriedMetadata(entry.path().string(), MetadataMode::kAll, MetadataContainer::kJpeg, 16, 12);
    EXPECT_FALSE(payload.exif.empty());
    EXPECT_FALSE(payload.xmp.empty());
    ++seeds;
  }
  EXPECT_GE(seeds, 5);
}

// Writes the fuzz seeds into the source tree; run by hand with --gtest_also_run_disabled_tests.
TEST_F(MetadataTest, DISABLED_WriteFuzzSeeds) {
  const std::filesystem::path folder = test::FixtureFolder() / "seeds" / "metadata";
  std::filesystem::create_directories(folder);
  const test::Picture picture = test::MakeTestPicture(16, 12, 2);
  const std::string jpeg = (folder / "tagged.jpg").string();
  EXPECT_TRUE(test::WriteJpegFile(jpeg, picture, 50) && WriteMetadataTags(jpeg, kSeedTags));
  const std::string webp = (folder / "tagged.webp").string();
  EXPECT_TRUE(test::WriteWebpFile(webp, picture, false, 50) && WriteMetadataTags(webp, kSeedTags));
  const std::string tiff = (folder / "tagged.tif").string();
  EXPECT_TRUE(test::WriteTiffFile(tiff, picture) && WriteMetadataTags(tiff, kSeedTags));
  const MetadataPayload blocks = EncodeMetadataTags(kSeedTags);
  const std::string png = (folder / "tagged.png").string();
  EXPECT_TRUE(test::WritePngFile(png, picture, false));
  Insert(png, MetadataContainer::kPng, blocks);
  EXPECT_TRUE(test::WriteHeifFile((folder / "tagged.heic").string(), picture,
                                  {.quality = 30, .exif = blocks.exif, .xmp = blocks.xmp}));
}

}  // namespace
}  // namespace pixolind
