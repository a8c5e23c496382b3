// SPDX-License-Identifier: GPL-3.0-or-later
// PNG encoder: the chunks of the program's indexed save, the filter byte of every row (IDAT
// inflated with zlib), palette depths against the quantiser's own rows, truecolour round trips
// read back by libpng.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "image/palette_quantizer.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::CompositedRgb;
using test::FlipRows;
using test::Picture;

// Length and CRC are not kept: the length is data.size(), and the CRC is left to libpng when
// ReadPngFile reads the same file.
struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

uint32_t Big32(const uint8_t* b) {
  // Widening each byte before the shift matters for the first one: 0x80 << 24 would not fit a
  // signed int.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Splits a PNG without libpng, so that chunk order and raw contents can be checked. A wrong
// signature gives an empty list, and a chunk that runs past the end stops the walk, which makes
// the caller's list comparison fail.
std::vector<Chunk> ReadChunks(const std::vector<uint8_t>& bytes) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<Chunk> chunks;
  if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin())) return chunks;
  size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const uint32_t length = Big32(&bytes[at]);
    // The loop condition guarantees 12 bytes from here, so the subtraction cannot wrap, whereas
    // adding a huge length could on a 32-bit size_t.
    if (length > bytes.size() - at - 12) break;
    chunks.push_back({std::string(bytes.begin() + at + 4, bytes.begin() + at + 8),
                      std::vector<uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 8 + length)});
    at += 12 + length;
  }
  return chunks;
}

std::vector<std::string> ChunkTypes(const std::vector<Chunk>& chunks) {
  std::vector<std::string> types;
  for (const Chunk& chunk : chunks) {
    // Folds neighbouring IDAT chunks into one entry, since their number depends only on buffer
    // sizes. Any other repeated type stays visible: IHDR, IDAT, IDAT, IEND becomes IHDR, IDAT,
    // IEND, but two PLTE chunks remain two.
    if (types.empty() || types.back() != chunk.type || chunk.type != "IDAT") types.push_back(chunk.type);
  }
  return types;
}

// The filtered rows of all IDAT chunks, inflated.
std::vector<uint8_t> InflateImageData(const std::vector<Chunk>& chunks, size_t expected) {
  // One zlib stream runs through all the IDAT chunks, so they must be joined before inflating.
  std::vector<uint8_t> compressed;
  for (const Chunk& chunk : chunks) {
    if (chunk.type == "IDAT") compressed.insert(compressed.end(), chunk.data.begin(), chunk.data.end());
  }
  // The 16 spare bytes let slightly too long data inflate and be caught by the size check in
  // ExpectUnfilteredRows, instead of failing here as a full buffer.
  std::vector<uint8_t> raw(expected + 16);
  uLongf size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &size, compressed.data(), compressed.size()), Z_OK);
  raw.resize(size);
  return raw;
}

// Every row of the inflated data starts with filter type 0 (None).
void ExpectUnfilteredRows(const std::vector<uint8_t>& raw, size_t row_bytes, size_t height) {
  // Each row is one filter byte plus its pixels. The size is asserted first because the loop
  // indexes by it.
  ASSERT_EQ(raw.size(), (row_bytes + 1) * height);
  for (size_t y = 0; y < height; ++y) EXPECT_EQ(raw[y * (row_bytes + 1)], 0) << "row " << y;
}

struct ReadPng {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int palette_count = 0;
  png_color palette[256] = {};
  size_t row_bytes = 0;
  std::vector<uint8_t> rows;  // as stored: packed indices or truecolour bytes, top-down
};

// An error handler must not return to libpng. Jumping straight back also avoids the default
// handler's message on stderr.
[[noreturn]] void JumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void IgnoreWarning(png_structp, png_const_charp) {}

// libpng's own reader, without transformations. No destructors in this frame (longjmp).
bool ReadWithLibpng(FILE* file, ReadPng* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, JumpOnError, IgnoreWarning);
  // If the first call failed, info stays null as well, so a single test covers both, and the
  // destroy call accepts a null png.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Errors from any call below come back here. The vector being filled belongs to the caller, so
  // the jump skips no destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_get_IHDR(png, info, &out->width, &out->height, &out->bit_depth, &out->color_type, nullptr, nullptr, nullptr);
  png_colorp palette = nullptr;
  // Without a PLTE chunk the count stays 0. The palette pointer refers to memory of the info
  // struct, so the entries are copied before that is destroyed.
  if (png_get_PLTE(png, info, &palette, &out->palette_count)) {
    for (int i = 0; i < out->palette_count; ++i) out->palette[i] = palette[i];
  }
  out->row_bytes = png_get_rowbytes(png, info);
  out->rows.resize(out->row_bytes * out->height);
  // One read per row is enough only for files that are not interlaced; an interlaced one would
  // need a call for every pass.
  for (png_uint_32 y = 0; y < out->height; ++y) png_read_row(png, &out->rows[y * out->row_bytes], nullptr);
  // Reads on to the end, so damage behind the image data is reported too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

