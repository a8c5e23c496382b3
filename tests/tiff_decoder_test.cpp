// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF decoder: files written by libtiff from raw samples — 8- and 16-bit RGB, grey and
// palette, alpha of every kind, strips and tiles, several compressions, both byte orders —
// against pixels computed from the samples; the layouts that go through libtiff's RGBA
// interface against libtiff's own RGBA decode; every orientation; the first of several pages;
// damaged, oversized and misnamed files.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::Picture;
using test::TempDir;

// One page described by its raw samples (channels in file order, a palette page holds indices).
struct TiffPage {
  // Neither side is a multiple of 16, so tiles of 16 overhang the page: the third column holds 5
  // pixels and the second row 7 lines. A row of 1-bit samples also ends in the middle of a byte.
  int width = 37;
  int height = 23;
  uint16_t photometric = PHOTOMETRIC_RGB;
  int bits = 8;
  int channels = 3;        // samples per pixel, extra samples included
  uint16_t extra = 65535;  // kind of the first extra sample (EXTRASAMPLE_*); 65535: no tag
  uint16_t compression = COMPRESSION_NONE;
  uint16_t planar = PLANARCONFIG_CONTIG;
  int tile = 0;                 // tile side (a multiple of 16); 0: strips
  uint32_t rows_per_strip = 0;  // 0: libtiff's default
  int orientation = 0;          // 0: no tag
  std::vector<uint16_t> samples;
  std::vector<uint16_t> colour_map;  // 3 x 2^bits entries: reds, greens, blues

  // Samples are interleaved whatever planar says; PackRows separates the planes when writing. In
  // an RGB page 37 wide, green at (2, 1) is sample (37 + 2) * 3 + 1 = 118.
  uint16_t Sample(int x, int y, int c) const { return samples[(static_cast<size_t>(y) * width + x) * channels + c]; }
  int Max() const { return (1 << bits) - 1; }
};

// Samples that use the whole range and differ in both bytes of 16-bit values; premultiplied
// colours never exceed their alpha. A palette page gets a 16-bit colour map.
TiffPage MakePage(uint16_t photometric, int bits, int channels, uint16_t extra = 65535) {
  TiffPage page;
  page.photometric = photometric;
  page.bits = bits;
  page.channels = channels;
  page.extra = extra;
  const int colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      std::vector<uint16_t> pixel;
      for (int c = 0; c < channels; ++c) {
        // The product wraps in unsigned arithmetic, which is well defined, so each run makes the
        // same picture. The shift comes after the multiplication, and the mask cuts the result to
        // the sample's range.
        const unsigned v = static_cast<unsigned>(x * 4099 + y * 7919 + c * 3001 + x * y * 257) * 2654435761u >> 9;
        pixel.push_back(static_cast<uint16_t>(v & page.Max()));
      }
      if (channels > colours) {
        uint16_t& alpha = pixel[static_cast<size_t>(colours)];
        // Setting the bits of Max() >> 2 keeps 8-bit alpha at 63 or more and 16-bit alpha at 16383
        // or more. ExpectedPixel divides by alpha and relies on it not being zero.
        alpha = static_cast<uint16_t>(alpha | (page.Max() >> 2));  // no alpha near zero
        if (extra == EXTRASAMPLE_ASSOCALPHA) {
          for (int c = 0; c < colours; ++c) {
            // The division truncates, so a colour cannot exceed its alpha: 200 with alpha 128
            // becomes 100. The product is taken in 32 bits, enough even for 65535 * 65535.
            pixel[static_cast<size_t>(c)] = static_cast<uint16_t>(uint32_t{pixel[c]} * alpha / page.Max());
          }
        }
      }
      page.samples.insert(page.samples.end(), pixel.begin(), pixel.end());
    }
  }
  if (photometric == PHOTOMETRIC_PALETTE) {
    // For 8 bits this makes 768 entries, 256 per colour. They spread over the 16-bit range, unlike
    // the small values of the 8-bit colour map test.
    for (int i = 0; i < 3 << bits; ++i) page.colour_map.push_back(static_cast<uint16_t>((i * 40503u + 777) & 0xFFFF));
  }
  return page;
}

uint8_t To8(uint32_t value, int bits) {
  // Rounds to the nearest byte: 257 * 100 = 25700 gives 100, and 65535 gives 255.
  if (bits == 16) return static_cast<uint8_t>((value + 128) / 257);
  // Exact for 1, 2, 4 and 8 bits, where 255 is a multiple of the largest sample: a 4-bit 7 becomes
  // 7 * 17 = 119.
  return static_cast<uint8_t>(value * 255 / ((1u << bits) - 1));
}

