// SPDX-License-Identifier: GPL-3.0-or-later
// The shrink's load: rows streamed from the decoder through colour, flattening and both passes
// of the resize give, byte for byte, the picture of the whole-picture load (LoadImageFile,
// FlattenImageOverWhite, ScaleImage), for every orientation, pass order and sample layout,
// damaged files included (JPEG, PNG, and TIFF strips and tiles stream); the streamed load never
// holds the full-size picture, so a budget too small for that picture still takes it; and its
// estimate covers what a child process measures.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/memory_budget.h"
#include "image/pixel_memory.h"
#include "image/resample_internal.h"
#include "image/resized_load.h"
#include "jobs/output_size.h"
#include "jobs/shrink_jobs.h"
#include "support/child_load.h"
#include "support/colour_fixtures.h"
#include "support/image_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

struct Resized {
  bool ok = false;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint64_t pixel_peak = 0;  // the image store's pixel memory at most during the load
  bool operator==(const Resized& other) const {
    return ok == other.ok && width == other.width && height == other.height && rgba == other.rgba;
  }
};

Resized Load(const std::string& path, const SizeRule& rule, bool streamed) {
  // The least slack: the ring of rows goes round several times even in small pictures.
  SetRowStreaming(streamed, 1);
  const size_t before = PixelMemoryInUse();
  ResetPixelMemoryPeak();
  KeptLoadMemory kept;
  const ImageId image = LoadResizedImage(path.c_str(), rule, &kept);
  SetRowStreaming(true);
  Resized out;
  const Image* record = ImageExists(image);
  if (image == 0 || !record) return out;
  out.ok = true;
  out.pixel_peak = PixelMemoryPeak() - before;
  out.width = record->width;
  out.height = record->height;
  const uint8_t* pixels = ImagePixels(record);
  out.rgba.assign(pixels, pixels + static_cast<size_t>(out.width) * out.height * 4);
  ReleaseImage(image);
  return out;
}

// Transparent columns and a ramp of alpha, so that flattening changes pixels on every row.
test::Picture TranslucentPicture(int width, int height) {
  test::Picture picture = test::MakeTestPicture(width, height, 7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture.Pixel(x, y)[3] = x % 40 < 6 ? 0 : static_cast<uint8_t>(255 - (x + y) % 256 / 4);
    }
  }
  return picture;
}

// PNG of every colour type through the fixtures' writer: 8- or 16-bit samples (16-bit ones
// carry the picture in the high byte and a ramp in the low one), a 3-3-2 palette with some
// entries translucent, grey from the green sample, interlaced or not.
struct PngKind {
  int colour_type;
  int bit_depth;
  bool interlaced;
};

