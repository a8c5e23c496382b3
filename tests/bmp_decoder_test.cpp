// SPDX-License-Identifier: GPL-3.0-or-later
// BMP decoding through LoadImageFile: every depth and compression from hand-written bytes,
// damaged files that decode as far as their data goes, refused formats and kept fuzz findings.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "image/save_image.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kDark{10, 10, 10};  // palette entry 0 where "written" must differ from "untouched"

void PutLe(Bytes& bytes, size_t at, uint32_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A BMP file written field by field; setters chain: Bmp(2, 1, 8).Palette(...).Pixels(...).
struct Bmp {
  int32_t width;
  int32_t height;
  uint16_t bits;
  uint32_t compression = 0;
  std::vector<Rgb> palette;   // written as blue, green, red, 0
  uint32_t colours_used = 0;  // biClrUsed as written
  Bytes pixels;               // the pixel data exactly as stored
  uint32_t info_size = 40;
  std::optional<int32_t> pixel_offset;  // default: right behind the colour table

  explicit Bmp(int32_t w = 1, int32_t h = 1, uint16_t b = 24) : width(w), height(h), bits(b) {}
  Bmp& Compression(uint32_t value) {
    compression = value;
    return *this;
  }
  Bmp& Palette(std::vector<Rgb> value) {
    palette = std::move(value);
    return *this;
  }
  Bmp& ColoursUsed(uint32_t value) {
    colours_used = value;
    return *this;
  }
  Bmp& Pixels(Bytes value) {
    pixels = std::move(value);
    return *this;
  }
  Bmp& InfoSize(uint32_t value) {
    info_size = value;
    return *this;
  }
  Bmp& PixelOffset(int32_t value) {
    pixel_offset = value;
    return *this;
  }
  Bytes Build() const;
};

Bytes Bmp::Build() const {
  const size_t table = 14 + 40;
  const size_t data = table + 4 * palette.size();
  Bytes bytes(data);
  bytes[0] = 'B';
  bytes[1] = 'M';
  PutLe(bytes, 2, static_cast<uint32_t>(data + pixels.size()), 4);
  PutLe(bytes, 10, static_cast<uint32_t>(pixel_offset.value_or(static_cast<int32_t>(data))), 4);
  PutLe(bytes, 14, info_size, 4);
  PutLe(bytes, 18, static_cast<uint32_t>(width), 4);
  PutLe(bytes, 22, static_cast<uint32_t>(height), 4);
  PutLe(bytes, 26, 1, 2);
  PutLe(bytes, 28, bits, 2);
  PutLe(bytes, 30, compression, 4);
  PutLe(bytes, 46, colours_used, 4);
  for (size_t i = 0; i < palette.size(); ++i) {
    bytes[table + 4 * i] = palette[i][2];
    bytes[table + 4 * i + 1] = palette[i][1];
    bytes[table + 4 * i + 2] = palette[i][0];
  }
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  return bytes;
}

std::vector<Rgb> GreyPalette(size_t entries, int step) {
  std::vector<Rgb> palette(entries);
  for (size_t i = 0; i < entries; ++i) {
    const auto v = static_cast<uint8_t>(i * step);
    palette[i] = Rgb{v, v, v};
  }
  return palette;
}

// The shared load result with RGB pixels and one flag for "every alpha byte is 255".
struct Loaded : test::LoadedImage {
  std::vector<Rgb> pixels;  // top-down
  bool opaque = true;
};

Loaded LoadBytes(const Bytes& bytes, const std::string& name = "picture.bmp") {
  Loaded loaded;
  static_cast<test::LoadedImage&>(loaded) = test::LoadImageBytes(bytes, name);
  for (size_t i = 0; i + 3 < loaded.rgba.size(); i += 4) {
    loaded.pixels.push_back(Rgb{loaded.rgba[i], loaded.rgba[i + 1], loaded.rgba[i + 2]});
    loaded.opaque = loaded.opaque && loaded.rgba[i + 3] == 255;
  }
  return loaded;
}

struct DecodeCase {
  const char* name;
  Bytes file;
  int32_t width;
  int32_t height;
  std::vector<Rgb> expected;  // top-down
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c) { return out << c.name; }

std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases;
  const std::vector<Rgb> rgbk{kDark, kRed, kGreen, kBlue};

  // 24-bit: rows padded to 4 bytes, the first file row is the bottom row.
  cases.push_back({"Rgb24Width1", Bmp(1, 2).Pixels({3, 2, 1, 0, 6, 5, 4, 0}).Build(), 1, 2, {{4, 5, 6}, {1, 2, 3}}});
  cases.push_back({"Rgb24Width4NoPadding",
                   Bmp(4, 1).Pixels({0, 0, 255, 0, 255, 0, 255, 0, 0, 9, 8, 7}).Build(),
                   4,
                   1,
                   {kRed, kGreen, kBlue, {7, 8, 9}}});
  // 1-bit pixels index the colour table: an inverted table gives a negative picture.
  cases.push_back({"OneBitInvertedTable",
                   Bmp(10, 2, 1)
                       .Palette({kWhite, kBlack})
                       .Pixels({0b10100000, 0b11000000, 0, 0, 0b01011111, 0b11000000, 0, 0})
                       .Build(),
                   10,
                   2,
                   {kWhite, kBlack, kWhite, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack,  //
                    kBlack, kWhite, kBlack, kWhite, kWhite, kWhite, kWhite, kWhite, kBlack, kBlack}});
  cases.push_back({"OneBitRedBlueTable",
                   Bmp(3, 1, 1).Palette({kRed, kBlue}).Pixels({0b01000000, 0, 0, 0}).Build(),
                   3,
                   1,
                   {kRed, kBlue, kRed}});
  // 4-bit, odd width: the low nibble of the row's last byte is padding.
  cases.push_back({"FourBitOddWidth",
                   Bmp(3, 1, 4).Palette(GreyPalette(16, 17)).Pixels({0x12, 0x3F, 0, 0}).Build(),
                   3,
                   1,
                   {{17, 17, 17}, {34, 34, 34}, {51, 51, 51}}});
  // 8-bit with a 16-entry table (biClrUsed) and with a full table (biClrUsed 0).
  cases.push_back({"EightBitSixteenEntries",
                   Bmp(2, 1, 8).Palette(GreyPalette(16, 16)).ColoursUsed(16).Pixels({15, 3, 0, 0}).Build(),
                   2,
                   1,
                   {{240, 240, 240}, {48, 48, 48}}});
  cases.push_back({"EightBitFullTable",
                   Bmp(2, 1, 8).Palette(GreyPalette(256, 1)).Pixels({200, 255, 0, 0}).Build(),
                   2,
                   1,
                   {{200, 200, 200}, {255, 255, 255}}});
  // An index beyond the table's entries gives black (1-bit with a one-entry table too).
  cases.push_back({"EightBitIndexBeyondTable",
                   Bmp(3, 1, 8).Palette({kRed, kGreen}).ColoursUsed(2).Pixels({1, 7, 0, 0}).Build(),
                   3,
                   1,
                   {kGreen, kBlack, kRed}});
  cases.push_back({"OneBitOneEntryTable",
                   Bmp(2, 1, 1).Palette({kRed}).ColoursUsed(1).Pixels({0b01000000, 0, 0, 0}).Build(),
                   2,
                   1,
                   {kRed, kBlack}});
  // 16-bit: 5-5-5 without compression, 5-6-5 with bit fields (masks not read).
  cases.push_back({"Sixteen555",
                   Bmp(4, 1, 16).Pixels({0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0xFF, 0xFF}).Build(),
                   4,
                   1,
                   {{248, 0, 0}, {0, 248, 0}, {0, 0, 248}, {248, 248, 248}}});
  cases.push_back({"Sixteen565BitFields",
                   Bmp(3, 1, 16).Compression(3).Pixels({0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0, 0}).Build(),
                   3,
                   1,
                   {{248, 0, 0}, {0, 252, 0}, {0, 0, 248}}});
  // 32-bit: the fourth byte (alpha) is dropped and the picture is opaque.
  cases.push_back({"ThirtyTwoAlphaDropped",
                   Bmp(2, 1, 32).Pixels({0, 0, 255, 0, 30, 20, 10, 128}).Build(),
                   2,
                   1,
                   {kRed, {10, 20, 30}}});
  // RLE8: runs, a delta that leaves pixels black, a literal with its pad byte, a run cut at the
  // right edge, end of line, and end of bitmap before further data.
  cases.push_back({"Rle8",
                   Bmp(4, 3, 8)
                       .Compression(1)
                       .Palette(rgbk)
                       .Pixels({2, 1, 0, 2, 1, 0, 1, 3, 0, 0,  //
                                0, 3, 2, 3, 1, 0, 6, 2, 0, 0,  //
                                1, 3, 0, 1, 4, 1})
                       .Build(),
                   4,
                   3,
                   {kBlue, kBlack, kBlack, kBlack,  //
                    kGreen, kBlue, kRed, kGreen,    //
                    kRed, kRed, kBlack, kBlue}});
  // RLE4: alternating nibbles of a run, index 0 written (dark, not black), a delta, and a literal
  // of 5 nibbles (3 bytes padded to 4).
  cases.push_back({"Rle4",
                   Bmp(5, 3, 4)
                       .Compression(2)
                       .Palette(rgbk)
                       .Pixels({5, 0x12, 0,    0,                                //
                                2, 0x30, 0,    2,    2,    0,    1, 0x20, 0, 0,  //
                                0, 5,    0x31, 0x23, 0x10, 0x00, 0, 1})
                       .Build(),
                   5,
                   3,
                   {kBlue, kRed, kGreen, kBlue, kRed,      //
                    kBlue, kDark, kBlack, kBlack, kGreen,  //
                    kRed, kGreen, kRed, kGreen, kRed}});

  // Damaged files decode as far as their data goes; the rest stays black.
  cases.push_back({"TruncatedRows",
                   Bmp(2, 3).Pixels({3, 2, 1, 6, 5, 4, 0, 0, 9, 8, 7}).Build(),
                   2,
                   3,
                   {kBlack, kBlack, {7, 8, 9}, kBlack, {1, 2, 3}, {4, 5, 6}}});
  cases.push_back({"PixelOffsetPastEnd",
                   Bmp(2, 1).Pixels({0, 0, 255, 0, 0, 255, 0, 0}).PixelOffset(5000).Build(),
                   2,
                   1,
                   {kBlack, kBlack}});
  cases.push_back({"NegativePixelOffset", Bmp().Pixels({0, 0, 255, 0}).PixelOffset(-20).Build(), 1, 1, {kBlack}});
  cases.push_back(
      {"ColourTablePastEnd", Bmp(2, 1, 8).Pixels({1, 2, 0, 0}).InfoSize(0xFFFFFFFF).Build(), 2, 1, {kBlack, kBlack}});
  {
    // The table claims 256 entries but the file ends inside entry 2; the pixel indices are the
    // table's own first bytes (0, 1, 2, 0).
    Bytes file = Bmp(4, 1, 8).Palette({{2, 1, 0}, kGreen, kBlue}).PixelOffset(54).Build();
    file.resize(file.size() - 2);
    cases.push_back({"ColourTableCutShort", file, 4, 1, {{2, 1, 0}, kGreen, kBlack, {2, 1, 0}}});
  }
  cases.push_back({"Rle8CutInLiteral",
                   Bmp(4, 1, 8).Compression(1).Palette(rgbk).Pixels({0, 4, 1, 2}).Build(),
                   4,
                   1,
                   {kRed, kGreen, kBlack, kBlack}});
  cases.push_back({"Rle4CutInDelta",
                   Bmp(3, 1, 4).Compression(2).Palette(rgbk).Pixels({1, 0x30, 0, 2, 1}).Build(),
                   3,
                   1,
                   {kBlue, kBlack, kBlack}});
  {
    // Only 30 bytes: the header stops after biBitCount; the rest reads as 0.
    Bytes file = Bmp().Build();
    file.resize(30);
    cases.push_back({"HeaderCutAt30Bytes", file, 1, 1, {kBlack}});
  }
  return cases;
}

class BmpDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(BmpDecodeTest, DecodesExactly) {
  const DecodeCase& c = GetParam();
  const Loaded loaded = LoadBytes(c.file);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.format, kFormatBmp);
  EXPECT_EQ(loaded.width, c.width);
  EXPECT_EQ(loaded.height, c.height);
  EXPECT_TRUE(loaded.opaque);
  EXPECT_EQ(loaded.pixels, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpDecodeTest, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(BmpDecoderTest, FileDepthIsTheBitCount) {
  for (const uint16_t bits : {1, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    const Loaded loaded = LoadBytes(Bmp(1, 1, bits).Pixels(Bytes(4)).Build());
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.file_depth, bits);
  }
}

// Formats the decoder does not draw, top-down files and sizes beyond the limits fail to load.
TEST(BmpDecoderTest, RefusesWhatItCannotDraw) {
  struct Refused {
    const char* name;
    Bytes file;
  };
  const Refused cases[] = {
      {"TwoBit", Bmp(1, 1, 2).Pixels(Bytes(4)).Build()},
      {"SixteenRle8", Bmp(1, 1, 16).Compression(1).Pixels(Bytes(4)).Build()},
      {"SixteenRle4", Bmp(1, 1, 16).Compression(2).Pixels(Bytes(4)).Build()},
      {"ZeroBits", Bmp(1, 1, 0).Pixels(Bytes(4)).Build()},
      {"FiveBits", Bmp(1, 1, 5).Pixels(Bytes(4)).Build()},
      {"SixtyFourBits", Bmp(1, 1, 64).Pixels(Bytes(8)).Build()},
      {"TopDown", Bmp(2, -2).Pixels(Bytes(16)).Build()},
      {"TooWide", Bmp(32768, 1, 1).Pixels(Bytes(4096)).Build()},
      {"ZeroWidth", Bmp(0, 1).Pixels(Bytes(4)).Build()},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(LoadBytes(c.file).ok);
  }
  // Fewer than 14 bytes, or a header cut before biBitCount.
  EXPECT_FALSE(LoadBytes(Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0}).ok);
  Bytes short_file = Bmp().Build();
  short_file.resize(20);
  EXPECT_FALSE(LoadBytes(short_file).ok);
}

