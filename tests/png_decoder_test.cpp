// SPDX-License-Identifier: GPL-3.0-or-later
// PNG decoder: every colour type and bit depth against pixels computed from the written
// samples, interlaced twins, damaged files and the memory a lying chunk length may claim.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::TempDir;

// A PNG described by its raw samples (channels in file order; a palette image holds indices).
struct PngFixture {
  // Thirteen pixels end a row inside a byte at 1, 2 and 4 bits (13, 26 and 52 bits), so the
  // padding is exercised. With nine rows, all seven Adam7 passes hold pixels and the pattern
  // starts a second 8 x 8 block.
  int width = 13;
  int height = 9;
  int colour_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlace = false;
  // Selects a tRNS chunk. Palette images fill it from palette_alpha, the others from trans_colour.
  bool trns = false;
  // A negative level leaves libpng's own default in place. Zero is a real setting (stored,
  // uncompressed blocks), so it cannot serve as "unset".
  int compression_level = -1;
  size_t idat_bytes = 0;   // split the data into chunks of this size (0: libpng's default)
  bool ancillary = false;  // gAMA, cHRM, tEXt, zTXt and bKGD before the data
  // Row by row from the top, channels side by side, width * height * Channels() entries. A test
  // that changes the size or colour type afterwards has to refill it, since Sample() computes its
  // index from the current fields.
  std::vector<uint16_t> samples;
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;
  png_color_16 trans_colour{};

  int Channels() const {
    switch (colour_type) {
      case PNG_COLOR_TYPE_RGB: return 3;
      case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
      case PNG_COLOR_TYPE_RGBA: return 4;
      default: return 1;
    }
  }
  // With the default width and RGB, Sample(2, 1, 0) reads entry (1 * 13 + 2) * 3 = 45. The bounds
  // are not checked.
  uint16_t Sample(int x, int y, int c) const { return samples[(static_cast<size_t>(y) * width + x) * Channels() + c]; }
};

// 1 for one bit, 15 for four, 65535 for sixteen. It serves both as a mask for new samples and as
// the divisor when scaling to 8 bits.
int MaxSample(int bit_depth) { return (1 << bit_depth) - 1; }

// Deterministic samples that use the whole range, with a palette and transparency to match.
PngFixture MakeFixture(int colour_type, int bit_depth, bool trns) {
  PngFixture f;
  f.colour_type = colour_type;
  f.bit_depth = bit_depth;
  f.trns = trns;
  const int channels = f.Channels();
  // Zero also means "not a palette image" in the tests below.
  const int palette_size = colour_type == PNG_COLOR_TYPE_PALETTE ? 1 << bit_depth : 0;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // The product wraps modulo 2^32, which is defined for unsigned. The shift then drops the
        // lowest bits, which vary least, and leaves 25, more than the widest 16-bit sample needs.
        const unsigned v = static_cast<unsigned>(x * 4099 + y * 7919 + c * 3001 + x * y * 257) * 2654435761u >> 7;
        // Palette indices must stay below the palette size. Other samples take as many low bits as
        // the depth has.
        f.samples.push_back(static_cast<uint16_t>(palette_size ? v % palette_size : v & MaxSample(bit_depth)));
      }
    }
  }
  // The casts wrap modulo 256: green for entry 20 is 255 - 260 = -5, stored as 251. The factor 29
  // is odd, so red alone already differs between all 256 entries, and a wrong index shows up as a
  // wrong colour.
  for (int i = 0; i < palette_size; ++i) {
    f.palette.push_back(png_color{static_cast<png_byte>(i * 29 + 7), static_cast<png_byte>(255 - i * 13),
                                  static_cast<png_byte>(i * 71)});
  }
  // A 2-bit palette gets 4 / 2 + 1 = 3 alphas (0, 97, 194), which leaves index 3 without one. This
  // branch and the next come after the sample loop because the transparent colour is read from
  // finished samples.
  if (trns && palette_size) {
    // Fewer entries than the palette: indices beyond them are opaque.
    for (int i = 0; i < palette_size / 2 + 1; ++i) f.palette_alpha.push_back(static_cast<png_byte>(i * 97));
  } else if (trns) {
    // A colour that occurs in the picture.
    f.trans_colour.gray = f.Sample(1, 1, 0);
    // A grey image is keyed on the grey value alone, an RGB image on all three channels of the
    // same pixel. Taking them from different pixels could give a colour that never occurs.
    if (channels == 3) {
      f.trans_colour.red = f.Sample(1, 1, 0);
      f.trans_colour.green = f.Sample(1, 1, 1);
      f.trans_colour.blue = f.Sample(1, 1, 2);
    }
  }
  return f;
}

