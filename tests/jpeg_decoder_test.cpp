// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG decoder: each colour space against libjpeg's own decode of the same bytes, the CMYK
// rule, EXIF orientation (both byte orders, damaged tags), damaged and refused files.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "support/jpeg_error_jump.h"
#include "support/jpeg_fixtures.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

// After <cstdio>: the library header uses FILE and size_t without declaring them.
#include <jpeglib.h>

namespace pixolind {
namespace {

using test::TempDir;

using test::JpegOptions;
using test::MakeJpeg;

// libjpeg's own decode of the bytes, with default settings, in the colour space asked for.
struct Decoded {
  // Samples are interleaved, `components` bytes per pixel. At() does no bounds check, and its
  // pointer is good only while `samples` is left unchanged.
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> samples;
  const uint8_t* At(int x, int y) const { return &samples[(static_cast<size_t>(y) * width + x) * components]; }
};

// Returns false when libjpeg reports an error. The buffer in `*pixels` comes from calloc and
// belongs to the caller, who must free it after a failure too.
bool DecompressJpeg(const uint8_t* data, size_t size, J_COLOR_SPACE space, uint8_t** pixels, int* width, int* height,
                    int* components) {
  jpeg_decompress_struct cinfo;
  test::JpegErrorJump error;
  cinfo.err = test::UseJpegErrorJump(&error);
  // libjpeg reports fatal errors through a callback that must not return. The jump lands here, so
  // the target has to be set before the first library call.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  // Reading the header picks a default output space and starting the decompressor fixes it, so the
  // override has to sit between the two calls.
  cinfo.out_color_space = space;
  jpeg_start_decompress(&cinfo);
  *width = static_cast<int>(cinfo.output_width);
  *height = static_cast<int>(cinfo.output_height);
  *components = cinfo.output_components;
  // The buffer is stored straight through the caller's pointer, so it is not lost if a later row
  // makes libjpeg jump out.
  const size_t row_bytes = static_cast<size_t>(*width) * *components;
  *pixels = static_cast<uint8_t*>(std::calloc(row_bytes * *height, 1));
  // libjpeg advances output_scanline itself; it serves as both the loop counter and the index of
  // the row to fill.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = *pixels + row_bytes * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

Decoded Reference(const std::vector<uint8_t>& bytes, J_COLOR_SPACE space) {
  Decoded d;
  uint8_t* pixels = nullptr;
  // On failure `samples` stays empty, though the size may already be filled in if the error came
  // after decompression started.
  if (DecompressJpeg(bytes.data(), bytes.size(), space, &pixels, &d.width, &d.height, &d.components)) {
    d.samples.assign(pixels, pixels + static_cast<size_t>(d.width) * d.height * d.components);
  }
  // Reached on success and failure alike; freeing a null pointer does nothing.
  std::free(pixels);
  return d;
}

// Smooth samples with some detail, `components` per pixel.
std::vector<uint8_t> Samples(int width, int height, int components) {
  // Each component has its own slope and offset, so swapped channels or axes show up. At x = 10, y
  // = 2, component 1 is 10 * 4 + 2 * 4 + 60 = 108. Values wrap at 256, which adds sharp edges.
  std::vector<uint8_t> s;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c)
        s.push_back(static_cast<uint8_t>((x * (3 + c) + y * (5 - c) + c * 60) & 255));
    }
  }
  return s;
}

class JpegDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }

  // Each call takes a new number, so one test can write several pictures without overwriting the
  // earlier ones.
  std::string Write(const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.File("picture" + std::to_string(++files_) + ".jpg");
    test::WriteFileBytes(path, bytes);
    return path;
  }
  TempDir dir_;
  int files_ = 0;
};

test::LoadedImage Load(const std::string& path) { return test::LoadImagePath(path); }