// What the decoder must deliver for the stored pixel (x, y): straight alpha.
std::array<int, 4> ExpectedPixel(const TiffPage& p, int x, int y) {
  std::array<int, 4> out{0, 0, 0, 255};
  int colours = 3;
  switch (p.photometric) {
    case PHOTOMETRIC_PALETTE: {
      const size_t index = p.Sample(x, y, 0), entries = size_t{1} << p.bits;
      // The map holds one block per colour, so index 5 of an 8-bit page reads entries 5, 261 and
      // 517. The high byte of each is the expected colour.
      for (int c = 0; c < 3; ++c) out[c] = p.colour_map[c * entries + index] >> 8;
      return out;
    }
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
      const uint16_t v = p.Sample(x, y, 0);
      // White-is-zero samples are inverted in their own range before scaling, so a stored 0
      // becomes 255.
      out[0] = out[1] = out[2] = To8(p.photometric == PHOTOMETRIC_MINISWHITE ? p.Max() - v : v, p.bits);
      colours = 1;
      break;
    }
    default:
      for (int c = 0; c < 3; ++c) out[c] = To8(p.Sample(x, y, c), p.bits);
  }
  // Alpha counts when the page tags it as such. An untagged or unspecified extra sample leaves the
  // pixel opaque.
  if (p.channels > colours && (p.extra == EXTRASAMPLE_ASSOCALPHA || p.extra == EXTRASAMPLE_UNASSALPHA)) {
    out[3] = To8(p.Sample(x, y, colours), p.bits);
    if (p.extra != EXTRASAMPLE_UNASSALPHA) {
      // Undoes premultiplication after the reduction to 8 bits, in the order the test expects of
      // the decoder. Colour 100 with alpha 128 gives (25500 + 64) / 128 = 199. The limit catches
      // colours that rounding would push past 255.
      for (int c = 0; c < 3; ++c) out[c] = std::min(255, (out[c] * 255 + out[3] / 2) / out[3]);
    }
  }
  return out;
}

// Follows the stored order of rows and columns and ignores the orientation tag; tests of turned
// pages apply UprightPicture to the result.
Picture ExpectedPicture(const TiffPage& p) {
  Picture picture{p.width, p.height, std::vector<uint8_t>(static_cast<size_t>(p.width) * p.height * 4)};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const std::array<int, 4> e = ExpectedPixel(p, x, y);
      for (int c = 0; c < 4; ++c) picture.Pixel(x, y)[c] = static_cast<uint8_t>(e[c]);
    }
  }
  return picture;
}

// Packs samples (bits per sample 1..16, most significant first; 16-bit as native words).
struct Packer {
  std::vector<uint8_t> bytes;
  size_t bit = 0;
  int bits;
  // Samples are not split across bytes, so bits must divide 8 or be 16, and a value must fit in
  // its bits. With 4 bits, 0xA is shifted by 4 and the next value, 0x3, by 0, giving the byte
  // 0xA3.
  void Put(uint16_t v) {
    if (bits == 16) {
      // Words stay in the machine's own byte order, because libtiff swaps them itself when the
      // file uses the other one.
      bytes.resize(bytes.size() + 2);
      std::memcpy(&bytes[bytes.size() - 2], &v, 2);
      return;
    }
    if (bit % 8 == 0) bytes.push_back(0);
    bytes.back() |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
    bit += static_cast<size_t>(bits);
  }
};

// The samples of a rectangle (zero beyond the page), one plane or all channels interleaved.
std::vector<uint8_t> PackRows(const TiffPage& p, int x0, int y0, int w, int h, int plane) {
  std::vector<uint8_t> out;
  for (int y = y0; y < y0 + h; ++y) {
    // A new packer for each row makes it start on a byte boundary, as TIFF requires: 37 one-bit
    // samples take 5 bytes, the last 3 bits being zero.
    Packer row{{}, 0, p.bits};
    for (int x = x0; x < x0 + w; ++x) {
      for (int c = 0; c < p.channels; ++c) {
        // A plane of -1 keeps the channels interleaved; otherwise one channel passes.
        if (plane >= 0 && c != plane) continue;
        // Tiles are stored at full size, so the part beyond the right or bottom edge still needs
        // samples.
        row.Put(x < p.width && y < p.height ? p.Sample(x, y, c) : 0);
      }
    }
    out.insert(out.end(), row.bytes.begin(), row.bytes.end());
  }
  return out;
}

bool WritePage(TIFF* tiff, const TiffPage& p) {
  // The result of each tag call is ignored; a page counts as failed when writing its data or its
  // directory fails.
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, p.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, p.channels);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, p.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, p.planar);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, p.compression);
  // The predictor tag belongs to the LZW and Deflate codecs, so libtiff knows it once the
  // compression has been set. It works on whole 8- or 16-bit samples here, so narrower ones go
  // without.
  if ((p.compression == COMPRESSION_LZW || p.compression == COMPRESSION_ADOBE_DEFLATE) && p.bits >= 8) {
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (p.orientation) TIFFSetField(tiff, TIFFTAG_ORIENTATION, p.orientation);
  const int colours = p.photometric == PHOTOMETRIC_RGB || p.photometric == PHOTOMETRIC_SEPARATED
                          ? (p.photometric == PHOTOMETRIC_SEPARATED ? 4 : 3)
                          : 1;
  if (p.extra != 65535 && p.channels > colours) {
    // The tag needs an entry for each sample beyond the colours. Five channels of RGB give two
    // entries: the first carries the page's kind, the second stays unspecified.
    std::vector<uint16_t> extras(static_cast<size_t>(p.channels - colours), EXTRASAMPLE_UNSPECIFIED);
    extras[0] = p.extra;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extras.size()), extras.data());
  }
  if (!p.colour_map.empty()) {
    const size_t entries = size_t{1} << p.bits;
    // libtiff takes three separate arrays of 2^bits entries, which are the three blocks of the one
    // vector.
    TIFFSetField(tiff, TIFFTAG_COLORMAP, &p.colour_map[0], &p.colour_map[entries], &p.colour_map[2 * entries]);
  }
  // Separate planes are written in full one after the other, each with one sample per pixel;
  // interleaved data counts as a single plane.
  const int planes = p.planar == PLANARCONFIG_SEPARATE ? p.channels : 1;
  if (p.tile) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(p.tile));
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, static_cast<uint32_t>(p.tile));
    for (int plane = 0; plane < planes; ++plane) {
      // Steps past the page's edge by whole tiles: 37 x 23 with side 16 gives 3 x 2 tiles per
      // plane.
      for (int y = 0; y < p.height; y += p.tile) {
        for (int x = 0; x < p.width; x += p.tile) {
          std::vector<uint8_t> data = PackRows(p, x, y, p.tile, p.tile, planes > 1 ? plane : -1);
          if (TIFFWriteTile(tiff, data.data(), static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0,
                            static_cast<uint16_t>(plane)) < 0) {
            return false;
          }
        }
      }
    }
  } else {
    // libtiff derives its default from the row size, so width, depth, channels and layout must be
    // set before this.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip ? p.rows_per_strip : TIFFDefaultStripSize(tiff, 0));
    // Rows go in order within a plane, since compressed strips can't be written at random.
    for (int plane = 0; plane < planes; ++plane) {
      for (int y = 0; y < p.height; ++y) {
        std::vector<uint8_t> row = PackRows(p, 0, y, p.width, 1, planes > 1 ? plane : -1);
        if (TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(plane)) < 0) {
          return false;
        }
      }
    }
  }
  // Closes the current page; tags set on the same handle afterwards belong to the next one.
  return TIFFWriteDirectory(tiff) == 1;
}