bool WritePng(const std::string& path, const test::Picture& picture, const PngKind& kind, int filter = -1) {
  const int channels = kind.colour_type == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                       : kind.colour_type == PNG_COLOR_TYPE_RGB        ? 3
                       : kind.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                       : 1;
  const size_t sample_bytes = kind.bit_depth == 16 ? 2 : 1;
  const size_t pitch = static_cast<size_t>(picture.width) * channels * sample_bytes;
  std::vector<uint8_t> data(pitch * picture.height);
  std::vector<png_bytep> rows;
  test::PngLayout layout{kind.colour_type, kind.bit_depth, kind.interlaced, {}};
  layout.filter = filter;
  layout.idat_bytes = filter >= 0 ? 200 : 0;
  if (kind.colour_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 256; ++i) {
      layout.palette.insert(layout.palette.end(),
                            {static_cast<uint8_t>((i >> 5) * 255 / 7), static_cast<uint8_t>(((i >> 2) & 7) * 255 / 7),
                             static_cast<uint8_t>((i & 3) * 85)});
      layout.palette_alpha.push_back(static_cast<uint8_t>(i % 5 == 0 ? i : 255));
    }
  }
  for (int y = 0; y < picture.height; ++y) {
    png_bytep row = &data[y * pitch];
    rows.push_back(row);
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.Pixel(x, y);
      uint8_t samples[4] = {p[0], p[1], p[2], p[3]};
      if (kind.colour_type == PNG_COLOR_TYPE_GRAY || kind.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        samples[0] = p[1];
        samples[1] = p[3];
      }
      if (kind.colour_type == PNG_COLOR_TYPE_PALETTE) {
        row[x] = static_cast<png_byte>((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | p[2] >> 6);
        continue;
      }
      for (int c = 0; c < channels; ++c) {
        if (sample_bytes == 1) {
          row[x * channels + c] = samples[c];
        } else {
          row[(x * channels + c) * 2] = samples[c];
          row[(x * channels + c) * 2 + 1] = static_cast<png_byte>(x + y);
        }
      }
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = test::WritePngRows(file, rows.data(), picture.width, picture.height, layout);
  return std::fclose(file) == 0 && ok;
}

// An Exif block whose only tag is Orientation (big-endian TIFF header, one IFD entry).
std::vector<uint8_t> ExifOrientation(int orientation) {
  return {'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
          8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, static_cast<uint8_t>(orientation),
          0,   0,   0,   0,    0,    0};
}

struct JpegKind {
  bool progressive = false;
  bool full_chroma = false;
  int orientation = 0;
};

// A JPEG of the picture's RGB, progressive or sequential, 4:4:4 or 4:2:0, with an Orientation
// tag unless it is 0.
bool WriteJpeg(const std::string& path, const test::Picture& picture, const JpegKind& kind) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < picture.rgba.size(); i += 4) rgb.insert(rgb.end(), &picture.rgba[i], &picture.rgba[i + 3]);
  const std::vector<uint8_t> exif = kind.orientation ? ExifOrientation(kind.orientation) : std::vector<uint8_t>{};
  test::JpegOptions options;
  options.progressive = kind.progressive;
  options.app1 = exif.empty() ? nullptr : exif.data();
  options.app1_length = exif.size();
  options.quality = 90;
  options.full_chroma = kind.full_chroma;
  const std::vector<uint8_t> bytes = test::MakeJpeg(options, picture.width, picture.height, rgb);
  if (bytes.empty()) return false;
  test::WriteFileBytes(path, bytes);
  return true;
}

std::vector<uint8_t> CmykSamples(const test::Picture& picture) {
  std::vector<uint8_t> cmyk;
  for (size_t i = 0; i < picture.rgba.size(); i += 4) {
    const uint8_t k = static_cast<uint8_t>(255 - std::max({picture.rgba[i], picture.rgba[i + 1], picture.rgba[i + 2]}));
    cmyk.insert(cmyk.end(), {static_cast<uint8_t>(255 - picture.rgba[i] - k / 2),
                             static_cast<uint8_t>(255 - picture.rgba[i + 1] - k / 2),
                             static_cast<uint8_t>(255 - picture.rgba[i + 2] - k / 2), k});
  }
  return cmyk;
}

// The file cut to a fraction of its bytes.
bool WriteCut(const std::string& from, const std::string& to, double fraction) {
  std::vector<uint8_t> bytes = test::ReadFileBytes(from);
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
  test::WriteFileBytes(to, bytes);
  return !bytes.empty();
}

// A PNG whose second IDAT byte run is damaged (its CRC then fails): libpng stops mid-picture.
bool WriteDamagedPng(const std::string& from, const std::string& to) {
  std::vector<uint8_t> bytes = test::ReadFileBytes(from);
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const size_t length =
        size_t{bytes[at]} << 24 | size_t{bytes[at + 1]} << 16 | size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0 && length > 64) {
      bytes[at + 8 + length / 2] ^= 0x5A;
      test::WriteFileBytes(to, bytes);
      return true;
    }
    at += length + 12;
  }
  return false;
}

// The file with a run of bytes inverted (a TIFF's strips lie there, its directory after them).
bool WriteDamaged(const std::string& from, const std::string& to) {
  std::vector<uint8_t> bytes = test::ReadFileBytes(from);
  if (bytes.size() < 1000) return false;
  // Late enough that the rows lost come after the first round of the stream's ring of rows.
  for (size_t i = bytes.size() * 7 / 10; i < bytes.size() * 7 / 10 + 64; ++i) bytes[i] ^= 0xFF;
  test::WriteFileBytes(to, bytes);
  return true;
}

class ResizedLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void TearDown() override {
    SetRowStreaming(true);
    SetResampleTuning(0, VectorLevel::kAvx512);
  }
  test::TempDir dir_;
};

// Size choices of every kind: the sides shrunk by different ratios give both pass orders.
std::vector<ShrinkSettings> SizeChoices() {
  std::vector<ShrinkSettings> choices;
  ShrinkSettings settings;
  settings.size_choice = kSizeLongestSide;
  settings.max_side = 200;
  choices.push_back(settings);
  settings.size_choice = kSizeFitBox;
  settings.fit_width = 300;
  settings.fit_height = 90;
  choices.push_back(settings);
  settings.fit_width = 80;
  settings.fit_height = 300;
  choices.push_back(settings);
  settings.size_choice = kSizePercent;
  settings.scale_percent = 37;
  choices.push_back(settings);
  settings.scale_percent = 100;  // keeps the size: loaded whole
  choices.push_back(settings);
  return choices;
}

TEST_F(ResizedLoadTest, StreamedRowsGiveTheBytesOfTheWholePicture) {
  const test::Picture photo = test::MakeTestPicture(251, 163);
  const test::Picture translucent = TranslucentPicture(251, 163);
  const test::Bytes p3 = test::MakeRgbProfile(test::kDisplayP3Space, "P3");
  std::vector<uint8_t> grey;
  for (size_t i = 1; i < photo.rgba.size(); i += 4) grey.push_back(photo.rgba[i]);
  struct Case {
    std::string name;
    bool written;
    bool streams;  // the decoder delivers this file's rows
  };
  auto file = [&](const std::string& name) { return dir_.File(name); };
  auto bytes = [&](const std::string& name, const test::Bytes& data) {
    test::WriteFileBytes(file(name), data);
    return !data.empty();
  };
  std::vector<Case> cases = {
      {"baseline.jpg", WriteJpeg(file("baseline.jpg"), photo, {}), true},
      {"full-chroma.jpg", WriteJpeg(file("full-chroma.jpg"), photo, {false, true, 0}), true},
      {"progressive.jpg", WriteJpeg(file("progressive.jpg"), photo, {true, false, 0}), true},
      {"grey.jpg", bytes("grey.jpg", test::WriteJpegBytes(grey, photo.width, photo.height, 1)), true},
      {"cmyk.jpg", bytes("cmyk.jpg", test::WriteJpegBytes(CmykSamples(photo), photo.width, photo.height, 4)), true},
      {"cmyk-profile.jpg",
       bytes("cmyk-profile.jpg",
             test::WriteJpegBytes(CmykSamples(photo), photo.width, photo.height, 4, test::MakeCmykProfile())),
       true},
      {"p3.jpg", bytes("p3.jpg", test::WriteJpegPicture(photo, p3)), true},
      {"rgb.png", WritePng(file("rgb.png"), photo, {PNG_COLOR_TYPE_RGB, 8, false}), true},
      {"rgba.png", WritePng(file("rgba.png"), translucent, {PNG_COLOR_TYPE_RGB_ALPHA, 8, false}), true},
      {"rgb16.png", WritePng(file("rgb16.png"), photo, {PNG_COLOR_TYPE_RGB, 16, false}), true},
      {"rgba16.png", WritePng(file("rgba16.png"), translucent, {PNG_COLOR_TYPE_RGB_ALPHA, 16, false}), true},
      {"palette.png", WritePng(file("palette.png"), photo, {PNG_COLOR_TYPE_PALETTE, 8, false}), true},
      {"grey-alpha.png", WritePng(file("grey-alpha.png"), translucent, {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false}), true},
      {"grey16.png", WritePng(file("grey16.png"), photo, {PNG_COLOR_TYPE_GRAY, 16, false}), true},
      {"p3.png", bytes("p3.png", test::WritePngPicture(photo, p3)), true},
      {"grey-profile.png", bytes("grey-profile.png", test::WritePngPicture(photo, test::MakeGreyProfile(1.8), true)),
       true},
      // Interlaced rows are final only in the last pass: loaded whole.
      {"interlaced.png", WritePng(file("interlaced.png"), translucent, {PNG_COLOR_TYPE_RGB_ALPHA, 8, true}), false},
      {"photo.webp", test::WriteWebpFile(file("photo.webp"), translucent, true, -1), false},
      {"photo.tif", test::WriteTiffFile(file("photo.tif"), photo), true},
      {"translucent.tif", test::WriteTiffFile(file("translucent.tif"), translucent, true, 8), true},
      {"tiled.tif", test::WriteTiffFile(file("tiled.tif"), photo, false, 5, 32), true},
      {"tiled-turned.tif", test::WriteTiffFile(file("tiled-turned.tif"), translucent, true, 8, 32, 6), true},
      {"tiled-mirrored.tif", test::WriteTiffFile(file("tiled-mirrored.tif"), photo, false, 1, 16, 4), true},
      // Fewer than four rows of tiles: a row of them is most of the picture, so it is loaded whole.
      {"big-tiles.tif", test::WriteTiffFile(file("big-tiles.tif"), photo, false, 5, 48), false},
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string name = "turned-" + std::to_string(orientation) + ".jpg";
    cases.push_back(
        {name, WriteJpeg(file(name), photo, {orientation % 3 == 0, orientation % 2 == 0, orientation}), true});
  }
  // Damaged files: the rows the decoder never gives come out as the whole-picture load has them
  // (the cut JPEG padded by libjpeg, the PNG rows not reached transparent or opaque black).
  cases.push_back({"cut.jpg", WriteCut(file("baseline.jpg"), file("cut.jpg"), 0.5), true});
  cases.push_back({"cut-turned.jpg", WriteCut(file("turned-6.jpg"), file("cut-turned.jpg"), 0.4), true});
  cases.push_back({"cut-progressive.jpg", WriteCut(file("progressive.jpg"), file("cut-progressive.jpg"), 0.6), true});
  cases.push_back({"cut-rgb.png", WriteCut(file("rgb.png"), file("cut-rgb.png"), 0.5), true});
  cases.push_back({"cut-rgba.png", WriteCut(file("rgba.png"), file("cut-rgba.png"), 0.5), true});
  cases.push_back({"damaged-rgb.png", WriteDamagedPng(file("rgb.png"), file("damaged-rgb.png")), true});
  cases.push_back({"damaged-rgba.png", WriteDamagedPng(file("rgba16.png"), file("damaged-rgba.png")), true});
  cases.push_back({"damaged.tif", WriteDamaged(file("translucent.tif"), file("damaged.tif")), true});
  cases.push_back({"damaged-tiled.tif", WriteDamaged(file("tiled-turned.tif"), file("damaged-tiled.tif")), true});

  const uint64_t full_picture = PictureBytes(photo.width, photo.height);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.written);
    for (const ShrinkSettings& settings : SizeChoices()) {
      SCOPED_TRACE(settings.size_choice * 1000 + settings.max_side + settings.fit_width + settings.scale_percent);
      const SizeRule rule = OutputSizeRule(settings);
      SetResampleTuning(3, VectorLevel::kAvx512);
      const Resized whole = Load(file(c.name), rule, false);
      ASSERT_TRUE(whole.ok);
      EXPECT_GE(whole.pixel_peak, full_picture);
      for (const VectorLevel level : {VectorLevel::kScalar, VectorLevel::kAvx512}) {
        SetResampleTuning(0, level);
        const Resized streamed = Load(file(c.name), rule, true);
        EXPECT_TRUE(streamed == whole);
        const bool resized = settings.scale_percent != 100;
        // Streamed: the store never held the full-size picture.
        EXPECT_EQ(streamed.pixel_peak < full_picture, c.streams && resized);
      }
    }
  }
}