// Every pixel of the image against an expected RGB triple; alpha must be 255.
template <typename Expected>
void ExpectEveryPixel(const test::LoadedImage& image, int width, int height, Expected expected) {
  // A failed ASSERT leaves only this function and not the calling test, so callers that go on to
  // use the image check it again.
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  int mismatches = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t rgb[3];
      expected(x, y, rgb);
      const uint8_t* p = image.Pixel(x, y);
      // The counter rises only for a wrong pixel, because it stands last in the condition. The
      // first five are described one by one; the rest only add to the total checked at the end.
      if ((p[0] != rgb[0] || p[1] != rgb[1] || p[2] != rgb[2] || p[3] != 255) && ++mismatches <= 5) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << int{p[0]} << "," << int{p[1]} << "," << int{p[2]} << ","
                      << int{p[3]} << " expected " << int{rgb[0]} << "," << int{rgb[1]} << "," << int{rgb[2]};
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// One way of storing a picture. The first fields shape the file that MakeJpeg writes; `file_depth`
// is what the loader must report, 24 for one or three components and 32 for four.
struct SpaceCase {
  const char* name;
  J_COLOR_SPACE in_space;
  int components;
  bool set_space;
  J_COLOR_SPACE file_space;
  bool progressive;
  int file_depth;
};

class JpegSpaceTest : public JpegDecoderTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(JpegSpaceTest, MatchesLibjpegsOwnDecode) {
  const SpaceCase& c = GetParam();
  const int width = 37, height = 21;  // partial blocks on both sides
  JpegOptions o;
  o.in_space = c.in_space;
  o.components = c.components;
  o.set_space = c.set_space;
  o.file_space = c.file_space;
  o.progressive = c.progressive;
  // The samples are laid out in the input space, so their component count must match the one set
  // in the options.
  const std::vector<uint8_t> bytes = MakeJpeg(o, width, height, Samples(width, height, c.components));
  ASSERT_FALSE(bytes.empty());
  const bool cmyk = c.components == 4;
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so four-component files are fetched
  // as CMYK and the last step is done in the comparison below.
  const Decoded reference = Reference(bytes, cmyk ? JCS_CMYK : JCS_RGB);
  ASSERT_EQ(reference.width, width);

  const test::LoadedImage image = Load(Write(bytes));
  // Four-component pictures are stored inverted (Adobe): C x K / 255 is the red level.
  ExpectEveryPixel(image, width, height, [&](int x, int y, uint8_t rgb[3]) {
    const uint8_t* s = reference.At(x, y);
    // The division truncates, and the loader must match it exactly: a stored C of 200 with K of
    // 128 gives 25600 / 255 = 100.
    for (int i = 0; i < 3; ++i) rgb[i] = cmyk ? static_cast<uint8_t>(s[i] * s[3] / 255) : s[i];
  });
  // ExpectEveryPixel may have returned early on a failed load, and the pixel read below needs a
  // real image.
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.file_depth, c.file_depth);
  EXPECT_EQ(image.format, kFormatJpeg);
  // Grey must arrive as three equal channels.
  if (c.in_space == JCS_GRAYSCALE) {
    const uint8_t* p = image.Pixel(5, 7);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
  }
}