bool WriteTiff(const std::string& path, const std::vector<TiffPage>& pages, bool big_endian = false) {
  // In libtiff's mode string b means big-endian, not binary, and l means little-endian.
  TIFF* tiff = TIFFOpen(path.c_str(), big_endian ? "wb" : "wl");
  if (!tiff) return false;
  bool ok = true;
  // After a failed page the remaining ones are skipped, but the file is still closed below.
  for (const TiffPage& page : pages) ok = ok && WritePage(tiff, page);
  TIFFClose(tiff);
  return ok;
}

// libtiff alone, through its RGBA interface: stored rows top-down, alpha made straight.
std::vector<uint8_t> LibtiffRgba(const std::string& path, int* width, int* height) {
  std::vector<uint8_t> rgba;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return rgba;
  uint32_t w = 0, h = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  // The last argument, 0, tells libtiff to carry on after errors in the data, so a damaged file
  // can still give a reference. When the call fails, the result is empty and the caller's width
  // and height stay unchanged.
  if (TIFFReadRGBAImageOriented(tiff, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    for (const uint32_t word : raster) {
      int a = static_cast<int>(TIFFGetA(word));
      int px[3] = {static_cast<int>(TIFFGetR(word)), static_cast<int>(TIFFGetG(word)),
                   static_cast<int>(TIFFGetB(word))};
      // Alpha 0 would divide by zero and alpha 255 needs no change, so both pass through. In
      // between, 64 with alpha 128 becomes (16320 + 64) / 128 = 128.
      for (int& c : px) c = a == 0 || a == 255 ? c : std::min(255, (c * 255 + a / 2) / a);
      rgba.insert(rgba.end(), {static_cast<uint8_t>(px[0]), static_cast<uint8_t>(px[1]), static_cast<uint8_t>(px[2]),
                               static_cast<uint8_t>(a)});
    }
  }
  TIFFClose(tiff);
  return rgba;
}

void ExpectPixelsNear(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected, int width,
                      int tolerance) {
  // Different sizes end this helper at once, before the loop could read past the shorter vector.
  // The calling test goes on, as the assertion returns from this function alone.
  ASSERT_EQ(actual.size(), expected.size());
  int mismatches = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    // The count rises for each channel that is off by more than the tolerance, but messages stop
    // after five, so a wholly wrong picture does not flood the log.
    if (std::abs(actual[i] - expected[i]) > tolerance && ++mismatches <= 5) {
      // Turns the byte index into a position: at width 37, byte 150 is pixel 37, that is 0,1,
      // channel 2.
      const size_t pixel = i / 4;
      ADD_FAILURE() << "pixel " << pixel % width << "," << pixel / width << " channel " << i % 4 << ": "
                    << int{actual[i]} << " != " << int{expected[i]};
    }
  }
  EXPECT_EQ(mismatches, 0);
}