// A PNG built chunk by chunk from stored rows (filter byte and samples), so that the IDAT data
// can be split and damaged at will.
struct BuiltPng {
  int width = 0, height = 0, colour_type = PNG_COLOR_TYPE_RGB, bit_depth = 8;
  std::vector<uint8_t> stored;  // height rows of a filter byte and the row's samples
  std::vector<uint8_t> bytes;

  void Chunk(const char* type, const std::vector<uint8_t>& data, bool good_crc = true) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(data.size() >> shift));
    const size_t start = bytes.size();
    bytes.insert(bytes.end(), type, type + 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    uLong crc = crc32(0, &bytes[start], static_cast<uInt>(bytes.size() - start));
    if (!good_crc) crc ^= 1;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(crc >> shift));
  }
  void Header() {
    bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    for (const int side : {width, height}) {
      for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(side >> shift));
    }
    ihdr.insert(ihdr.end(), {static_cast<uint8_t>(bit_depth), static_cast<uint8_t>(colour_type), 0, 0, 0});
    Chunk("IHDR", ihdr);
  }
};

// Stored rows with every filter type and samples that repeat (so deflate's matches run across
// rows); any bytes are valid filtered data.
BuiltPng StoredRows(int width, int height, int colour_type, int bit_depth) {
  BuiltPng png;
  png.width = width;
  png.height = height;
  png.colour_type = colour_type;
  png.bit_depth = bit_depth;
  const int channels = colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  const size_t row_bytes = static_cast<size_t>(width) * channels * (bit_depth / 8);
  for (int y = 0; y < height; ++y) {
    png.stored.push_back(static_cast<uint8_t>((y * 7 + y / 5) % 5));
    for (size_t i = 0; i < row_bytes; ++i) png.stored.push_back(static_cast<uint8_t>((i * 13 + y / 3 * 29) % 97));
  }
  return png;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(length);
  if (compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) return {};
  out.resize(length);
  return out;
}