ReadPng ReadPngFile(const std::string& path) {
  ReadPng result;
  FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_TRUE(file);
  if (file) {
    EXPECT_TRUE(ReadWithLibpng(file, &result));
    std::fclose(file);
  }
  return result;
}

// What the quantiser itself makes of the composited rows: palette (R, G, B) and packed rows.
struct QuantizerOutput {
  std::vector<uint8_t> palette_rgb;
  std::vector<uint8_t> rows;
};

// Builds the reference for indexed files: the picture is composited first and handed over as
// 24-bit rows, so an encoder that starts from RGBA has to arrive at the same palette and indices.
QuantizerOutput QuantizeDirectly(const Picture& picture, int depth, int32_t flags) {
  QuantizerOutput output;
  const std::vector<uint8_t> rgb = CompositedRgb(picture);
  PaletteQuantizer* quantizer =
      CreatePaletteQuantizer(rgb.data(), picture.width, picture.height, 24, picture.width * 3, depth, flags);
  EXPECT_TRUE(quantizer) << "palette quantiser unavailable";
  // Returns empty vectors after recording the failure, so the caller's comparisons fail as well
  // instead of using a null quantiser.
  if (!quantizer) return output;
  const uint8_t* palette = QuantizerPalette(quantizer);
  // The quantiser's entries lie four bytes apart, and the first three are kept to match
  // PaletteRgb.
  for (int i = 0; i < (1 << depth); ++i)
    output.palette_rgb.insert(output.palette_rgb.end(), palette + 4 * i, palette + 4 * i + 3);
  // Rounded up to whole bytes: 13 pixels at depth 4 are 52 bits, so 7 bytes.
  const size_t row_bytes = (static_cast<size_t>(picture.width) * depth + 7) / 8;
  for (int y = 0; y < picture.height; ++y) {
    const uint8_t* row = QuantizeRow(quantizer, y);
    output.rows.insert(output.rows.end(), row, row + row_bytes);
  }
  DestroyPaletteQuantizer(quantizer);
  return output;
}

std::vector<uint8_t> PaletteRgb(const ReadPng& png) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < png.palette_count; ++i) {
    rgb.insert(rgb.end(), {png.palette[i].red, png.palette[i].green, png.palette[i].blue});
  }
  return rgb;
}

class PngEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }

  // Calls the encoder directly with RGBA rows and no gap between them, bypassing the image store.
  // A result of 1 means success.
  int32_t Save(const Picture& picture, const std::string& name, int32_t flags, int32_t depth,
               uint32_t buffer_flags = 0) {
    return WriteImageWithEncoder(dir_.File(name).c_str(), picture.rgba.data(), kFormatPng, picture.width,
                                 picture.height, picture.width * 4, 32, buffer_flags, flags, depth);
  }

  test::TempDir dir_;
};