class TiffDecoderTest : public ::testing::Test {
 protected:
  // The registration is shared with other suites, and repeated calls do nothing.
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  // Fails the test if loading prints anything to stderr, where libtiff's default handlers would
  // write. It does not judge whether the load succeeded; callers check ok, and the damage test
  // expects some refusals.
  test::LoadedImage LoadQuietly(const std::string& path) {
    ::testing::internal::CaptureStderr();
    test::LoadedImage image = test::LoadImagePath(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    return image;
  }
  TempDir dir_;
};

// --- Ordinary layouts: decoded here, checked against the samples --------------------------

struct LayoutCase {
  // Becomes both the file name and the test's name, so it must be unique in the table and hold
  // just letters, digits and underscores.
  const char* name;
  uint16_t photometric;
  int bits;
  int channels;
  uint16_t extra;
  uint16_t compression;
  int tile;
  uint32_t rows_per_strip;
  bool big_endian;
  // The depth expected to be reported, not the stored bits per pixel: 24 for opaque RGB even with
  // 16-bit samples, 32 once there is alpha, grey included, and 16 for opaque 16-bit grey.
  int file_depth;
};

// Varies sample size, alpha, compression, strips against tiles and byte order in selected
// combinations. 65535 leaves out the extra-samples tag, and a zero for tile or rows per strip
// means strips of the default height.
const LayoutCase kLayouts[] = {
    {"rgb8", PHOTOMETRIC_RGB, 8, 3, 65535, COMPRESSION_NONE, 0, 0, false, 24},
    {"rgb8_lzw", PHOTOMETRIC_RGB, 8, 3, 65535, COMPRESSION_LZW, 0, 0, false, 24},
    {"rgb8_deflate_one_row_strips", PHOTOMETRIC_RGB, 8, 3, 65535, COMPRESSION_ADOBE_DEFLATE, 0, 1, false, 24},
    {"rgb8_packbits_big_endian", PHOTOMETRIC_RGB, 8, 3, 65535, COMPRESSION_PACKBITS, 0, 5, true, 24},
    {"rgb8_tiled", PHOTOMETRIC_RGB, 8, 3, 65535, COMPRESSION_LZW, 16, 0, false, 24},
    {"rgb16", PHOTOMETRIC_RGB, 16, 3, 65535, COMPRESSION_NONE, 0, 0, false, 24},
    {"rgb16_lzw_big_endian", PHOTOMETRIC_RGB, 16, 3, 65535, COMPRESSION_LZW, 0, 0, true, 24},
    {"rgb16_tiled_big_endian", PHOTOMETRIC_RGB, 16, 3, 65535, COMPRESSION_NONE, 16, 0, true, 24},
    {"rgba8", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_LZW, 0, 0, false, 32},
    {"rgba8_tiled", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE, 32, 0, false, 32},
    {"rgba8_premultiplied", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE, 0, 0, false, 32},
    // An extra sample not marked as alpha is some other channel: the picture stays opaque.
    {"rgb8_unspecified_extra", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNSPECIFIED, COMPRESSION_NONE, 0, 0, false, 24},
    {"rgba16", PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_ADOBE_DEFLATE, 0, 0, false, 32},
    {"rgba16_premultiplied", PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE, 0, 0, true, 32},
    {"rgb8_two_extra_samples", PHOTOMETRIC_RGB, 8, 5, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE, 0, 0, false, 32},
    {"rgb8_fourth_sample_untagged", PHOTOMETRIC_RGB, 8, 4, 65535, COMPRESSION_NONE, 0, 0, false, 24},
    {"grey8", PHOTOMETRIC_MINISBLACK, 8, 1, 65535, COMPRESSION_NONE, 0, 0, false, 8},
    {"grey8_tiled", PHOTOMETRIC_MINISBLACK, 8, 1, 65535, COMPRESSION_LZW, 16, 0, false, 8},
    {"grey16", PHOTOMETRIC_MINISBLACK, 16, 1, 65535, COMPRESSION_LZW, 0, 0, false, 16},
    {"grey16_big_endian", PHOTOMETRIC_MINISBLACK, 16, 1, 65535, COMPRESSION_NONE, 0, 0, true, 16},
    {"white_is_zero8", PHOTOMETRIC_MINISWHITE, 8, 1, 65535, COMPRESSION_NONE, 0, 0, false, 8},
    {"white_is_zero16", PHOTOMETRIC_MINISWHITE, 16, 1, 65535, COMPRESSION_NONE, 0, 0, false, 16},
    {"grey_alpha8", PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE, 0, 0, false, 32},
    {"grey_alpha16_premultiplied", PHOTOMETRIC_MINISBLACK, 16, 2, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE, 0, 0, false,
     32},
    {"palette8", PHOTOMETRIC_PALETTE, 8, 1, 65535, COMPRESSION_NONE, 0, 0, false, 8},
    {"palette8_lzw_tiled", PHOTOMETRIC_PALETTE, 8, 1, 65535, COMPRESSION_LZW, 16, 0, false, 8},
};

// Joins the fixture's temporary folder and quiet loading with a table entry as parameter, so each
// layout is a test of its own.
class TiffLayoutTest : public TiffDecoderTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TiffLayoutTest, DeliversThePixelsOfTheSamples) {
  const LayoutCase& c = GetParam();
  TiffPage page = MakePage(c.photometric, c.bits, c.channels, c.extra);
  page.compression = c.compression;
  page.tile = c.tile;
  page.rows_per_strip = c.rows_per_strip;
  const std::string path = dir_.File(std::string(c.name) + ".tif");
  ASSERT_TRUE(WriteTiff(path, {page}, c.big_endian));

  const test::LoadedImage image = LoadQuietly(path);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.format, kFormatTiff);
  EXPECT_EQ(image.file_depth, c.file_depth);
  EXPECT_EQ(image.frame_count, 1);
  ASSERT_EQ(image.width, page.width);
  ASSERT_EQ(image.height, page.height);
  // Tolerance 0: these layouts must match the computed pixels exactly, including the rounding of
  // 16-bit samples and of premultiplied colours.
  ExpectPixelsNear(image.rgba, ExpectedPicture(page).rgba, page.width, 0);
}