// The stream in IDAT chunks of `piece` bytes (a zero-length chunk after each when asked), then
// IEND.
void WriteIdat(BuiltPng& png, const std::vector<uint8_t>& stream, size_t piece, bool empty_chunks = false) {
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t end = std::min(stream.size(), at + piece);
    png.Chunk("IDAT", std::vector<uint8_t>(stream.begin() + static_cast<ptrdiff_t>(at),
                                           stream.begin() + static_cast<ptrdiff_t>(end)));
    if (empty_chunks) png.Chunk("IDAT", {});
  }
  png.Chunk("IEND", {});
}

// Rows inflated and unfiltered by the shrink's own reading of PNG data are libpng's rows, on
// clean files of every layout and filter and on files libpng stops in (where the rows from the
// failing row on come from libpng itself).
TEST_F(ResizedLoadTest, StreamedPngRowsAreLibpngsOnCleanAndDamagedData) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Every filter through libpng's writer, in small IDAT chunks.
  const test::Picture photo = test::MakeTestPicture(67, 45, 5);
  const test::Picture translucent = TranslucentPicture(67, 45);
  const std::pair<int, const char*> filters[] = {{PNG_FILTER_NONE, "none"},
                                                 {PNG_FILTER_SUB, "sub"},
                                                 {PNG_FILTER_UP, "up"},
                                                 {PNG_FILTER_AVG, "avg"},
                                                 {PNG_FILTER_PAETH, "paeth"}};
  const PngKind kinds[] = {{PNG_COLOR_TYPE_RGB, 8, false},
                           {PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
                           {PNG_COLOR_TYPE_GRAY, 8, false},
                           {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
                           {PNG_COLOR_TYPE_RGB_ALPHA, 16, false}};
  for (const PngKind& kind : kinds) {
    for (const auto& [filter, filter_name] : filters) {
      const std::string name = "filter-" + std::string(filter_name) + "-" + std::to_string(kind.colour_type) + "-" +
                               std::to_string(kind.bit_depth) + ".png";
      ASSERT_TRUE(
          WritePng(dir_.File(name), kind.colour_type & PNG_COLOR_MASK_ALPHA ? translucent : photo, kind, filter));
      cases.push_back({name, test::ReadFileBytes(dir_.File(name))});
    }
  }
  // Built files: clean ones split every way, then one damage each.
  for (const int width : {1, 3, 61}) {
    for (const int colour_type : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA}) {
      const std::string tag = std::to_string(width) + "-" + std::to_string(colour_type) + "-";
      const BuiltPng rows = StoredRows(width, 40, colour_type, 8);
      const std::vector<uint8_t> stream = Deflate(rows.stored);
      ASSERT_FALSE(stream.empty());
      auto add = [&](const std::string& name, const std::vector<uint8_t>& data, size_t piece, bool empty = false) {
        BuiltPng png = rows;
        png.Header();
        WriteIdat(png, data, piece, empty);
        cases.push_back({tag + name, png.bytes});
      };
      add("one-chunk", stream, stream.size());
      add("small-chunks", stream, 7, true);
      add("chunks", stream, 100);
      std::vector<uint8_t> bad_filter = rows.stored;
      bad_filter[(bad_filter.size() / 40) * 23] = 5;  // row 23's filter byte
      add("bad-filter", Deflate(bad_filter), 100);
      std::vector<uint8_t> short_rows(rows.stored.begin(), rows.stored.begin() + rows.stored.size() * 3 / 5);
      add("too-few-rows", Deflate(short_rows), 100);
      std::vector<uint8_t> extra_rows = rows.stored;
      extra_rows.insert(extra_rows.end(), rows.stored.begin(), rows.stored.begin() + 50);
      add("too-much-data", Deflate(extra_rows), 100);
      std::vector<uint8_t> garbage = stream;
      garbage[garbage.size() / 2] ^= 0x55;
      add("garbage", garbage, 100);
      std::vector<uint8_t> bad_check = stream;
      bad_check.back() ^= 1;
      add("bad-adler", bad_check, 100);
      add("bad-adler-one-chunk", bad_check, bad_check.size());
      std::vector<uint8_t> trailing = stream;
      trailing.insert(trailing.end(), {1, 2, 3});
      add("trailing-bytes", trailing, 100);
      std::vector<uint8_t> cut_stream(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() * 2 / 3));
      add("cut-stream", cut_stream, 100);
      std::vector<uint8_t> wide_window = stream;
      wide_window[0] = 0x88;  // a 64 KiB window: refused
      wide_window[1] = static_cast<uint8_t>(31 - (0x88 * 256) % 31);
      add("wide-window", wide_window, 100);
      std::vector<uint8_t> small_window = stream;
      small_window[0] = 0x08;  // a 256-byte window, which the stream's distances exceed
      small_window[1] = static_cast<uint8_t>(31 - (0x08 * 256) % 31);
      add("small-window", small_window, 100);
      {
        BuiltPng png = rows;
        png.Header();
        png.Chunk("IDAT", std::vector<uint8_t>(stream.begin(), stream.begin() + 40));
        png.Chunk("IDAT", std::vector<uint8_t>(stream.begin() + 40, stream.begin() + 80), false);
        png.Chunk("IDAT", std::vector<uint8_t>(stream.begin() + 80, stream.end()));
        png.Chunk("IEND", {});
        cases.push_back({tag + "bad-crc", png.bytes});
      }
      {
        BuiltPng png = rows;
        png.Header();
        png.Chunk("IDAT", std::vector<uint8_t>(stream.begin(), stream.begin() + 60));
        png.Chunk("tEXt", {'a', 0, 'b'});
        png.Chunk("IDAT", std::vector<uint8_t>(stream.begin() + 60, stream.end()));
        png.Chunk("IEND", {});
        cases.push_back({tag + "interrupted", png.bytes});
      }
      {
        BuiltPng png = rows;
        png.Header();
        WriteIdat(png, stream, 100);
        png.bytes.resize(png.bytes.size() - 12 - std::min<size_t>(stream.size() / 3, 150));
        cases.push_back({tag + "cut-file", png.bytes});
      }
    }
  }

  ShrinkSettings settings;
  settings.size_choice = kSizePercent;
  settings.scale_percent = 50;
  const SizeRule rule = OutputSizeRule(settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(dir_.File("case.png"), c.bytes);
    const Resized whole = Load(dir_.File("case.png"), rule, false);
    const Resized streamed = Load(dir_.File("case.png"), rule, true);
    EXPECT_TRUE(streamed == whole);
  }
}