TEST(BmpDecoderTest, NonZeroReservedFieldIsNotClaimed) {
  test::InitCodecsOnce();
  test::TempDir dir;
  for (const size_t reserved : {6, 9}) {
    SCOPED_TRACE(reserved);
    Bytes file = Bmp().Pixels({0, 0, 255, 0}).Build();
    file[reserved] = 1;
    const std::string path = dir.File("reserved.bmp");
    test::WriteFileBytes(path, file);
    EXPECT_EQ(DetectImageFormat(path.c_str()), 0u);
    EXPECT_EQ(CurrentImageLoadContext()->file, nullptr);
  }
}

// Detection goes by content: a BMP named like a PNG or a JPEG loads as BMP.
TEST(BmpDecoderTest, DetectedByContentWhateverTheName) {
  const Bytes file = Bmp().Pixels({0, 0, 255, 0}).Build();
  for (const char* name : {"picture.png", "picture.jpg", "picture"}) {
    SCOPED_TRACE(name);
    const Loaded loaded = LoadBytes(file, name);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.format, kFormatBmp);
    EXPECT_EQ(loaded.pixels, std::vector<Rgb>{kRed});
  }
}

// With the bottom-up flag the file's first row lands in the buffer's first row.
TEST(BmpDecoderTest, BottomUpFlagKeepsFileRowOrder) {
  test::InitCodecsOnce();
  test::TempDir dir;
  const std::string path = dir.File("rows.bmp");
  test::WriteFileBytes(path, Bmp(1, 2).Pixels({0, 0, 255, 0, 255, 0, 0, 0}).Build());
  ASSERT_EQ(DetectImageFormat(path.c_str()), kFormatBmp);
  ImageLoadContext* context = CurrentImageLoadContext();
  uint8_t buffer[8] = {};
  EXPECT_EQ(context->decoder->decode(context, buffer, 4, kDecodeBottomUp), 1);
  FinishImageLoad();
  const uint8_t expected[8] = {255, 0, 0, 0, 0, 0, 255, 0};
  EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof expected));
}

// The fuzz seeds (valid files of other layouts: tiles, code-block styles, depths) all load.
TEST(BmpDecoderTest, EveryFuzzSeedLoads) { test::ExpectSeedsLoadAs("bmp", kFormatBmp); }

}  // namespace
}  // namespace pixolind