INSTANTIATE_TEST_SUITE_P(Ordinary, TiffLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TiffDecoderTest, ColourMapOfEightBitValuesIsTakenAsItIs) {
  // Some writers store 0..255 in the 16-bit colour map; taken as 16-bit it would be black.
  TiffPage page = MakePage(PHOTOMETRIC_PALETTE, 8, 1);
  // Leaves map values of 0..255, whose high bytes are all zero; taking the high byte, as
  // ExpectedPixel does, would give black. The expected pixels are therefore built here from the
  // map itself.
  for (uint16_t& v : page.colour_map) v &= 0xFF;
  const std::string path = dir_.File("palette-8-bit-map.tif");
  ASSERT_TRUE(WriteTiff(path, {page}));
  const test::LoadedImage image = LoadQuietly(path);
  ASSERT_TRUE(image.ok);
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      const size_t index = page.Sample(x, y, 0);
      const std::array<int, 4> expected{page.colour_map[index], page.colour_map[256 + index],
                                        page.colour_map[512 + index], 255};
      // Stops at the first wrong pixel, since a map read wrongly would fail nearly everywhere.
      ASSERT_EQ(image.At(x, y), expected) << x << "," << y;
    }
  }
}

// --- Other layouts: libtiff's RGBA interface ------------------------------------------------

struct RgbaInterfaceCase {
  // Serves as file name and test name, like the names in the other table.
  const char* name;
  uint16_t photometric;
  int bits;
  int channels;
  uint16_t extra;
  uint16_t planar;
  uint16_t compression;
  int tolerance;  // against the pixels of the samples; -1: libtiff's decode is the only reference
};

// Holds samples below 8 bits, separate planes and CMYK. CMYK has no expectation in ExpectedPixel,
// so its tolerance of -1 leaves libtiff's picture as the sole check.
const RgbaInterfaceCase kRgbaInterfaceCases[] = {
    {"grey1", PHOTOMETRIC_MINISBLACK, 1, 1, 65535, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0},
    {"white_is_zero1_packbits", PHOTOMETRIC_MINISWHITE, 1, 1, 65535, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS, 0},
    {"grey4", PHOTOMETRIC_MINISBLACK, 4, 1, 65535, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 0},
    {"palette4", PHOTOMETRIC_PALETTE, 4, 1, 65535, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0},
    {"rgb8_planes", PHOTOMETRIC_RGB, 8, 3, 65535, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, 0},
    {"rgb16_planes", PHOTOMETRIC_RGB, 16, 3, 65535, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 0},
    // libtiff premultiplies 8-bit samples on the way; straight again, they are off a little.
    {"rgba8_planes", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 2},
    {"cmyk8", PHOTOMETRIC_SEPARATED, 8, 4, 65535, PLANARCONFIG_CONTIG, COMPRESSION_NONE, -1},
};

class TiffRgbaInterfaceTest : public TiffDecoderTest, public ::testing::WithParamInterface<RgbaInterfaceCase> {};

TEST_P(TiffRgbaInterfaceTest, LoadsAsLibtiffDecodesIt) {
  const RgbaInterfaceCase& c = GetParam();
  TiffPage page = MakePage(c.photometric, c.bits, c.channels, c.extra);
  page.planar = c.planar;
  page.compression = c.compression;
  const std::string path = dir_.File(std::string(c.name) + ".tif");
  ASSERT_TRUE(WriteTiff(path, {page}));

  const test::LoadedImage image = LoadQuietly(path);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.format, kFormatTiff);
  ASSERT_EQ(image.width, page.width);
  ASSERT_EQ(image.height, page.height);
  int width = 0, height = 0;
  const std::vector<uint8_t> reference = LibtiffRgba(path, &width, &height);
  // Compared as a plain condition, so that a failure prints this short text instead of two long
  // vectors of bytes.
  EXPECT_TRUE(image.rgba == reference) << "differs from libtiff's RGBA decode";
  // A second check against the samples guards against the loader and the reference being wrong in
  // the same way, as both may come from libtiff.
  if (c.tolerance >= 0) ExpectPixelsNear(image.rgba, ExpectedPicture(page).rgba, page.width, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffRgbaInterfaceTest, ::testing::ValuesIn(kRgbaInterfaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TiffDecoderTest, JpegCompressedYCbCrLoadsAsLibtiffDecodesIt) {
  const Picture picture = test::MakeTestPicture(48, 32, 9);
  TIFF* tiff = TIFFOpen(dir_.File("ycbcr.tif").c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 48u);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 32u);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  // Lets the rows be handed over as RGB, with libtiff converting them to YCbCr for the JPEG data.
  // It is a setting of the JPEG codec, so it has to follow the compression tag.
  TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 95);
  // JPEG strips must hold whole blocks; with libtiff's default halving of the colour planes that
  // means a multiple of 16 rows. The 32 rows make two strips.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16u);
  std::vector<uint8_t> row(48 * 3);
  for (uint32_t y = 0; y < 32; ++y) {
    for (int x = 0; x < 48; ++x)
      std::memcpy(&row[static_cast<size_t>(x) * 3], picture.Pixel(x, static_cast<int>(y)), 3);
    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
  }
  // Closing also writes the directory, which is why no separate call for it appears.
  TIFFClose(tiff);

  const test::LoadedImage image = LoadQuietly(dir_.File("ycbcr.tif"));
  ASSERT_TRUE(image.ok);
  int width = 0, height = 0;
  EXPECT_TRUE(image.rgba == LibtiffRgba(dir_.File("ycbcr.tif"), &width, &height));
  // JPEG is lossy, so the original can be matched on average alone; the exact check is the one
  // against libtiff above.
  EXPECT_LT(test::MeanAbsoluteDifference(image.rgba, picture.rgba), 4.0);
}