INSTANTIATE_TEST_SUITE_P(ColourSpaces, JpegSpaceTest,
                         ::testing::Values(SpaceCase{"ycbcr", JCS_RGB, 3, false, JCS_YCbCr, false, 24},
                                           SpaceCase{"ycbcr_progressive", JCS_RGB, 3, false, JCS_YCbCr, true, 24},
                                           SpaceCase{"greyscale", JCS_GRAYSCALE, 1, false, JCS_GRAYSCALE, false, 24},
                                           SpaceCase{"greyscale_progressive", JCS_GRAYSCALE, 1, false, JCS_GRAYSCALE,
                                                     true, 24},
                                           SpaceCase{"rgb", JCS_RGB, 3, true, JCS_RGB, false, 24},
                                           SpaceCase{"cmyk_adobe", JCS_CMYK, 4, false, JCS_CMYK, false, 32},
                                           SpaceCase{"ycck", JCS_CMYK, 4, true, JCS_YCCK, false, 32},
                                           SpaceCase{"ycck_progressive", JCS_CMYK, 4, true, JCS_YCCK, true, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// Progressive mode only changes the order in which the same coefficients are stored, so with equal
// samples and settings the two loads must agree to the byte.
TEST_F(JpegDecoderTest, ProgressiveLoadsLikeBaseline) {
  const int width = 40, height = 24;
  const std::vector<uint8_t> samples = Samples(width, height, 3);
  JpegOptions baseline;
  JpegOptions progressive;
  progressive.progressive = true;
  const test::LoadedImage a = Load(Write(MakeJpeg(baseline, width, height, samples)));
  const test::LoadedImage b = Load(Write(MakeJpeg(progressive, width, height, samples)));
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  // Without a size check, two empty buffers would count as equal.
  ASSERT_EQ(a.rgba.size(), static_cast<size_t>(width) * height * 4);
  EXPECT_TRUE(a.rgba == b.rgba);
}

TEST_F(JpegDecoderTest, CmykFollowsTheInvertedConvention) {
  // Solid colours: K = 255 shows the stored C, M, Y as R, G, B; K = 0 is black.
  struct Case {
    uint8_t cmyk[4];
    uint8_t rgb[3];
  };
  // With the rule C * K / 255, K = 255 gives 200 * 255 / 255 = 200 and K = 0 gives 0 whatever the
  // inks are.
  const Case cases[] = {{{200, 100, 40, 255}, {200, 100, 40}}, {{200, 100, 40, 0}, {0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.cmyk[3]});
    std::vector<uint8_t> samples;
    for (int i = 0; i < 16 * 16; ++i) samples.insert(samples.end(), c.cmyk, c.cmyk + 4);
    JpegOptions o;
    o.in_space = JCS_CMYK;
    o.components = 4;
    const test::LoadedImage image = Load(Write(MakeJpeg(o, 16, 16, samples)));
    ASSERT_TRUE(image.ok);
    const uint8_t* p = image.Pixel(8, 8);
    // JPEG is lossy even on a solid colour, so a difference of 2 is allowed.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], c.rgb[i], 2) << i;
  }
}

// --- EXIF orientation ---------------------------------------------------------------------

// An APP1 "Exif" payload whose first IFD holds the given entries (tag, type, count, value).
struct IfdEntry {
  // Takes 12 bytes in the file: two 16-bit fields, the 32-bit count and a 4-byte value field.
  uint16_t tag, type;
  uint32_t count, value;
};

// `ifd_offset` counts from the byte-order mark, which is payload byte 6, so 8 means directly after
// the TIFF header. The directory is written there whatever the offset says; another value only
// makes the pointer wrong.
std::vector<uint8_t> ExifPayload(bool big_endian, const std::vector<IfdEntry>& entries, uint32_t ifd_offset = 8) {
  std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
  // Tag 0x0112 becomes 01 12 in big-endian order and 12 01 in little-endian order.
  auto put16 = [&](uint32_t v) {
    if (big_endian) {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    } else {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  };
  // Both the order of the halves and the order of the bytes within them follow the chosen byte
  // order.
  auto put32 = [&](uint32_t v) {
    if (big_endian) {
      put16(v >> 16);
      put16(v & 0xFFFF);
    } else {
      put16(v & 0xFFFF);
      put16(v >> 16);
    }
  };
  out.push_back(big_endian ? 'M' : 'I');
  out.push_back(big_endian ? 'M' : 'I');
  // The TIFF magic number, written in the byte order just announced.
  put16(42);
  put32(ifd_offset);
  put16(static_cast<uint32_t>(entries.size()));
  for (const IfdEntry& e : entries) {
    put16(e.tag);
    put16(e.type);
    put32(e.count);
    // The position matters in big-endian files. Orientation 6 must read 00 06 00 00; written as a
    // 32-bit number it would be 00 00 00 06, and a reader of the first two bytes would see 0.
    if (e.type == 3) {  // a SHORT sits in the first two bytes of the value field
      put16(e.value);
      put16(0);
    } else {
      put32(e.value);
    }
  }
  put32(0);  // no next IFD
  return out;
}

// 64 x 32 in four solid quadrants: red, green (top); blue, white (bottom).
constexpr int kQuadWidth = 64, kQuadHeight = 32;
// The values index kColours and also follow the quadrant numbers of QuadrantSamples, so the three
// must keep the same order.
enum Colour { kRed, kGreen, kBlue, kWhite };
const uint8_t kColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

std::vector<uint8_t> QuadrantSamples() {
  std::vector<uint8_t> s;
  for (int y = 0; y < kQuadHeight; ++y) {
    for (int x = 0; x < kQuadWidth; ++x) {
      // The lower half adds 2 and the right half adds 1: x = 40, y = 20 gives 2 + 1 = 3, white.
      // The borders at 32 and 16 are multiples of 16, so no 8 by 8 block mixes two colours, even
      // with chroma halved both ways.
      const int quadrant = (y >= kQuadHeight / 2) * 2 + (x >= kQuadWidth / 2);
      s.insert(s.end(), kColours[quadrant], kColours[quadrant] + 3);
    }
  }
  return s;
}

void ExpectCorners(const test::LoadedImage& image, const Colour corners[4]) {
  const int w = image.width, h = image.height;
  // Taken from the loaded size rather than the stored one, so the same check works for pictures
  // turned on their side.
  const int points[4][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
  const char* names[4] = {"top left", "top right", "bottom left", "bottom right"};
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = image.Pixel(points[i][0], points[i][1]);
    // The tolerance of 12 absorbs the loss of JPEG compression; the four colours differ by 255 in
    // at least one channel, so none can pass for another.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], kColours[corners[i]][c], 12) << names[i] << " channel " << c;
  }
}

struct OrientationCase {
  int orientation;
  Colour corners[4];  // as displayed: top left, top right, bottom left, bottom right
};

// What each EXIF orientation means for the stored picture's corners when it is shown upright.
const OrientationCase kOrientations[] = {
    {1, {kRed, kGreen, kBlue, kWhite}}, {2, {kGreen, kRed, kWhite, kBlue}},  // mirrored
    {3, {kWhite, kBlue, kGreen, kRed}},                                      // turned 180
    {4, {kBlue, kWhite, kRed, kGreen}},                                      // flipped
    {5, {kRed, kBlue, kGreen, kWhite}},                                      // transposed
    {6, {kBlue, kRed, kWhite, kGreen}},                                      // stored turned 90 anticlockwise
    {7, {kWhite, kGreen, kBlue, kRed}},                                      // transversed
    {8, {kGreen, kWhite, kRed, kBlue}},                                      // stored turned 90 clockwise
};

TEST_F(JpegDecoderTest, ExifOrientationDeliversThePictureUpright) {
  // Runs all eight orientations in both byte orders, for RGB and for CMYK pictures, since turning
  // has to work for either number of components.
  for (const bool big_endian : {false, true}) {
    for (const bool cmyk : {false, true}) {
      for (const OrientationCase& c : kOrientations) {
        SCOPED_TRACE(::testing::Message()
                     << "orientation " << c.orientation << (big_endian ? " MM" : " II") << (cmyk ? " CMYK" : ""));
        // The tag among others, as cameras write it.
        const std::vector<uint8_t> exif = ExifPayload(
            big_endian, {{0x010F, 2, 4, 0}, {0x0112, 3, 1, static_cast<uint32_t>(c.orientation)}, {0x011A, 5, 1, 0}});
        JpegOptions o;
        // The options hold a bare pointer, so the payload must outlive the call to MakeJpeg.
        o.app1 = exif.data();
        o.app1_length = exif.size();
        std::vector<uint8_t> samples = QuadrantSamples();
        if (cmyk) {
          std::vector<uint8_t> four;
          // With K at 255 the stored C, M and Y show as R, G and B, so the same expected corners
          // serve for CMYK.
          for (size_t i = 0; i < samples.size(); i += 3)
            four.insert(four.end(), {samples[i], samples[i + 1], samples[i + 2], 255});
          samples = four;
          o.in_space = JCS_CMYK;
          o.components = 4;
        }
        const test::LoadedImage image = Load(Write(MakeJpeg(o, kQuadWidth, kQuadHeight, samples)));
        ASSERT_TRUE(image.ok);
        // Orientations 5 to 8 swap the sides. Number 6, for instance, must load as 32 by 64, with
        // the blue of the stored bottom left at the top left.
        const bool turned = c.orientation >= 5;
        EXPECT_EQ(image.width, turned ? kQuadHeight : kQuadWidth);
        EXPECT_EQ(image.height, turned ? kQuadWidth : kQuadHeight);
        ExpectCorners(image, c.corners);
      }
    }
  }
}

TEST_F(JpegDecoderTest, MissingOrDamagedOrientationMeansUpright) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  std::vector<uint8_t> cut = ExifPayload(false, {{0x0112, 3, 1, 6}});
  // The payload ends with the 4-byte value and the 4-byte link to the next IFD. Dropping both
  // leaves 24 of 32 bytes, with tag, type and count intact.
  cut.resize(cut.size() - 8);  // the entry's value lies past the end
  std::vector<uint8_t> no_padding = ExifPayload(false, {{0x0112, 3, 1, 6}});
  // Removes the two zero bytes after "Exif", so the TIFF header starts two bytes too early.
  no_padding.erase(no_padding.begin() + 4, no_padding.begin() + 6);
  std::vector<uint8_t> bad_order = ExifPayload(false, {{0x0112, 3, 1, 6}});
  // Bytes 6 and 7 hold the byte-order mark.
  bad_order[6] = bad_order[7] = 'X';
  std::vector<uint8_t> many = ExifPayload(false, std::vector<IfdEntry>(3, {0x0001, 3, 1, 0}));
  // The entry count follows the 6-byte prefix and the 8-byte TIFF header. Its low byte goes from 3
  // to 255, while just three entries are there.
  many[6 + 8] = 0xFF;  // claims 255 entries
  const Case cases[] = {
      {"value 0", ExifPayload(false, {{0x0112, 3, 1, 0}})},
      {"value 9", ExifPayload(true, {{0x0112, 3, 1, 9}})},
      {"value 65535", ExifPayload(true, {{0x0112, 3, 1, 65535}})},
      {"ASCII type", ExifPayload(false, {{0x0112, 2, 1, 6}})},
      {"count 0", ExifPayload(false, {{0x0112, 3, 0, 6}})},
      {"IFD offset past the end", ExifPayload(false, {{0x0112, 3, 1, 6}}, 0xFFFFFFF0)},
      {"entry count past the end", many},
      {"value past the end", cut},
      {"no padding after Exif", no_padding},
      {"unknown byte order", bad_order},
      {"no orientation tag", ExifPayload(false, {{0x010F, 2, 4, 0}})},
      {"header only", {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegOptions o;
    o.app1 = c.payload.data();
    o.app1_length = c.payload.size();
    const test::LoadedImage image = Load(Write(MakeJpeg(o, kQuadWidth, kQuadHeight, QuadrantSamples())));
    ASSERT_TRUE(image.ok);
    // The damaged payloads mostly carry the value 6. If one were believed, the picture would be
    // turned and its width would be 32 instead of 64.
    EXPECT_EQ(image.width, kQuadWidth);
    const Colour upright[4] = {kRed, kGreen, kBlue, kWhite};
    ExpectCorners(image, upright);
  }
}

// --- Damaged and refused files ------------------------------------------------------------

// The decoder reads the file a block of 64 KiB at a time: a file of several blocks, whole and
// cut inside its second block, decodes as libjpeg decodes the same bytes held in memory.
TEST_F(JpegDecoderTest, TruncatedScanShowsLibjpegsOwnFill) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{48, 48}, Size{640, 480}}) {
    for (const bool progressive : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size.width << (progressive ? " progressive" : " baseline"));
      JpegOptions o;
      o.progressive = progressive;
      std::vector<uint8_t> samples = Samples(size.width, size.height, 3);
      // Adds noise that JPEG compresses badly, so that the larger picture fills more than one read
      // block.
      for (size_t i = 0; i < samples.size(); ++i) samples[i] ^= static_cast<uint8_t>((i * 2654435761u) >> 26);
      const std::vector<uint8_t> whole = MakeJpeg(o, size.width, size.height, samples);
      // Every picture is cut at two thirds of its length, which drops the end of the scan data.
      std::vector<size_t> lengths = {whole.size() * 2 / 3};
      if (size.width > 48) {
        // Makes sure that the file reaches well into the second 64 KiB block; otherwise the cut
        // chosen below might lie past its end.
        ASSERT_GT(whole.size(), size_t{96} << 10);
        // Adds the whole file and a cut at 65536 + 1000 = 66536 bytes, shortly after the first
        // block boundary.
        lengths.insert(lengths.end(), {whole.size(), (size_t{64} << 10) + 1000});
      }
      for (const size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length));
        // For a source in memory libjpeg treats running out of data as a warning and supplies an
        // end marker, so a cut file still yields full-size rows. The loader must show the same
        // fill.
        const Decoded reference = Reference(bytes, JCS_RGB);
        ASSERT_EQ(reference.width, size.width);
        ::testing::internal::CaptureStderr();
        const test::LoadedImage image = Load(Write(bytes));
        // libjpeg's default handler prints warnings to stderr; the loader must stay silent even on
        // a cut file.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ExpectEveryPixel(image, size.width, size.height,
                         [&](int x, int y, uint8_t rgb[3]) { std::memcpy(rgb, reference.At(x, y), 3); });
      }
    }
  }
}