// The program's save: an image in the store, quality flags 7, depth 8.
TEST_F(PngEncoderTest, ProgramSaveIsIndexedWithFullPaletteAndUnfilteredRows) {
  struct Case {
    const char* name;
    Picture picture;
  };
  // Every second row gets a different third channel, which leaves just two colours in the picture.
  // The file must still carry the full palette.
  Picture two_colours = test::MakeSolidPicture(37, 21, 255, 0, 0);
  for (int y = 0; y < 21; y += 2) {
    for (int x = 0; x < 37; ++x) two_colours.Pixel(x, y)[2] = 255;
  }
  for (const Case& c : {Case{"photograph", test::MakeTestPicture(123, 77, 5)}, Case{"two colours", two_colours}}) {
    SCOPED_TRACE(c.name);
    const Picture& picture = c.picture;
    Image* image = AllocateImage(kNewDynamicImage, picture.width, picture.height, 0, 0);
    ASSERT_TRUE(image);
    std::copy(picture.rgba.begin(), picture.rgba.end(), ImagePixels(image));
    const std::string path = dir_.File("out.png");
    const int32_t result = SaveImageFile(ImageHandle(image), path.c_str(), kFormatPng, 7, 8);
    // Released before the result is asserted, since a failed assertion leaves the test at once.
    ReleaseImage(ImageHandle(image));
    ASSERT_EQ(result, 1);

    const std::vector<Chunk> chunks = ReadChunks(test::ReadFileBytes(path));
    EXPECT_EQ(ChunkTypes(chunks), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
    // Guards the accesses to chunks[0] and chunks[1]; the comparison above only records a failure
    // and goes on.
    ASSERT_GE(chunks.size(), 2u);
    const std::vector<uint8_t>& ihdr = chunks[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(Big32(&ihdr[0]), static_cast<uint32_t>(picture.width));
    EXPECT_EQ(Big32(&ihdr[4]), static_cast<uint32_t>(picture.height));
    // Depth 8, colour type 3 (palette), and compression, filter and interlace method 0.
    EXPECT_EQ(std::vector<uint8_t>(ihdr.begin() + 8, ihdr.end()), (std::vector<uint8_t>{8, 3, 0, 0, 0}));
    // 256 entries of three bytes, for the two-colour picture too.
    EXPECT_EQ(chunks[1].data.size(), 768u);
    // One index byte per pixel plus the filter byte: the photograph gives 124 * 77 = 9548 bytes.
    ExpectUnfilteredRows(InflateImageData(chunks, (picture.width + 1) * picture.height), picture.width, picture.height);

    const ReadPng png = ReadPngFile(path);
    const QuantizerOutput expected = QuantizeDirectly(picture, 8, 7);
    EXPECT_EQ(PaletteRgb(png), expected.palette_rgb);
    EXPECT_EQ(png.rows, expected.rows);
  }
}

TEST_F(PngEncoderTest, SmallerDepthsPackIndicesLeftmostPixelFirst) {
  const Picture picture = test::MakeTestPicture(13, 9, 2);  // 13 pixels: rows end inside a byte
  for (const int depth : {1, 2, 4}) {
    SCOPED_TRACE(testing::Message() << "depth " << depth);
    ASSERT_EQ(Save(picture, "small.png", 7, depth), 1);
    const ReadPng png = ReadPngFile(dir_.File("small.png"));
    EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(png.bit_depth, depth);
    // The palette always has as many entries as the depth can address: 2, 4 and 16.
    EXPECT_EQ(png.palette_count, 1 << depth);
    const QuantizerOutput expected = QuantizeDirectly(picture, depth, 7);
    EXPECT_EQ(PaletteRgb(png), expected.palette_rgb);
    // Compares the packed bytes, so both the order of the indices within a byte and the unused
    // bits at the row end must agree with the quantiser.
    EXPECT_EQ(png.rows, expected.rows);
  }
}

TEST_F(PngEncoderTest, QualityFlagsDoNotChangeThePaletteFileButDitheringDoes) {
  const Picture picture = test::MakeTestPicture(90, 60, 9);
  ASSERT_EQ(Save(picture, "q7.png", 7, 8), 1);
  ASSERT_EQ(Save(picture, "q8.png", 8, 8), 1);
  ASSERT_EQ(Save(picture, "dither.png", 7 | kQuantizeDither, 8), 1);
  // Whole files are compared, so palette, indices and compressed stream must all be the same for
  // flags 7 and 8.
  EXPECT_EQ(test::ReadFileBytes(dir_.File("q7.png")), test::ReadFileBytes(dir_.File("q8.png")));
  EXPECT_EQ(ReadPngFile(dir_.File("dither.png")).rows, QuantizeDirectly(picture, 8, 7 | kQuantizeDither).rows);
}

TEST_F(PngEncoderTest, TruecolourRoundTripsExactly) {
  Picture picture = test::MakeTestPicture(29, 17, 4);
  // One row runs through alphas 0 to 252. Depth 32 must keep the colours even under alpha 0, while
  // depth 24 must store them composited.
  for (int x = 0; x < 29; ++x) picture.Pixel(x, 3)[3] = static_cast<uint8_t>(x * 9);  // straight alpha
  struct Case {
    int32_t depth;
    int color_type;
    std::vector<uint8_t> pixels;
  };
  for (const Case& c :
       {Case{24, PNG_COLOR_TYPE_RGB, CompositedRgb(picture)}, Case{32, PNG_COLOR_TYPE_RGBA, picture.rgba}}) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth);
    ASSERT_EQ(Save(picture, "true.png", 7, c.depth), 1);
    const std::vector<Chunk> chunks = ReadChunks(test::ReadFileBytes(dir_.File("true.png")));
    EXPECT_EQ(ChunkTypes(chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // All 17 rows are equally long: 87 bytes for RGB, 116 for RGBA.
    const size_t row_bytes = c.pixels.size() / 17;
    ExpectUnfilteredRows(InflateImageData(chunks, (row_bytes + 1) * 17), row_bytes, 17);
    const ReadPng png = ReadPngFile(dir_.File("true.png"));
    EXPECT_EQ(png.width, 29u);
    EXPECT_EQ(png.height, 17u);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.color_type, c.color_type);
    EXPECT_EQ(png.rows, c.pixels);
  }
}

TEST_F(PngEncoderTest, BottomUpBufferIsWrittenUpsideDown) {
  const Picture picture = test::MakeTestPicture(31, 12, 6);
  ASSERT_EQ(Save(picture, "flipped.png", 7, 32, kEncodeBottomUp), 1);
  // The flag declares the first row in memory to be the bottom one, so an upright buffer comes out
  // mirrored from top to bottom.
  EXPECT_EQ(ReadPngFile(dir_.File("flipped.png")).rows, FlipRows(picture.rgba, 31 * 4));

  ASSERT_EQ(Save(picture, "indexed.png", 7, 8), 1);
  ASSERT_EQ(Save(picture, "indexed_flipped.png", 7, 8, kEncodeBottomUp), 1);
  const ReadPng upright = ReadPngFile(dir_.File("indexed.png"));
  const ReadPng flipped = ReadPngFile(dir_.File("indexed_flipped.png"));
  EXPECT_EQ(PaletteRgb(flipped), PaletteRgb(upright));  // the same pixels train the same palette
  // At depth 8 a row is 31 bytes, one for each pixel, so whole rows can be swapped without
  // unpacking.
  EXPECT_EQ(flipped.rows, FlipRows(upright.rows, 31));
}

// RGBA rows give the file of their composite over white at every depth the 24-bit entry takes:
// opaque (quantised where they are) or not, dithered or not, in either row order.
TEST_F(PngEncoderTest, RgbaRowsGiveTheFileOfTheirCompositeOverWhite) {
  const Picture opaque = test::MakeTestPicture(45, 29, 8);
  const Picture mixed = test::WithMixedAlpha(opaque);
  const Picture dot = test::WithMixedAlpha(test::MakeTestPicture(1, 1, 3));
  struct Case {
    const char* name;
    // Points to the pictures above, which outlive the table; this saves a copy for each case.
    const Picture* picture;
    int32_t flags;
    int32_t depth;
    uint32_t buffer_flags;
  };
  const Case cases[] = {
      {"mixed alpha", &mixed, 7, 8, 0},
      {"opaque", &opaque, 7, 8, 0},
      {"mixed alpha, dithered", &mixed, 7 | kQuantizeDither, 8, 0},
      {"opaque, dithered", &opaque, 7 | kQuantizeDither, 8, 0},
      {"mixed alpha, depth 4", &mixed, 7, 4, 0},
      {"mixed alpha, depth 1", &mixed, 7, 1, 0},
      {"mixed alpha, truecolour", &mixed, 7, 24, 0},
      {"mixed alpha, bottom-up", &mixed, 7, 8, kEncodeBottomUp},
      {"mixed alpha, truecolour bottom-up", &mixed, 7, 24, kEncodeBottomUp},
      {"one pixel", &dot, 7, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture& picture = *c.picture;
    // Bottom-up cases flip the buffer as well as setting the flag, so the file shows the picture
    // upright. The composite is made first and flipped with its own row length of three bytes per
    // pixel.
    const bool flip = c.buffer_flags & kEncodeBottomUp;
    const std::vector<uint8_t> rgba = flip ? FlipRows(picture.rgba, picture.width * 4) : picture.rgba;
    const std::vector<uint8_t> rgb =
        flip ? FlipRows(CompositedRgb(picture), picture.width * 3) : CompositedRgb(picture);
    const std::string from_rgba = dir_.File("rgba.png"), from_rgb = dir_.File("rgb.png");
    // The two calls differ only in the rows, their length and the 32 or 24 bits per pixel.
    ASSERT_EQ(WriteImageWithEncoder(from_rgba.c_str(), rgba.data(), kFormatPng, picture.width, picture.height,
                                    picture.width * 4, 32, c.buffer_flags, c.flags, c.depth),
              1);
    ASSERT_EQ(WriteImageWithEncoder(from_rgb.c_str(), rgb.data(), kFormatPng, picture.width, picture.height,
                                    picture.width * 3, 24, c.buffer_flags, c.flags, c.depth),
              1);
    // Byte equality is stricter than equal pixels: the palette order and the compressed stream
    // must match too.
    EXPECT_EQ(test::ReadFileBytes(from_rgba), test::ReadFileBytes(from_rgb));
  }
}

}  // namespace
}  // namespace pixolind