// The shrink itself, for every output format: the same file whether the rows were streamed.
TEST_F(ResizedLoadTest, ShrinkOutputsAreTheSameStreamedOrWhole) {
  const test::Picture photo = test::MakeTestPicture(2300, 1100, 3);
  struct Source {
    std::string name;
    bool written;
  };
  const std::vector<Source> sources = {
      {"turned.jpg", WriteJpeg(dir_.File("turned.jpg"), photo, {false, false, 6})},
      {"translucent.png",
       WritePng(dir_.File("translucent.png"), TranslucentPicture(2300, 1100), {PNG_COLOR_TYPE_RGB_ALPHA, 8, false})},
  };
  for (const Source& source : sources) {
    ASSERT_TRUE(source.written);
    for (int64_t format = 1; format <= 5; ++format) {
      SCOPED_TRACE(source.name + " format " + std::to_string(format));
      ShrinkSettings settings;  // the rule: halved
      settings.output_format = format;
      std::vector<std::vector<uint8_t>> outputs;
      for (const bool streamed : {false, true}) {
        SetRowStreaming(streamed);
        const std::string base = dir_.File(std::string(streamed ? "streamed-" : "whole-") + source.name);
        const ShrinkResult result = ShrinkImageFileQuietly(dir_.File(source.name), base, settings);
        ASSERT_EQ(result.outcome, ShrinkOutcome::kShrunk);
        outputs.push_back(test::ReadFileBytes(result.output));
      }
      EXPECT_FALSE(outputs[0].empty());
      EXPECT_TRUE(outputs[0] == outputs[1]);
    }
  }
}