// What the decoder must deliver for the fixture's pixel (x, y).
void ExpectedPixel(const PngFixture& f, int x, int y, uint8_t out[4]) {
  // Sixteen bits are cut to the high byte, not rounded: 0x12FF becomes 0x12. Smaller depths are
  // stretched to the full range without a remainder, because 1, 3, 15 and 255 all divide 255: a
  // 4-bit 5 gives 85, a 2-bit 2 gives 170.
  auto to8 = [&](uint16_t v) {
    if (f.bit_depth == 16) return static_cast<uint8_t>(v >> 8);
    return static_cast<uint8_t>(v * 255 / MaxSample(f.bit_depth));
  };
  // Opaque unless a case below finds an alpha sample, a palette alpha or the transparent colour.
  out[3] = 255;
  switch (f.colour_type) {
    case PNG_COLOR_TYPE_PALETTE: {
      const uint16_t index = f.Sample(x, y, 0);
      out[0] = f.palette[index].red;
      out[1] = f.palette[index].green;
      out[2] = f.palette[index].blue;
      if (index < f.palette_alpha.size()) out[3] = f.palette_alpha[index];
      break;
    }
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      out[0] = out[1] = out[2] = to8(f.Sample(x, y, 0));
      if (f.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) out[3] = to8(f.Sample(x, y, 1));
      // The comparison uses the samples as written, before the reduction to 8 bits. With the key
      // 0x1234, a 16-bit grey of 0x12FF also delivers 0x12 but must stay opaque.
      if (f.trns && f.Sample(x, y, 0) == f.trans_colour.gray) out[3] = 0;
      break;
    default:
      for (int c = 0; c < 3; ++c) out[c] = to8(f.Sample(x, y, c));
      if (f.colour_type == PNG_COLOR_TYPE_RGBA) out[3] = to8(f.Sample(x, y, 3));
      if (f.trns && f.Sample(x, y, 0) == f.trans_colour.red && f.Sample(x, y, 1) == f.trans_colour.green &&
          f.Sample(x, y, 2) == f.trans_colour.blue) {
        out[3] = 0;
      }
  }
}