// --- Orientation --------------------------------------------------------------------------

TEST_F(TiffDecoderTest, OrientationTagDeliversThePictureUpright) {
  struct Kind {
    const char* name;
    TiffPage page;
  };
  // Each kind stores its pixels differently, in strips, with alpha, in tiles or below 8 bits, so
  // that turning is checked for each of them.
  std::vector<Kind> kinds;
  kinds.push_back({"rgb8 strips", MakePage(PHOTOMETRIC_RGB, 8, 3)});
  kinds.push_back({"rgba8 strips (rows straight)", MakePage(PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA)});
  TiffPage tiled = MakePage(PHOTOMETRIC_MINISBLACK, 16, 1);
  tiled.tile = 16;
  kinds.push_back({"grey16 tiles", tiled});
  kinds.push_back({"grey4 (RGBA interface)", MakePage(PHOTOMETRIC_MINISBLACK, 4, 1)});
  for (Kind& kind : kinds) {
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::string(kind.name) + ", orientation " + std::to_string(orientation));
      // Changes nothing but the tag; the samples stay in stored order. The same file is
      // overwritten for all 32 combinations, and the trace names the one that failed.
      kind.page.orientation = orientation;
      const std::string path = dir_.File("turned.tif");
      ASSERT_TRUE(WriteTiff(path, {kind.page}));
      const test::LoadedImage image = LoadQuietly(path);
      ASSERT_TRUE(image.ok);
      // Orientations 5 to 8 swap the sides, so a 37 x 23 page must come out as 23 x 37; the size
      // checks come first because the pixel comparison relies on the width.
      const Picture upright = test::UprightPicture(ExpectedPicture(kind.page), orientation);
      ASSERT_EQ(image.width, upright.width);
      ASSERT_EQ(image.height, upright.height);
      ExpectPixelsNear(image.rgba, upright.rgba, upright.width, 0);
    }
  }
}

TEST_F(TiffDecoderTest, OrientationOutsideOneToEightMeansUpright) {
  for (const int orientation : {9, 255}) {
    TiffPage page = MakePage(PHOTOMETRIC_RGB, 8, 3);
    page.orientation = orientation;
    const std::string path = dir_.File("odd-orientation.tif");
    ASSERT_TRUE(WriteTiff(path, {page}));
    const test::LoadedImage image = LoadQuietly(path);
    ASSERT_TRUE(image.ok) << orientation;
    // Compared with the stored order, without any turning.
    ExpectPixelsNear(image.rgba, ExpectedPicture(page).rgba, page.width, 0);
  }
}

// --- Pages, damage, sizes, names ------------------------------------------------------------

TEST_F(TiffDecoderTest, OnlyTheFirstPageIsLoaded) {
  TiffPage first = MakePage(PHOTOMETRIC_RGB, 8, 3);
  first.compression = COMPRESSION_LZW;
  TiffPage second = MakePage(PHOTOMETRIC_MINISBLACK, 16, 1);
  second.width = 50;
  second.height = 60;
  // The samples made for 37 x 23 no longer fit the new size, and Sample() indexes without a check,
  // so the vector is filled again for 50 x 60.
  second.samples.assign(static_cast<size_t>(50 * 60), 1234);
  TiffPage third = MakePage(PHOTOMETRIC_PALETTE, 8, 1);
  const std::string path = dir_.File("pages.tif");
  ASSERT_TRUE(WriteTiff(path, {first, second, third}));
  const test::LoadedImage image = LoadQuietly(path);
  ASSERT_TRUE(image.ok);
  // One frame is reported although the file has three pages. The later pages differ in size or
  // kind, so mixing one in would show in the checks below.
  EXPECT_EQ(image.frame_count, 1);
  ASSERT_EQ(image.width, first.width);
  ASSERT_EQ(image.height, first.height);
  ExpectPixelsNear(image.rgba, ExpectedPicture(first).rgba, first.width, 0);
}