TEST_F(JpegDecoderTest, RefusesWhatIsNoUsableJpeg) {
  JpegOptions two;
  // An unknown colour space lets libjpeg store two components without conversion. The file is well
  // formed, so it is the component count that gets refused.
  two.in_space = JCS_UNKNOWN;
  two.components = 2;
  two.set_space = true;
  two.file_space = JCS_UNKNOWN;
  const std::vector<uint8_t> two_components = MakeJpeg(two, 8, 8, Samples(8, 8, 2));
  // An empty result would also be refused, but for the wrong reason.
  ASSERT_FALSE(two_components.empty());
  JpegOptions grey;
  grey.in_space = JCS_GRAYSCALE;
  grey.components = 1;
  // libjpeg itself accepts widths up to 65500, so the file can be written and the refusal has to
  // come from the loader.
  const std::vector<uint8_t> too_wide = MakeJpeg(grey, 32768, 1, std::vector<uint8_t>(32768, 128));
  ASSERT_FALSE(too_wide.empty());
  std::vector<uint8_t> header_only = MakeJpeg(grey, 8, 8, Samples(8, 8, 1));
  // A segment with one 8-bit quantisation table alone takes 69 bytes, so 40 bytes end before any
  // picture data.
  header_only.resize(40);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"two bytes", {0xFF, 0xD8}},
      {"start and end only", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"start then text", {0xFF, 0xD8, 'n', 'o', 't', ' ', 'a', ' ', 'J', 'P', 'E', 'G'}},
      {"cut inside the header", header_only},
      {"two components", two_components},
      {"32768 wide", too_wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Calls the loader directly instead of through Load, because the returned handle itself is
    // under test: 0 means refused.
    const intptr_t handle = LoadImageFile(kNewDynamicImage, Write(c.bytes).c_str(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(handle, 0);
    // Runs only when the check above has failed, so that a wrongly accepted picture does not stay
    // allocated.
    if (handle) ReleaseImage(handle);
  }
}

}  // namespace
}  // namespace pixolind