// Kept free of C++ objects with destructors: libpng longjmps out of it on error.
bool WritePngRows(FILE* file, const PngFixture* f, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // The order matters: without an info struct the test stops before setjmp. Afterwards an error in
  // any libpng call below lands here a second time, with a nonzero value, and both structs are
  // freed.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // The compression settings must be in place before png_write_info and the image data, or the
  // stream would already have started with the defaults.
  if (f->compression_level >= 0) png_set_compression_level(png, f->compression_level);
  if (f->idat_bytes) png_set_compression_buffer_size(png, f->idat_bytes);
  png_set_IHDR(png, info, static_cast<png_uint_32>(f->width), static_cast<png_uint_32>(f->height), f->bit_depth,
               f->colour_type, f->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!f->palette.empty()) png_set_PLTE(png, info, f->palette.data(), static_cast<int>(f->palette.size()));
  if (f->trns) {
    png_color_16 colour = f->trans_colour;
    // The chunk has two forms: a list of alphas for a palette, or a single colour for grey and
    // RGB. An empty palette_alpha selects the second.
    png_set_tRNS(png, info, f->palette_alpha.empty() ? nullptr : f->palette_alpha.data(),
                 static_cast<int>(f->palette_alpha.size()), f->palette_alpha.empty() ? &colour : nullptr);
  }
  if (f->ancillary) {
    // A file gamma of 0.2 is far from the usual 0.45, so a decoder that applied it would visibly
    // change the samples.
    png_set_gAMA(png, info, 0.2);
    png_set_cHRM(png, info, 0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06);
    png_color_16 background{0, 0xFFFF, 0, 0, 0};
    png_set_bKGD(png, info, &background);
    png_text texts[2] = {};
    texts[0].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[0].key = const_cast<char*>("Comment");
    texts[0].text = const_cast<char*>("plain text before the data");
    texts[1].compression = PNG_TEXT_COMPRESSION_zTXt;
    texts[1].key = const_cast<char*>("Description");
    texts[1].text = const_cast<char*>("compressed text before the data");
    png_set_text(png, info, texts, 2);
  }
  // Writes the header and the chunks set so far, which is why every png_set call comes before it.
  png_write_info(png, info);
  // Also runs the seven passes of an interlaced image, so the caller hands over full rows in
  // either case.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Packs the samples into rows exactly as PNG stores them, because WritePngRows asks libpng for no
// packing or byte swapping. The same fixture therefore defines both the file and, through
// ExpectedPixel, the result expected from it.
bool WritePng(const std::string& path, const PngFixture& f) {
  const int bits_per_pixel = f.bit_depth * f.Channels();
  // Rounds up to whole bytes: 13 pixels of 2 bits are 26 bits, so 4 bytes.
  const size_t row_bytes = (static_cast<size_t>(f.width) * bits_per_pixel + 7) / 8;
  // Zero-filled, which the |= below relies on when several samples share a byte.
  std::vector<png_byte> data(row_bytes * f.height);
  std::vector<png_bytep> rows(static_cast<size_t>(f.height));
  for (int y = 0; y < f.height; ++y) {
    png_bytep row = rows[static_cast<size_t>(y)] = &data[row_bytes * y];
    for (int x = 0; x < f.width; ++x) {
      for (int c = 0; c < f.Channels(); ++c) {
        const uint16_t v = f.Sample(x, y, c);
        const size_t bit = (static_cast<size_t>(x) * f.Channels() + c) * f.bit_depth;
        // PNG stores 16-bit samples high byte first, whatever the byte order of the machine.
        if (f.bit_depth == 16) {
          row[bit / 8] = static_cast<png_byte>(v >> 8);
          row[bit / 8 + 1] = static_cast<png_byte>(v);
        } else {
          // For the second 2-bit pixel, bit is 2 and the shift 8 - 2 - 2 = 4, so the value 3 lands
          // as 0x30. At 8 bits the shift is 0.
          row[bit / 8] |= static_cast<png_byte>(v << (8 - f.bit_depth - bit % 8));  // most significant first
        }
      }
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  // The vectors and the open file belong to this frame, so a jump inside WritePngRows skips no
  // clean-up, and the file is closed on failure too.
  const bool ok = WritePngRows(file, &f, rows.data());
  std::fclose(file);
  return ok;
}

// The decoder's report for a file, read back from the load context after detection.
struct Detected {
  // Zero means that no decoder took the file; the other fields then stay zero as well.
  uint32_t id = 0;
  int32_t width = 0, height = 0, row_depth = 0, file_depth = 0;
};

Detected Detect(const std::string& path) {
  Detected d;
  d.id = DetectImageFormat(path.c_str());
  if (d.id) {
    const ImageLoadContext* context = CurrentImageLoadContext();
    // The values are copied before FinishImageLoad ends the load. That call is made only after a
    // successful detection.
    d = {d.id, context->width, context->height, context->row_depth, context->file_depth};
    FinishImageLoad();
  }
  return d;
}

// The ASSERT macros return from this helper only, not from the test that called it. A test that
// goes on to use the image has to check image.ok again.
void ExpectPixelsMatch(const PngFixture& f, const test::LoadedImage& image) {
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.width, f.width);
  ASSERT_EQ(image.height, f.height);
  int mismatches = 0;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      uint8_t expected[4];
      ExpectedPixel(f, x, y, expected);
      const uint8_t* p = image.Pixel(x, y);
      for (int c = 0; c < 4; ++c) {
        // The count goes up for every wrong channel, but only the first five are printed, so a
        // wholly wrong picture does not flood the log.
        if (p[c] != expected[c] && ++mismatches <= 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << int{p[c]}
                        << " != " << int{expected[c]};
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

test::LoadedImage Load(const std::string& path) { return test::LoadImagePath(path); }

class PngDecoderTest : public ::testing::Test {
 protected:
  // PngLayoutTest inherits this, so it runs once for each of the two suites in the same process,
  // and the codec set-up has to cope with a second call.
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  TempDir dir_;
};

struct LayoutCase {
  const char* name;
  int colour_type;
  int bit_depth;
  bool trns;
  // Bits per delivered pixel: 24 without transparency, 32 when the file has an alpha channel or a
  // tRNS chunk.
  int row_depth;
  // The depth reported for the file, which is not always bits times channels. Grey keeps its
  // sample depth, but at least 8 once tRNS is present. A palette with tRNS counts as 32, and
  // 16-bit RGB and RGBA count as 24 and 32.
  int file_depth;
};

const LayoutCase kLayouts[] = {
    {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, 24, 1},
    {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, 24, 2},
    {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, 24, 4},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, 24, 8},
    {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, 24, 16},
    {"grey1_trns", PNG_COLOR_TYPE_GRAY, 1, true, 32, 8},
    {"grey4_trns", PNG_COLOR_TYPE_GRAY, 4, true, 32, 8},
    {"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, true, 32, 8},
    {"grey16_trns", PNG_COLOR_TYPE_GRAY, 16, true, 32, 16},
    {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, 24, 1},
    {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, 24, 2},
    {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, 24, 4},
    {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, 24, 8},
    {"palette2_trns", PNG_COLOR_TYPE_PALETTE, 2, true, 32, 32},
    {"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, true, 32, 32},
    {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, 24, 24},
    {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, 24, 24},
    {"rgb8_trns", PNG_COLOR_TYPE_RGB, 8, true, 32, 32},
    {"rgb16_trns", PNG_COLOR_TYPE_RGB, 16, true, 32, 32},
    {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 32, 8},
    {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, 32, 16},
    {"rgba8", PNG_COLOR_TYPE_RGBA, 8, false, 32, 32},
    {"rgba16", PNG_COLOR_TYPE_RGBA, 16, false, 32, 32},
};

// Each of the 23 layouts runs plain and interlaced, 46 tests in all. Both variants must deliver
// the same pixels, since the expectation never looks at the interlace flag.
class PngLayoutTest : public PngDecoderTest,
                      public ::testing::WithParamInterface<std::tuple<LayoutCase, bool /*interlaced*/>> {};

TEST_P(PngLayoutTest, DeliversEightBitSamplesWithTheTableDepths) {
  const auto& [layout, interlaced] = GetParam();
  PngFixture f = MakeFixture(layout.colour_type, layout.bit_depth, layout.trns);
  f.interlace = interlaced;
  const std::string path = dir_.File("picture.png");
  ASSERT_TRUE(WritePng(path, f));

  // Detection is checked on its own first, then the whole load, so a wrong depth can be told apart
  // from wrong pixels.
  const Detected d = Detect(path);
  EXPECT_EQ(d.id, kFormatPng);
  EXPECT_EQ(d.row_depth, layout.row_depth);
  EXPECT_EQ(d.file_depth, layout.file_depth);

  const test::LoadedImage image = Load(path);
  ExpectPixelsMatch(f, image);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.file_depth, layout.file_depth);
  EXPECT_EQ(image.format, kFormatPng);
  EXPECT_EQ(image.frame_count, 1);
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, PngLayoutTest,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Bool()), [](const auto& info) {
                           // Gives names such as grey1_interlaced. GoogleTest needs them to be
                           // unique and free of spaces and punctuation, which also limits the
                           // names in kLayouts.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_interlaced" : "");
                         });

TEST_F(PngDecoderTest, AncillaryChunksLeaveThePixelsUntouched) {
  // Gamma, chromaticities and background are not applied; text chunks are skipped unread.
  PngFixture f = MakeFixture(PNG_COLOR_TYPE_RGB, 8, false);
  f.ancillary = true;
  const std::string path = dir_.File("ancillary.png");
  ASSERT_TRUE(WritePng(path, f));
  ExpectPixelsMatch(f, Load(path));
}

// --- Damaged and hand-made files ---------------------------------------------------------

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  // The counter is signed so that the loop can end at -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data, CRC (or the CRC given).
void AppendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data,
                 uint32_t declared_length = UINT32_MAX) {
  // UINT32_MAX stands for "use the real size". PNG lengths end at 2^31 - 1, so no length worth
  // testing is lost.
  PutBe32(out, declared_length == UINT32_MAX ? static_cast<uint32_t>(data.size()) : declared_length);
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, so the start is taken after the length was
  // written. A chunk with a false length still carries the right CRC for the bytes that are really
  // there.
  PutBe32(out, static_cast<uint32_t>(crc32(0, &out[start], static_cast<uInt>(out.size() - start))));
}

std::vector<uint8_t> Signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

std::vector<uint8_t> Ihdr(uint32_t width, uint32_t height) {
  std::vector<uint8_t> data;
  PutBe32(data, width);
  PutBe32(data, height);
  // Depth 8, RGB, then compression, filter and interlace method 0. With the two sizes this makes
  // the 13 bytes the chunk must have.
  data.insert(data.end(), {8, PNG_COLOR_TYPE_RGB, 0, 0, 0});
  return data;
}

// A 1 x 1 RGB picture's zlib stream (filter byte and three samples).
std::vector<uint8_t> OnePixelIdat() {
  const uint8_t raw[4] = {0, 10, 20, 30};
  // compressBound gives the worst case. compress then overwrites length with the size it used, and
  // the buffer is cut to that.
  uLongf length = compressBound(sizeof raw);
  std::vector<uint8_t> out(length);
  compress(out.data(), &length, raw, sizeof raw);
  out.resize(length);
  return out;
}

// The data always holds one pixel, whatever size the header claims. Only 1 x 1 is therefore a
// complete picture; other sizes serve to test the header check.
std::vector<uint8_t> HandMadePng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> file = Signature();
  AppendChunk(file, "IHDR", Ihdr(width, height));
  AppendChunk(file, "IDAT", OnePixelIdat());
  AppendChunk(file, "IEND", {});
  return file;
}

TEST_F(PngDecoderTest, HandMadeOnePixelPictureLoads) {
  const std::string path = dir_.File("one.png");
  test::WriteFileBytes(path, HandMadePng(1, 1));
  const test::LoadedImage image = Load(path);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{10, 20, 30, 255}));
}