// Cuts and a lost directory are refused. A flipped byte in a strip's data costs at most that
// strip's rows; one in the header or directory is refused or read as libtiff reads it.
TEST_F(TiffDecoderTest, DamagedFilesAreRefusedOrLoadWithoutAWord) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool must_fail;
    int damaged_strip = -1;  // the strip whose data holds the flipped byte
  };
  constexpr int kRowsPerStrip = 4;
  std::vector<Case> cases;
  TiffPage page = MakePage(PHOTOMETRIC_RGB, 8, 3);
  page.rows_per_strip = kRowsPerStrip;
  for (const uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
    page.compression = compression;
    const std::string good_path = dir_.File("good.tif");
    ASSERT_TRUE(WriteTiff(good_path, {page}));
    const std::vector<uint8_t> good = test::ReadFileBytes(good_path);
    // The strips' places come from libtiff, so a flipped byte can be traced to the rows it may
    // affect.
    std::vector<std::pair<uint64_t, uint64_t>> strips;  // offset, length
    TIFF* tiff = TIFFOpen(good_path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
      strips.emplace_back(TIFFGetStrileOffset(tiff, strip), TIFFGetStrileByteCount(tiff, strip));
    }
    TIFFClose(tiff);
    // Rounds up: 23 rows in strips of 4 make 6 strips, the last holding 3 rows.
    ASSERT_EQ(strips.size(), static_cast<size_t>((page.height + kRowsPerStrip - 1) / kRowsPerStrip));

    const std::string kind = compression == COMPRESSION_NONE ? "plain " : "LZW ";
    // libtiff writes the strips first and the directory last: every cut loses the directory
    // or a strip's end.
    for (const size_t keep : {size_t{4}, size_t{8}, size_t{100}, good.size() / 2, good.size() - 1}) {
      cases.push_back({kind + "cut to " + std::to_string(keep) + " bytes", {good.begin(), good.begin() + keep}, true});
    }
    std::vector<uint8_t> far_directory = good;
    // Bytes 4 to 7 of a little-endian header hold the offset of the first directory, lowest byte
    // first. Setting the last to 0x7F points about 2 GB into the file.
    far_directory[7] = 0x7F;  // the first directory's offset points far past the end
    cases.push_back({kind + "directory past the end", far_directory, true});
    // Starts behind the 8-byte header and takes about thirty evenly spread places, so both strips
    // and directory are hit without trying each byte.
    for (size_t at = 8; at < good.size(); at += good.size() / 29) {
      std::vector<uint8_t> bytes = good;
      // The exclusive-or with a nonzero value changes the byte whatever it held.
      bytes[at] ^= 0x5A;
      int damaged_strip = -1;
      for (size_t strip = 0; strip < strips.size(); ++strip) {
        // A place in no strip keeps -1, which marks damage to the directory.
        if (at >= strips[strip].first && at < strips[strip].first + strips[strip].second) {
          damaged_strip = static_cast<int>(strip);
        }
      }
      cases.push_back({kind + "byte " + std::to_string(at) + " flipped", bytes, false, damaged_strip});
    }
  }
  // The header points to a directory at offset 8, exactly where the file ends.
  cases.push_back({"header only", {'I', 'I', 42, 0, 8, 0, 0, 0}, true});
  cases.push_back({"big-endian header only", {'M', 'M', 0, 42, 0, 0, 0, 8}, true});

  // One expectation serves both compressions, as the samples are the same.
  const Picture expected = ExpectedPicture(page);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("bad.tif");
    test::WriteFileBytes(path, c.bytes);
    const test::LoadedImage image = LoadQuietly(path);
    if (c.must_fail) {
      EXPECT_FALSE(image.ok);
    } else if (c.damaged_strip >= 0) {
      // Damage inside a strip must not make the load fail, since size and layout are intact.
      ASSERT_TRUE(image.ok);
      ASSERT_EQ(image.width, page.width);
      ASSERT_EQ(image.height, page.height);
      for (int y = 0; y < page.height; ++y) {
        // Skips the rows of the damaged strip, whose content is left open: strip 2 covers rows 8
        // to 11.
        if (y / kRowsPerStrip == c.damaged_strip) continue;
        EXPECT_EQ(0, std::memcmp(image.Pixel(0, y), expected.Pixel(0, y), static_cast<size_t>(page.width) * 4))
            << "row " << y;
      }
    } else if (image.ok) {
      // A changed directory may describe a different picture, so the samples are no guide.
      // Refusing the file is accepted; if it loads, size and pixels must equal libtiff's reading.
      int width = 0, height = 0;
      const std::vector<uint8_t> reference = LibtiffRgba(path, &width, &height);
      ASSERT_FALSE(reference.empty()) << "loaded a file libtiff cannot read";
      ASSERT_EQ(image.width, width);
      ASSERT_EQ(image.height, height);
      EXPECT_TRUE(image.rgba == reference) << "differs from libtiff's own reading";
    }
  }
}

TEST_F(TiffDecoderTest, DamagedStripLosesOnlyItsOwnRows) {
  // Strips of 4 rows, LZW: garbage in the second strip leaves the others intact.
  TiffPage page = MakePage(PHOTOMETRIC_RGB, 8, 3);
  page.compression = COMPRESSION_LZW;
  page.rows_per_strip = 4;
  const std::string path = dir_.File("bad-strip.tif");
  ASSERT_TRUE(WriteTiff(path, {page}));
  std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  const uint64_t offset = TIFFGetStrileOffset(tiff, 1), length = TIFFGetStrileByteCount(tiff, 1);
  TIFFClose(tiff);
  // Overwrites exactly the stored length of strip 1, leaving neighbouring strips and the directory
  // as they were.
  for (uint64_t i = 0; i < length; ++i) bytes[offset + i] = 0xFF;
  test::WriteFileBytes(path, bytes);

  const test::LoadedImage image = LoadQuietly(path);
  ASSERT_TRUE(image.ok);
  const Picture expected = ExpectedPicture(page);
  // Strip 1 holds rows 4 to 7, so these rows touch it from both sides, 3 and 8, and reach the
  // first and last rows of the page.
  for (int y : {0, 3, 8, 15, 22}) {
    for (int x = 0; x < page.width; ++x) {
      ASSERT_EQ(0, std::memcmp(image.Pixel(x, y), expected.Pixel(x, y), 4)) << x << "," << y;
    }
  }
}