// A picture whose full size is beyond the budget is still shrunk when its rows are streamed.
TEST_F(ResizedLoadTest, AStreamedLoadIsJudgedByWhatItHolds) {
  const test::Picture photo = test::MakeTestPicture(3000, 2000, 5);
  const std::string path = dir_.File("large.jpg");
  ASSERT_TRUE(WriteJpeg(path, photo, {}));
  ShrinkSettings settings;
  settings.size_choice = kSizeLongestSide;
  settings.max_side = 600;
  SetLoadMemoryBudget(PictureBytes(3000, 2000) / 2);
  const Resized streamed = Load(path, OutputSizeRule(settings), true);
  const Resized whole = Load(path, OutputSizeRule(settings), false);
  SetLoadMemoryBudget(0);
  ASSERT_TRUE(streamed.ok);
  EXPECT_EQ(streamed.width, 600);
  EXPECT_FALSE(whole.ok);
}

// The estimate of a streamed load against the resident memory a child process gains by it.
TEST_F(ResizedLoadTest, TheStreamedEstimateCoversTheMeasuredPeak) {
#if PIXOLIND_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory grows with what the load touches";
#endif
  const std::string path = dir_.File("peak.jpg");
  const std::string png_path = dir_.File("peak.png");
  {
    const test::Picture photo = test::MakeTestPicture(6000, 4000, 9);
    ASSERT_TRUE(WriteJpeg(path, photo, {}));
    ASSERT_TRUE(WritePng(png_path, photo, {PNG_COLOR_TYPE_RGB, 8, false}));
  }
  ShrinkSettings settings;
  settings.size_choice = kSizeLongestSide;
  settings.max_side = 1500;
  for (const std::string& file : {path, png_path}) {
    SCOPED_TRACE(file);
    const test::ChildLoad child = test::LoadResizedInChild(file, OutputSizeRule(settings));
    ASSERT_TRUE(child.ran);
    ASSERT_TRUE(child.loaded);
    EXPECT_GE(child.estimated_peak, child.growth) << "measured " << child.growth;
    // Not absurdly above, and far below the 96 MB full-size picture.
    EXPECT_LE(child.estimated_peak, 3 * child.growth + (uint64_t{8} << 20)) << "measured " << child.growth;
    EXPECT_LT(child.estimated_peak, PictureBytes(6000, 4000) / 2);
  }
}

}  // namespace
}  // namespace pixolind