TEST_F(PngDecoderTest, RefusesFilesThatAreNotUsablePngs) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  const std::vector<uint8_t> good = HandMadePng(1, 1);
  // One byte short of a whole signature.
  cases.push_back({"seven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7)});
  for (size_t i = 0; i < 8; ++i) {
    std::vector<uint8_t> bytes = good;
    // Flips a single bit, turning 'P' (0x50) into 'p' (0x70), for instance. Every signature byte
    // gets its turn, so a check that skipped one would be noticed.
    bytes[i] ^= 0x20;
    cases.push_back({"signature byte " + std::to_string(i), bytes});
  }
  std::vector<uint8_t> bad_crc = good;
  bad_crc[8 + 8 + 13] ^= 1;  // first byte of the IHDR CRC
  cases.push_back({"IHDR CRC", bad_crc});
  cases.push_back({"width 0", HandMadePng(0, 1)});
  // 32768 is 2^15, one more than a signed 16-bit number can hold.
  cases.push_back({"width 32768", HandMadePng(32768, 1)});
  cases.push_back({"height 32768", HandMadePng(1, 32768)});
  std::vector<uint8_t> no_data = Signature();
  AppendChunk(no_data, "IHDR", Ihdr(1, 1));
  AppendChunk(no_data, "IEND", {});
  cases.push_back({"no image data", no_data});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("bad.png");
    test::WriteFileBytes(path, c.bytes);
    ::testing::internal::CaptureStderr();
    const intptr_t handle = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
    // libpng's default handlers print to stderr, so this also shows that a refused file leaves no
    // message there.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(handle, 0);
    // Only reached with a handle when the check above failed; the image is then released before
    // the next case.
    if (handle) ReleaseImage(handle);
  }
}