TEST_F(TiffDecoderTest, SizesBeyondTheLimitsAreRefused) {
  struct Case {
    const char* name;
    int width, height, tile;
  };
  for (const Case& c : {Case{"32768 wide", 32768, 1, 0}, Case{"32768 high", 1, 32768, 0},
                        Case{"a tile far larger than the picture", 16, 16, 4096}}) {
    SCOPED_TRACE(c.name);
    TiffPage page = MakePage(PHOTOMETRIC_MINISBLACK, 8, 1);
    page.width = c.width;
    page.height = c.height;
    page.tile = c.tile;
    // Keeps the files small: the flat samples shrink well, even in the tile of 4096 x 4096, which
    // PackRows fills with zeros beyond the 16 x 16 page.
    page.compression = COMPRESSION_ADOBE_DEFLATE;
    page.samples.assign(static_cast<size_t>(c.width) * c.height, 7);
    const std::string path = dir_.File("large.tif");
    ASSERT_TRUE(WriteTiff(path, {page}));
    // The refusal is expected at detection already, where 0 means that no format was recognised.
    EXPECT_EQ(DetectImageFormat(path.c_str()), 0u);
    // Ends the load that detection began, before the next case writes over the same file.
    FinishImageLoad();
  }
}

TEST_F(TiffDecoderTest, FilesAreRecognisedByContentNotByName) {
  for (const bool big_endian : {false, true}) {
    for (const char* name : {"scan.jpg", "scan.png", "no extension"}) {
      SCOPED_TRACE(std::string(name) + (big_endian ? " MM" : " II"));
      const std::string path = dir_.File(name);
      // The content is a TIFF under each name, so a choice made by the extension would go wrong
      // for the first two names, and the third offers none.
      ASSERT_TRUE(WriteTiff(path, {MakePage(PHOTOMETRIC_RGB, 8, 3)}, big_endian));
      const test::LoadedImage image = LoadQuietly(path);
      ASSERT_TRUE(image.ok);
      EXPECT_EQ(image.format, kFormatTiff);
    }
  }
}

// The fuzz seeds (small files of the layouts above) all load.
TEST(TiffSeedsTest, EveryFuzzSeedLoads) { test::ExpectSeedsLoadAs("tiff", kFormatTiff); }

// Writes the fuzz seeds into the source tree; run by hand with --gtest_also_run_disabled_tests.
TEST_F(TiffDecoderTest, DISABLED_WriteFuzzSeeds) {
  const std::filesystem::path folder = test::FixtureFolder() / "seeds" / "tiff";
  std::filesystem::create_directories(folder);
  // Works on a copy and keeps the first 16 * 12 pixels of the page's samples. Rows wrap at the new
  // width, so this is not a crop of the larger picture, which does not matter for a seed.
  auto small = [](TiffPage page) {
    page.width = 16;
    page.height = 12;
    page.samples.resize(static_cast<size_t>(16 * 12 * page.channels));
    return page;
  };
  TiffPage rgb = small(MakePage(PHOTOMETRIC_RGB, 8, 3));
  rgb.compression = COMPRESSION_LZW;
  rgb.rows_per_strip = 4;
  TiffPage rgba = small(MakePage(PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_ASSOCALPHA));
  // The tile is higher than the 12 rows, so its last 4 rows are padding.
  rgba.tile = 16;
  TiffPage grey = small(MakePage(PHOTOMETRIC_MINISBLACK, 16, 1));
  grey.orientation = 6;
  grey.compression = COMPRESSION_ADOBE_DEFLATE;
  TiffPage palette = small(MakePage(PHOTOMETRIC_PALETTE, 8, 1));
  palette.compression = COMPRESSION_PACKBITS;
  TiffPage bilevel = small(MakePage(PHOTOMETRIC_MINISWHITE, 1, 1));
  TiffPage planes = small(MakePage(PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_UNASSALPHA));
  planes.planar = PLANARCONFIG_SEPARATE;
  // Four rows of tiles: the shrink's load streams it a row of tiles at a time.
  TiffPage tall = MakePage(PHOTOMETRIC_RGB, 8, 3);
  tall.width = 16;
  tall.height = 64;
  // The made page has 37 * 23 = 851 pixels and this one needs 1024, so the resize adds zeros for
  // the last 173, leaving the bottom rows black.
  tall.samples.resize(static_cast<size_t>(16 * 64 * tall.channels));
  tall.tile = 16;
  tall.orientation = 3;
  tall.compression = COMPRESSION_ADOBE_DEFLATE;
  EXPECT_TRUE(WriteTiff((folder / "rgb8_lzw.tif").string(), {rgb}));
  EXPECT_TRUE(WriteTiff((folder / "rgba8_tiled_premultiplied.tif").string(), {rgba}, true));
  EXPECT_TRUE(WriteTiff((folder / "grey16_turned.tif").string(), {grey}));
  // Palette first, RGB second: the file has a further page of another kind behind the one that is
  // loaded.
  EXPECT_TRUE(WriteTiff((folder / "palette8_two_pages.tif").string(), {palette, rgb}));
  EXPECT_TRUE(WriteTiff((folder / "bilevel.tif").string(), {bilevel}, true));
  EXPECT_TRUE(WriteTiff((folder / "rgba16_planes.tif").string(), {planes}));
  EXPECT_TRUE(WriteTiff((folder / "rgb8_tiled_rows_turned.tif").string(), {tall}));
}

}  // namespace
}  // namespace pixolind