// Offset of the first IDAT chunk.
size_t FindIdat(const std::vector<uint8_t>& file) {
  // Starts behind the signature and hops from chunk to chunk: 12 bytes of length, type and CRC
  // plus the data. IHDR at 8 with 13 bytes of data leads to 33.
  size_t at = 8;
  while (at + 8 <= file.size()) {
    if (std::string(file.begin() + at + 4, file.begin() + at + 8) == "IDAT") return at;
    at += 12 + (size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 | size_t{file[at + 2]} << 8 | file[at + 3]);
  }
  // Zero cannot be a real chunk offset, as the signature is there, so callers can test for it.
  return 0;
}

TEST_F(PngDecoderTest, TruncatedDataKeepsTheRowsNotReachedAsAllocated) {
  for (const int colour_type : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA}) {
    SCOPED_TRACE(colour_type);
    PngFixture f = MakeFixture(colour_type, 8, false);
    f.width = 16;
    f.height = 32;
    // The samples were made for the default size and have to be rebuilt for 16 x 32.
    f.samples.clear();
    for (int i = 0; i < f.width * f.height * f.Channels(); ++i) f.samples.push_back(static_cast<uint16_t>(i * 7 % 251));
    // Stored blocks in small chunks: the rows follow each other through the file, and libpng
    // inflates every whole chunk before the cut.
    f.compression_level = 0;
    f.idat_bytes = 256;
    const std::string path = dir_.File("cut.png");
    ASSERT_TRUE(WritePng(path, f));
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    const size_t idat = FindIdat(bytes);
    ASSERT_GT(idat, 0u);
    // Keeps half of what follows the start of the first IDAT, so the header stays whole and the
    // data stops in the middle.
    bytes.resize(idat + (bytes.size() - idat) / 2);
    test::WriteFileBytes(path, bytes);

    ::testing::internal::CaptureStderr();
    const test::LoadedImage image = Load(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(image.ok);
    ASSERT_EQ(image.width, f.width);
    ASSERT_EQ(image.height, f.height);
    // An RGB row takes 49 bytes with its filter byte, an RGBA row 65, and the cut falls near row
    // 16. An incomplete last chunk can cost up to 256 more bytes, about five rows. Rows up to 10
    // are thus surely decoded and rows from 20 surely not; those between are left unchecked.
    for (int y : {0, 5, 10}) {
      for (int x = 0; x < f.width; ++x) {
        uint8_t expected[4];
        ExpectedPixel(f, x, y, expected);
        EXPECT_EQ(0, std::memcmp(image.Pixel(x, y), expected, 4)) << x << "," << y;
      }
    }
    // Rows after the cut: zero as allocated (24-bit rows are then widened to opaque black).
    const uint8_t untouched[4] = {0, 0, 0, static_cast<uint8_t>(colour_type == PNG_COLOR_TYPE_RGB ? 255 : 0)};
    for (int y = 20; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) {
        EXPECT_EQ(0, std::memcmp(image.Pixel(x, y), untouched, 4)) << x << "," << y;
      }
    }
  }
}

// The peak of the process in kilobytes, as Linux reports it. It never falls, so a difference
// between two calls shows growth even if the memory was freed in between.
long MaxRssKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(PngDecoderTest, TextChunkClaimingGigabytesIsSkippedWithoutItsMemory) {
  // A few hundred bytes: a tEXt (then a zTXt, an iCCP) chunk before the data claims ~1.9 GB.
  // Buffering it would touch that much memory; skipped, the load runs out of file and fails
  // cleanly.
  for (const char* type : {"tEXt", "zTXt", "iCCP"}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> file = Signature();
    AppendChunk(file, "IHDR", Ihdr(1, 1));
    std::vector<uint8_t> text(200, 'x');
    // Ends a keyword of seven letters, so the start of the chunk is well formed and only its
    // length is false.
    text[7] = 0;
    // 0x71000000 is 1,895,825,408, still below the PNG limit of 2^31 - 1, so the length is not
    // refused merely for being out of range. Only 200 bytes follow.
    AppendChunk(file, type, text, 0x71000000);
    AppendChunk(file, "IDAT", OnePixelIdat());
    AppendChunk(file, "IEND", {});
    const std::string path = dir_.File("lying-text.png");
    test::WriteFileBytes(path, file);

    // In a child process, whose peak memory starts at the parent's current size.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const long before = MaxRssKilobytes();
      const intptr_t handle = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
      const long grown = MaxRssKilobytes() - before;
      // The child reports through its exit code: 2 for a load that succeeded, 1 for more than 50
      // MB of growth, 0 as expected. _exit skips the exit handlers and the flushing of buffers
      // inherited from the parent, which would otherwise run twice.
      _exit(handle != 0 ? 2 : grown > 50 * 1024 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so a crash fails here instead of passing as one
    // of the codes.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the load used more than 50 MB";
    EXPECT_NE(WEXITSTATUS(status), 2) << "a file without its data loaded";
  }
}

// An iCCP chunk of a few kilobytes whose profile inflates to gigabytes (its header claims
// 1 GB): libpng judges the claimed length against the 4 MB limit before inflating, skips the
// profile, and the picture loads as if it had none.
TEST_F(PngDecoderTest, ProfileInflatingToGigabytesIsSkipped) {
  std::vector<uint8_t> profile(8 << 20, 0);
  // An ICC profile starts with its own size, high byte first: 0x40000000 is 1 GiB, while the
  // buffer really holds 8 MiB.
  const uint8_t claimed[4] = {0x40, 0, 0, 0};
  std::memcpy(profile.data(), claimed, 4);
  // The signature every ICC header carries at byte 36.
  std::memcpy(&profile[36], "acsp", 4);
  uLongf packed_length = compressBound(static_cast<uLong>(profile.size()));
  std::vector<uint8_t> packed(packed_length);
  // Zeros shrink about a thousandfold at level 9, so the 8 MiB become a few kilobytes.
  ASSERT_EQ(compress2(packed.data(), &packed_length, profile.data(), static_cast<uLong>(profile.size()), 9), Z_OK);
  packed.resize(packed_length);
  // The profile name, its closing zero, and compression method 0 (deflate).
  std::vector<uint8_t> iccp = {'b', 'o', 'm', 'b', 0, 0};
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  std::vector<uint8_t> file = Signature();
  AppendChunk(file, "IHDR", Ihdr(1, 1));
  AppendChunk(file, "iCCP", iccp);
  AppendChunk(file, "IDAT", OnePixelIdat());
  AppendChunk(file, "IEND", {});
  const std::string path = dir_.File("profile-bomb.png");
  test::WriteFileBytes(path, file);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const long before = MaxRssKilobytes();
    const test::LoadedImage image = Load(path);
    const long grown = MaxRssKilobytes() - before;
    const bool pixel = image.ok && image.rgba == std::vector<uint8_t>{10, 20, 30, 255};
    // Unlike the text chunk test, success is required here: 2 means that the pixel was wrong or
    // missing, and this is judged before the memory.
    _exit(!pixel ? 2 : grown > 50 * 1024 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "the load used more than 50 MB";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the picture did not load as without a profile";
}

}  // namespace
}  // namespace pixolind
