// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG 2000 decoding through LoadImageFile, with codestreams and JP2 files written by OpenJPEG's
// compressor in the test: depths brought to 8 bits, signed samples, subsampled and sYCC
// components, alpha, the colour boxes, refused files, the size limits and kept fixtures.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "image/save_image.h"
#include "support/colour_fixtures.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using Bytes = std::vector<uint8_t>;
using Rgba = std::array<int, 4>;
using SampleAt = std::function<int32_t(int x, int y)>;  // component coordinates

// Builds JPEG 2000 files in memory from per-component sample functions, loads them and compares
// the pixels with colours worked out separately. A Codestream goes through Encode, which writes a
// bare codestream or a JP2 file; Jp2WithColourBox wraps a bare one in boxes of its own when a test
// needs a particular colour box. Because the coding is lossless, expected values come from the
// same sample functions that filled the file. A last group takes its expected pixels from the
// opj_decompress program, which must be installed. The pixel limit and the current load context
// outlive a call, so the tests that touch them also reset them.
struct Component {
  SampleAt sample;
  uint32_t prec = 8;
  bool sgnd = false;
  uint32_t dx = 1;
  uint32_t dy = 1;
};

// Width and height are measured on the reference grid, not in samples. A component with dx = dy =
// 2 in an 8 x 6 picture has only 4 x 3 samples.
struct Codestream {
  int width;
  int height;
  std::vector<Component> comps;
  OPJ_CODEC_FORMAT format = OPJ_CODEC_J2K;
  OPJ_COLOR_SPACE space = OPJ_CLRSPC_SRGB;
  uint32_t x0 = 0;  // the picture's offset on the reference grid
  uint32_t y0 = 0;
};

// Rounds up, as JPEG 2000 does for component sizes: 7 grid columns at a step of 2 give (7 + 1) / 2
// = 4 samples. b must not be 0, and a + b - 1 must fit in 32 bits.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Lossless (reversible 5/3, one layer) so that the decoded samples equal the written ones.
Bytes Encode(const Codestream& desc) {
  const auto count = static_cast<uint32_t>(desc.comps.size());
  std::vector<opj_image_cmptparm_t> params(count);
  // Becomes the shortest side of any component, which later bounds the number of resolutions.
  uint32_t smallest = 1u << 30;
  // Stays true only if there are at least three components and they all share one depth and
  // signedness with no subsampling, the condition for using the colour transform below.
  bool plain = count >= 3;
  for (uint32_t i = 0; i < count; ++i) {
    const Component& c = desc.comps[i];
    std::memset(&params[i], 0, sizeof params[i]);
    params[i].dx = c.dx;
    params[i].dy = c.dy;
    // Both ends of the component are rounded up separately and then subtracted, so an offset can
    // change its size. With x0 = 1, width 8 and dx = 2 the origin is ceil(1 / 2) = 1, the end is
    // ceil(9 / 2) = 5, and w is 4.
    params[i].x0 = CeilDiv(desc.x0, c.dx);
    params[i].y0 = CeilDiv(desc.y0, c.dy);
    params[i].w = CeilDiv(desc.x0 + static_cast<uint32_t>(desc.width), c.dx) - params[i].x0;
    params[i].h = CeilDiv(desc.y0 + static_cast<uint32_t>(desc.height), c.dy) - params[i].y0;
    params[i].prec = c.prec;
    params[i].sgnd = c.sgnd ? 1 : 0;
    smallest = std::min({smallest, params[i].w, params[i].h});
    plain = plain && c.dx == 1 && c.dy == 1 && c.prec == desc.comps[0].prec && c.sgnd == desc.comps[0].sgnd;
  }
  opj_image_t* image = opj_image_create(count, params.data(), desc.space);
  // An empty result stands for failure; DecodesTo8BitRgb checks for it before loading, so a broken
  // fixture is not mistaken for a decoder fault.
  if (!image) return {};
  image->x0 = desc.x0;
  image->y0 = desc.y0;
  image->x1 = desc.x0 + static_cast<uint32_t>(desc.width);
  image->y1 = desc.y0 + static_cast<uint32_t>(desc.height);
  for (uint32_t i = 0; i < count; ++i) {
    opj_image_comp_t& comp = image->comps[i];
    // The mark reaches the file only in JP2, whose boxes can say which channel is alpha. A bare
    // codestream has no place for it, which is why the CMYK tests can use a fourth component as
    // black ink.
    comp.alpha = i == 3 ? 1 : 0;
    for (uint32_t y = 0; y < comp.h; ++y) {
      for (uint32_t x = 0; x < comp.w; ++x) {
        // The sample function gets the component's own column and row, not picture coordinates,
        // and for a signed component it must return values that are already signed.
        comp.data[y * comp.w + x] = desc.comps[i].sample(static_cast<int>(x), static_cast<int>(y));
      }
    }
  }
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  // One quality layer with rate 0 sets no size target, so nothing is discarded. The cases with
  // tolerance 0 depend on this.
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;
  parameters.cp_disto_alloc = 1;
  // Each further resolution halves the picture, so levels are added only while the shortest side
  // can still be halved, up to 6. A side of 8 gives 4 resolutions, a side of 1 keeps 1, and the
  // 160 x 120 case reaches the cap of 6.
  parameters.numresolution = 1;
  while (parameters.numresolution < 6 && (1u << parameters.numresolution) <= smallest) ++parameters.numresolution;
  // The transform mixes the first three components sample by sample, so they must match in size
  // and depth. Subsampled or mixed-depth pictures are written without it.
  parameters.tcp_mct = plain ? 1 : 0;

  const Bytes bytes = test::EncodeWithOpenJpeg(image, &parameters, desc.format);
  opj_image_destroy(image);
  return bytes;
}

using Loaded = test::LoadedImage;

Loaded LoadBytes(const Bytes& bytes, const std::string& name = "picture.jp2") {
  return test::LoadImageBytes(bytes, name);
}

// A ramp that wraps at `range`, which should be 2 to the power of the component's precision so
// that the samples fit. Pattern(7, 1, 0, 256) gives 7 * 3 + 2 = 23 at (3, 2). Different steps for
// each component and axis make swapped channels, rows or columns show up as mismatches.
SampleAt Pattern(int mul_x, int mul_y, int add, int range) {
  return [=](int x, int y) { return (x * mul_x + y * mul_y + add) % range; };
}
SampleAt Constant(int32_t value) {
  return [=](int, int) { return value; };
}

// Full-range ITU-R BT.601 YCbCr to RGB, rounded and clipped.
Rgba YccToRgb(int y, int cb, int cr) {
  // Clipping matters because many YCbCr triples lie outside RGB: Y 29 with Cr 107 gives a red of
  // 29 - 29.4, which has to become 0.
  const auto byte = [](double v) { return static_cast<int>(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); };
  return Rgba{byte(y + 1.402 * (cr - 128)), byte(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128)),
              byte(y + 1.772 * (cb - 128)), 255};
}

// `expected` takes picture coordinates, so a case with subsampled components does its own mapping
// to component samples. `tolerance` is the largest difference allowed in any one byte.
struct DecodeCase {
  const char* name;
  Codestream desc;
  int32_t file_depth;
  std::function<Rgba(int x, int y)> expected;
  int tolerance = 0;
};

// GoogleTest uses this to print the parameter; without it a failure would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const DecodeCase& c) { return out << c.name; }

// The lambdas that use local patterns capture them by value, because the cases are run long after
// this function has returned. A reference capture would dangle.
std::vector<DecodeCase> DecodeCases() {
  const SampleAt r8 = Pattern(7, 1, 0, 256), g8 = Pattern(1, 5, 30, 256), b8 = Pattern(3, 3, 99, 256);
  const auto rgb8 = [=](int x, int y) { return Rgba{r8(x, y), g8(x, y), b8(x, y), 255}; };
  std::vector<DecodeCase> cases;
  // Several code-blocks and resolutions; the samples come back exactly.
  cases.push_back({"Rgb8Codestream", {160, 120, {{r8}, {g8}, {b8}}}, 24, rgb8});
  cases.push_back({"Rgb8Jp2", {33, 17, {{r8}, {g8}, {b8}}, OPJ_CODEC_JP2}, 24, rgb8});
  const SampleAt a8 = Pattern(11, 13, 5, 256);
  const auto rgba8 = [=](int x, int y) { return Rgba{r8(x, y), g8(x, y), b8(x, y), a8(x, y)}; };
  // A fourth component makes the reported file depth 32 instead of 24, in JP2 and in a bare
  // codestream alike, and its samples arrive as alpha.
  cases.push_back({"Rgba8Jp2", {21, 9, {{r8}, {g8}, {b8}, {a8}}, OPJ_CODEC_JP2}, 32, rgba8});
  cases.push_back({"Rgba8Codestream", {21, 9, {{r8}, {g8}, {b8}, {a8}}}, 32, rgba8});

  // 9 to 16 bits: the top 8 bits of each sample.
  const SampleAt r12 = Pattern(97, 13, 0, 4096), g12 = Pattern(5, 211, 7, 4096), b12 = Pattern(401, 3, 2000, 4096);
  // Deeper samples are cut, not rounded: 4095 >> 4 is 255, and 31 >> 4 is 1 although 31 / 16 is
  // nearly 2.
  cases.push_back({"Rgb12", {40, 30, {{r12, 12}, {g12, 12}, {b12, 12}}}, 24, [=](int x, int y) {
                     return Rgba{r12(x, y) >> 4, g12(x, y) >> 4, b12(x, y) >> 4, 255};
                   }});
  const SampleAt r16 = Pattern(1601, 7, 0, 65536), g16 = Pattern(3, 2999, 9, 65536),
                 b16 = Pattern(811, 811, 40000, 65536);
  cases.push_back({"Rgb16Jp2", {40, 30, {{r16, 16}, {g16, 16}, {b16, 16}}, OPJ_CODEC_JP2}, 24, [=](int x, int y) {
                     return Rgba{r16(x, y) >> 8, g16(x, y) >> 8, b16(x, y) >> 8, 255};
                   }});
  // Signed samples are offset by half their range first.
  const auto minus = [](SampleAt s, int half) -> SampleAt { return [=](int x, int y) { return s(x, y) - half; }; };
  // Subtracting 128 stores the pattern as -128 to 127. Adding the half range back must restore the
  // unsigned values, so the expectation is the same as for Rgb8.
  cases.push_back({"Signed8",
                   {20, 10, {{minus(r8, 128), 8, true}, {minus(g8, 128), 8, true}, {minus(b8, 128), 8, true}}},
                   24,
                   rgb8});
  // The offset has to come before the shift: -2048 becomes 0, and 2047 becomes 4095, then 255.
  cases.push_back({"Signed12",
                   {20, 10, {{minus(r12, 2048), 12, true}, {minus(g12, 2048), 12, true}, {minus(b12, 2048), 12, true}}},
                   24,
                   [=](int x, int y) {
                     return Rgba{r12(x, y) >> 4, g12(x, y) >> 4, b12(x, y) >> 4, 255};
                   }});
  // 1 to 7 bits are scaled up to the full range (1 bit: 0 or 255; 4 bits: x 17; 5 bits: x 255/31).
  const SampleAt r1 = Pattern(1, 1, 0, 2), g4 = Pattern(1, 3, 0, 16), b5 = Pattern(3, 1, 0, 32);
  // The 15 added before dividing by 31 rounds to nearest: a 5-bit 3 gives (765 + 15) / 31 = 25,
  // where plain division would give 24. Each component has its own depth here, so a single scale
  // for the whole picture would fail.
  cases.push_back({"LowPrecisions", {16, 8, {{r1, 1}, {g4, 4}, {b5, 5}}}, 24, [=](int x, int y) {
                     return Rgba{r1(x, y) * 255, g4(x, y) * 17, (b5(x, y) * 255 + 15) / 31, 255};
                   }});

  // Subsampled chroma (4:2:0, odd size) covers the whole picture: each chroma sample serves the
  // 2 x 2 pixels above it, the last column and row included. Three components laid out so are
  // YCbCr (full-range ITU-R BT.601, as sYCC), in a bare codestream and in a JP2 file alike.
  const SampleAt cb = Pattern(40, 9, 3, 256), cr = Pattern(17, 50, 100, 256);
  // The 7 x 5 picture has 4 x 3 chroma samples, and the last pixel (6, 4) uses chroma (3, 2). No
  // colour space is declared, so the layout alone has to lead to the YCbCr conversion.
  cases.push_back({"Subsampled420",
                   {7, 5, {{r8}, {cb, 8, false, 2, 2}, {cr, 8, false, 2, 2}}, OPJ_CODEC_J2K, OPJ_CLRSPC_UNSPECIFIED},
                   24,
                   [=](int x, int y) { return YccToRgb(r8(x, y), cb(x / 2, y / 2), cr(x / 2, y / 2)); },
                   1});
  cases.push_back({"Subsampled422",
                   {9, 4, {{r8}, {cb, 8, false, 2, 1}, {cr, 8, false, 2, 1}}, OPJ_CODEC_J2K, OPJ_CLRSPC_UNSPECIFIED},
                   24,
                   [=](int x, int y) { return YccToRgb(r8(x, y), cb(x / 2, y), cr(x / 2, y)); },
                   1});
  cases.push_back({"Subsampled422Jp2",
                   {9, 4, {{r8}, {cb, 8, false, 2, 1}, {cr, 8, false, 2, 1}}, OPJ_CODEC_JP2, OPJ_CLRSPC_UNSPECIFIED},
                   24,
                   [=](int x, int y) { return YccToRgb(r8(x, y), cb(x / 2, y), cr(x / 2, y)); },
                   1});
  // With the picture offset on the reference grid (x0 = 1, y0 = 3), a pixel takes the chroma
  // sample at or before its grid position: chroma column floor((1 + x) / 2) - 1, at least 0.
  cases.push_back(
      {"Subsampled420Offset",
       {8, 5, {{r8}, {cb, 8, false, 2, 2}, {cr, 8, false, 2, 2}}, OPJ_CODEC_J2K, OPJ_CLRSPC_UNSPECIFIED, 1, 3},
       24,
       [=](int x, int y) {
         // The chroma origin is ceil(1 / 2) = 1 across and ceil(3 / 2) = 2 down, hence the - 1 and
         // - 2. Column 0 works out as 0 - 1 and is held at 0, while column 7 gives 4 - 1 = 3, the
         // last of the four chroma columns. Row 4 gives 3 - 2 = 1, the last of two.
         const int cx = std::max((1 + x) / 2 - 1, 0), cy = std::max((3 + y) / 2 - 2, 0);
         return YccToRgb(r8(x, y), cb(cx, cy), cr(cx, cy));
       },
       1});
  // sYCC is converted to RGB: left a red, right a blue, with 4:2:0 chroma and an odd size.
  const auto side = [](int32_t left, int32_t right, int split) -> SampleAt {
    // `split` counts the component's own columns. Luma splits at 4 and halved chroma at 2, so both
    // change colour at picture column 4.
    return [=](int x, int) { return x < split ? left : right; };
  };
  // The left triple (76, 85, 255) is close to pure red: 76 + 1.402 * 127 is 254.05, while green
  // comes to about 0.1 and blue to about -0.2. That is why 254 and not 255 is expected.
  cases.push_back({"Sycc420Jp2",
                   {9,
                    5,
                    {{side(76, 29, 4)}, {side(85, 255, 2), 8, false, 2, 2}, {side(255, 107, 2), 8, false, 2, 2}},
                    OPJ_CODEC_JP2,
                    OPJ_CLRSPC_SYCC},
                   24,
                   [](int x, int) {
                     return x < 4 ? Rgba{254, 0, 0, 255} : Rgba{0, 0, 254, 255};
                   },
                   2});
  // Chroma of 128 is neutral, so red, green and blue all equal the luma sample exactly and no
  // tolerance is needed.
  cases.push_back({"SyccGreyJp2",
                   {6, 4, {{Pattern(40, 1, 0, 256)}, {Constant(128)}, {Constant(128)}}, OPJ_CODEC_JP2, OPJ_CLRSPC_SYCC},
                   24,
                   [](int x, int y) {
                     const int v = (x * 40 + y) % 256;
                     return Rgba{v, v, v, 255};
                   }});
  // Components larger than component 0 are read at the same index and clipped to the picture.
  cases.push_back({"LargerComponentsClipped", {8, 6, {{r8, 8, false, 2, 2}, {g8}, {b8}}}, 24, [=](int x, int y) {
                     // The picture takes its size from component 0, which has 4 x 3 samples, while
                     // the other two have 8 x 6. Pixel (3, 2) reads their sample (3, 2), not (6,
                     // 4).
                     return Rgba{r8(x, y), g8(x, y), b8(x, y), 255};
                   }});
  // Components deeper than 16 bits are not copied.
  const SampleAt deep = Pattern(1, 1, 0, 1 << 20);
  // The load still succeeds: the colour bytes stay 0 and alpha is 255, giving opaque black rather
  // than a refusal.
  cases.push_back({"Deep20BitSkipped", {4, 4, {{deep, 20}, {deep, 20}, {deep, 20}}}, 24, [](int, int) {
                     return Rgba{0, 0, 0, 255};
                   }});
  return cases;
}

class Jpeg2000DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Jpeg2000DecodeTest, DecodesTo8BitRgb) {
  const DecodeCase& c = GetParam();
  const Bytes file = Encode(c.desc);
  ASSERT_FALSE(file.empty()) << "OpenJPEG could not write the fixture";
  const Loaded loaded = LoadBytes(file);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.format, kFormatJpeg2000);
  EXPECT_EQ(loaded.file_depth, c.file_depth);
  // The picture is as wide as component 0, computed as Encode does it. For the offset case this is
  // 9 - 1 = 8, and for component 0 at a step of 2 it is 4.
  const int expected_width =
      static_cast<int>(CeilDiv(c.desc.x0 + c.desc.width, c.desc.comps[0].dx) - CeilDiv(c.desc.x0, c.desc.comps[0].dx));
  const int expected_height =
      static_cast<int>(CeilDiv(c.desc.y0 + c.desc.height, c.desc.comps[0].dy) - CeilDiv(c.desc.y0, c.desc.comps[0].dy));
  ASSERT_EQ(loaded.width, expected_width);
  ASSERT_EQ(loaded.height, expected_height);
  int mismatches = 0;
  for (int y = 0; y < loaded.height; ++y) {
    for (int x = 0; x < loaded.width; ++x) {
      const Rgba got = loaded.At(x, y);
      const Rgba want = c.expected(x, y);
      for (int i = 0; i < 4; ++i) {
        // The counter rises only for a byte beyond the tolerance, because && skips the right side
        // otherwise. The first five are printed and the rest are only counted, which keeps a
        // wholly wrong picture from flooding the log.
        if (std::abs(got[i] - want[i]) > c.tolerance && mismatches++ < 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") byte " << i << ": " << got[i] << ", expected " << want[i];
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// GoogleTest needs unique names made of letters, digits and underscores here, so DecodeCase::name
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, Jpeg2000DecodeTest, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Only red varies; green is 9 and blue is 200 throughout, which the detection test relies on for
// its expected pixel.
Bytes SmallRgb(OPJ_CODEC_FORMAT format = OPJ_CODEC_J2K, int width = 16, int height = 16) {
  return Encode({width, height, {{Pattern(7, 1, 0, 256)}, {Constant(9)}, {Constant(200)}}, format});
}

// Big-endian 32-bit field of the image-and-tile-size marker: Xsiz at offset 8, Ysiz at 12.
void PatchCodestreamU32(Bytes& file, size_t at, uint32_t value) {
  // The highest byte goes first: 40000 is written as 00 00 9C 40. The offsets hold for a bare
  // codestream only, since a JP2 file has boxes in front of it.
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

TEST(Jpeg2000DecoderTest, RefusesWhatIsNotAColourPicture) {
  struct Refused {
    const char* name;
    Bytes file;
  };
  const Bytes jp2 = SmallRgb(OPJ_CODEC_JP2);
  const Bytes j2k = SmallRgb();
  ASSERT_FALSE(jp2.empty());
  ASSERT_FALSE(j2k.empty());
  Bytes magic_only(jp2.begin() + 8, jp2.end());  // starts with 0D 0A 87 0A but has no boxes
  Bytes too_wide = j2k;
  // Only the declared size changes, and the coded data remains that of a 16 x 16 picture. The
  // image offset is 0, so Xsiz is the width itself.
  PatchCodestreamU32(too_wide, 8, 40000);
  Bytes too_tall = j2k;
  PatchCodestreamU32(too_tall, 12, 32768);
  const SampleAt grey = Pattern(3, 5, 0, 256);
  // The signature box is 12 bytes long, an 8-byte box header and 4 bytes of content, so the two
  // shortest cases end exactly at its end and one byte after it.
  const std::vector<Refused> cases = {
      {"Greyscale", Encode({8, 8, {{grey}}, OPJ_CODEC_J2K, OPJ_CLRSPC_GRAY})},
      {"GreyscaleJp2", Encode({8, 8, {{grey}}, OPJ_CODEC_JP2, OPJ_CLRSPC_GRAY})},
      {"GreyAlpha", Encode({8, 8, {{grey}, {grey}}, OPJ_CODEC_JP2, OPJ_CLRSPC_GRAY})},
      {"FiveComponents", Encode({8, 8, {{grey}, {grey}, {grey}, {grey}, {grey}}})},
      {"TwelveBytes", Bytes(jp2.begin(), jp2.begin() + 12)},
      {"SignatureOnly", Bytes(jp2.begin(), jp2.begin() + 13)},
      {"MagicWithoutBoxes", magic_only},
      {"TruncatedCodestream", Bytes(j2k.begin(), j2k.begin() + static_cast<std::ptrdiff_t>(j2k.size() / 2))},
      {"TruncatedJp2", Bytes(jp2.begin(), jp2.begin() + static_cast<std::ptrdiff_t>(jp2.size() * 2 / 3))},
      {"WiderThan32767", too_wide},
      {"TallerThan32767", too_tall},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty file would be refused too, so a failed Encode could otherwise pass as a correct
    // refusal.
    ASSERT_FALSE(c.file.empty());
    EXPECT_FALSE(LoadBytes(c.file).ok);
  }
}

// The pixel limit that the fuzz targets set is judged from the header, before decoding.
TEST(Jpeg2000DecoderTest, PixelLimitRefusesLargerPictures) {
  // 20 x 10 is 200 pixels, so the limits of 199 and 200 sit on either side of the boundary and
  // show that a picture exactly at the limit is accepted.
  const Bytes file = SmallRgb(OPJ_CODEC_J2K, 20, 10);
  SetImagePixelLimit(199);
  const bool over_limit = LoadBytes(file).ok;
  SetImagePixelLimit(200);
  const bool at_limit = LoadBytes(file).ok;
  // The limit applies to later loads as well, so it is put back to 0 before the results are
  // judged.
  SetImagePixelLimit(0);
  EXPECT_FALSE(over_limit);
  EXPECT_TRUE(at_limit);
}

TEST(Jpeg2000DecoderTest, DetectedByContentWhateverTheName) {
  for (const OPJ_CODEC_FORMAT format : {OPJ_CODEC_J2K, OPJ_CODEC_JP2}) {
    for (const char* name : {"picture.png", "picture.bmp", "picture.jpg"}) {
      SCOPED_TRACE(name);
      const Loaded loaded = LoadBytes(SmallRgb(format), name);
      ASSERT_TRUE(loaded.ok);
      EXPECT_EQ(loaded.format, kFormatJpeg2000);
      // Red at column 3 of row 0 is 7 * 3 = 21, beside the constant 9 and 200. Checking a pixel
      // shows that the picture was really decoded, not just recognised.
      EXPECT_EQ(loaded.At(3, 0), (Rgba{21, 9, 200, 255}));
    }
  }
}

// A picture written by the program's own encoder (bare codestream, lossless) loads back exactly.
TEST(Jpeg2000DecoderTest, OwnEncoderOutputLoadsBack) {
  // The encoder is called directly, with no load before it, so the test sets up the codecs itself.
  test::InitCodecsOnce();
  test::TempDir dir;
  const test::Picture picture = test::MakeTestPicture(45, 37);
  const int64_t pitch = Rgb24Pitch(picture.width);
  std::vector<uint8_t> rgb(static_cast<size_t>(pitch) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    // Rows are placed by pitch, which may exceed the 135 bytes that 45 pixels need, and only three
    // bytes of each pixel are copied because the encoder is given 24-bit data.
    for (int x = 0; x < picture.width; ++x) std::memcpy(&rgb[y * pitch + 3 * x], picture.Pixel(x, y), 3);
  }
  const std::string path = dir.File("own.jpg");
  ASSERT_NE(WriteImageWithEncoder(path.c_str(), rgb.data(), kFormatJpeg2000, picture.width, picture.height,
                                  static_cast<int32_t>(pitch), 24, 0, -1, 24),
            0);
  const Loaded loaded = LoadBytes(test::ReadFileBytes(path), "own.jpg");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.file_depth, 24);
  ASSERT_EQ(loaded.width, picture.width);
  ASSERT_EQ(loaded.height, picture.height);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.Pixel(x, y);
      ASSERT_EQ(loaded.At(x, y), (Rgba{p[0], p[1], p[2], 255})) << x << ", " << y;
    }
  }
}

// With the bottom-up flag the picture's first row lands in the buffer's last row.
TEST(Jpeg2000DecoderTest, BottomUpFlagFlipsRows) {
  test::InitCodecsOnce();
  test::TempDir dir;
  const std::string path = dir.File("rows.j2k");
  test::WriteFileBytes(path, Encode({1, 2, {{Pattern(0, 100, 1, 256)}, {Constant(2)}, {Constant(3)}}}));
  // Detection also opens the load: the context read next belongs to this file, and it has to stay
  // open until the decode call is done and FinishImageLoad ends it.
  ASSERT_EQ(DetectImageFormat(path.c_str()), kFormatJpeg2000);
  ImageLoadContext* context = CurrentImageLoadContext();
  EXPECT_EQ(context->row_depth, 24);
  // Two rows at a pitch of 4: three colour bytes and one byte of padding each. The buffer starts
  // as zeros, so the comparison also shows that the padding is left alone.
  uint8_t buffer[8] = {};
  EXPECT_EQ(context->decoder->decode(context, buffer, 4, kDecodeBottomUp), 1);
  FinishImageLoad();
  // The pattern gives red 1 in the first row and 101 in the second, so a flipped buffer begins
  // with 101.
  const uint8_t expected[8] = {101, 2, 3, 0, 1, 2, 3, 0};
  EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof expected));
}

// --- JP2 colour boxes ---------------------------------------------------------------------

void PutBe32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length field counts its own 4 bytes and the 4 of the type, so the 4-byte signature content
// makes a box of length 12. `type` must have at least four characters, as exactly four are copied.
Bytes MakeBox(const char* type, const Bytes& content) {
  Bytes box;
  PutBe32(box, static_cast<uint32_t>(8 + content.size()));
  box.insert(box.end(), type, type + 4);
  box.insert(box.end(), content.begin(), content.end());
  return box;
}

// A JP2 file written box by box around OpenJPEG's bare codestream of `desc`: signature, file type, header with the
// image header and the given colour box, and the codestream.
Bytes Jp2WithColourBox(const Codestream& desc, const Bytes& colour) {
  // The description must keep the default J2K format, as those passed in this file do; with JP2 a
  // complete boxed file would end up inside the codestream box.
  const Bytes codestream = Encode(desc);
  if (codestream.empty()) return {};
  Bytes image_header;
  // The image header box stores the height before the width.
  PutBe32(image_header, static_cast<uint32_t>(desc.height));
  PutBe32(image_header, static_cast<uint32_t>(desc.width));
  // The byte holds the precision minus one, with the top bit set for signed samples: 7 for 8 bits,
  // 15 for 16 bits. It is taken from component 0, so all components must share its depth and sign.
  const auto depth = static_cast<uint8_t>((desc.comps[0].prec - 1) | (desc.comps[0].sgnd ? 0x80 : 0));
  // In order: the component count in two bytes, the depth, compression type 7 (JPEG 2000), and two
  // flags left at 0.
  image_header.insert(image_header.end(), {0, static_cast<uint8_t>(desc.comps.size()), depth, 7, 0, 0});
  Bytes header = MakeBox("ihdr", image_header);
  const Bytes colour_box = MakeBox("colr", colour);
  header.insert(header.end(), colour_box.begin(), colour_box.end());
  // The order is fixed by the format: the signature comes first, the file type follows at once,
  // and the header must precede the codestream it describes.
  Bytes file = MakeBox("jP  ", {0x0D, 0x0A, 0x87, 0x0A});
  for (const Bytes& box : {MakeBox("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}),
                           MakeBox("jp2h", header), MakeBox("jp2c", codestream)}) {
    file.insert(file.end(), box.begin(), box.end());
  }
  return file;
}

// Method 1 (an enumerated space), with the CIELab fields after it if any.
Bytes Enumerated(uint32_t space, const std::vector<uint32_t>& fields = {}) {
  // The three bytes are method, precedence and approximation; the 32-bit space number follows them
  // directly.
  Bytes colour{1, 0, 0};
  PutBe32(colour, space);
  for (const uint32_t field : fields) PutBe32(colour, field);
  return colour;
}

Bytes WithProfile(const Bytes& profile) {
  // Method 2 is an ICC profile. It has no length of its own here and runs to the end of the box.
  Bytes colour{2, 0, 0};
  colour.insert(colour.end(), profile.begin(), profile.end());
  return colour;
}

Rgba Opaque(const test::Rgb& rgb) { return {rgb[0], rgb[1], rgb[2], 255}; }

// What the colour box declares decides the colours: sRGB as written, CMYK inks by the plain
// formula, e-sYCC by the YCbCr matrix, CIELab (default encoding and given ranges with a D65
// illuminant) by the CIE formulas and a Bradford adaptation, ICC profiles through the profile.
TEST(Jpeg2000DecoderTest, ColourBoxDecidesTheColours) {
  const SampleAt s0 = Pattern(37, 11, 0, 256), s1 = Pattern(5, 29, 60, 256), s2 = Pattern(19, 3, 130, 256),
                 s3 = Pattern(3, 41, 200, 256);
  const Bytes p3 = test::MakeRgbProfile(test::kDisplayP3Space, "Display P3");
  const Bytes cmyk = test::MakeCmykProfile();
  const auto samples = [=](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(s0(x, y)), static_cast<uint8_t>(s1(x, y)),
                                  static_cast<uint8_t>(s2(x, y)), static_cast<uint8_t>(s3(x, y))};
  };
  const Codestream three{16, 12, {{s0}, {s1}, {s2}}};
  const Codestream four{16, 12, {{s0}, {s1}, {s2}, {s3}}};
  constexpr uint32_t kD65 = 0x00443635;
  // The CMYK profile's colours of every pixel, from one transform.
  std::vector<uint8_t> inks;
  // The whole picture goes through the profile in one call, and the results are then looked up by
  // ink values. Pixels with equal inks share an entry, which does no harm because they get the
  // same colour.
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::array<uint8_t, 4> pixel = samples(x, y);
      inks.insert(inks.end(), pixel.begin(), pixel.end());
    }
  }
  const std::vector<test::Rgb> rgb = test::CmykThroughProfile(cmyk, inks, false);
  std::map<size_t, test::Rgb> through_cmyk;
  for (size_t i = 0; i < rgb.size(); ++i) {
    // The first ink is widened before the shift by 24, since a value of 128 or more would not fit
    // in an int. The lookup in the CmykProfile case must pack the inks in this same order.
    through_cmyk[static_cast<size_t>(inks[4 * i]) << 24 | inks[4 * i + 1] << 16 | inks[4 * i + 2] << 8 |
                 inks[4 * i + 3]] = rgb[i];
  }
  struct Case {
    const char* name;
    Bytes file;
    std::function<Rgba(const std::array<uint8_t, 4>& s)> expected;
    int tolerance;
  };
  const Case cases[] = {
      {"Srgb", Jp2WithColourBox(three, Enumerated(16)),
       [](const auto& s) {
         return Rgba{s[0], s[1], s[2], 255};
       },
       0},
      {"Cmyk", Jp2WithColourBox(four, Enumerated(12)),
       [](const auto& s) {
         // Pixel (0, 0) has inks 0, 60, 130 and 200: k is 55, and the result is 55, 195 * 55 / 255
         // = 42 and 125 * 55 / 255 = 26. The last is 26.96 before truncation, which the tolerance
         // of 1 allows for.
         const int k = 255 - s[3];
         return Rgba{(255 - s[0]) * k / 255, (255 - s[1]) * k / 255, (255 - s[2]) * k / 255, 255};
       },
       1},
      {"Esycc", Jp2WithColourBox(three, Enumerated(24)), [](const auto& s) { return YccToRgb(s[0], s[1], s[2]); }, 1},
      {"CielabDefaultEncoding", Jp2WithColourBox(three, Enumerated(14)),
       [](const auto& s) {
         // The default encoding has uneven offsets: a* is zero at sample 128 and b* at 96, so b*
         // runs from about -75 to 125. The last two arguments are the D50 white point.
         return Opaque(test::LabToSrgb(s[0] * 100.0 / 255, (s[1] - 128) * 170.0 / 255, (s[2] - 96) * 200.0 / 255,
                                       0.3457, 0.3585));
       },
       1},
      {"CielabRangesAndD65", Jp2WithColourBox(three, Enumerated(14, {100, 0, 255, 128, 255, 128, kD65})),
       [](const auto& s) {
         // The box gives a range and an offset for L*, a* and b* in turn, then the illuminant.
         // With a range of 255 one sample step is one unit, so a* and b* are simply the sample
         // minus 128.
         return Opaque(test::LabToSrgb(s[0] * 100.0 / 255, s[1] - 128, s[2] - 128, 0.3127, 0.3290));
       },
       1},
      {"DisplayP3Profile", Jp2WithColourBox(three, WithProfile(p3)),
       [](const auto& s) {
         return Opaque(test::ConvertRgb(test::kDisplayP3Space, {s[0], s[1], s[2]}));
       },
       1},
      {"CmykProfile", Jp2WithColourBox(four, WithProfile(cmyk)),
       [&](const auto& s) {
         // The map is captured by reference, and operator[] would add a black entry for an unknown
         // key. That does not arise here, because the keys were built from the same samples.
         return Opaque(through_cmyk[static_cast<size_t>(s[0]) << 24 | s[1] << 16 | s[2] << 8 | s[3]]);
       },
       1},
      {"DamagedProfile", Jp2WithColourBox(three, WithProfile(Bytes(p3.begin(), p3.begin() + 200))),
       [](const auto& s) {
         // A profile cut to its first 200 bytes must not fail the load; the samples are expected
         // exactly as written.
         return Rgba{s[0], s[1], s[2], 255};
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const Loaded loaded = LoadBytes(c.file);
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.width, 16);
    int mismatches = 0;
    for (int y = 0; y < loaded.height; ++y) {
      for (int x = 0; x < loaded.width; ++x) {
        const Rgba got = loaded.At(x, y);
        const Rgba want = c.expected(samples(x, y));
        for (int i = 0; i < 4; ++i) {
          if (std::abs(got[i] - want[i]) > c.tolerance && mismatches++ < 5) {
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") byte " << i << ": " << got[i] << ", expected "
                          << want[i];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// --- Against OpenJPEG's own decoder tool -----------------------------------------------------

struct ToolPicture {
  // Set only after the last pixel has been read. Width and height may already be filled in while
  // it is still false.
  bool ok = false;
  int width = 0;
  int height = 0;
  std::vector<Rgba> pixels;  // 8 bits a sample (the high byte of deeper ones), alpha 255 if none
};

// Reads the header value after `at` in a PNM/PAM header: a number or a word.
std::string HeaderWord(const Bytes& file, size_t* at) {
  // A comment is skipped up to its newline, which the next round takes as white space. On return
  // the position is on the white space after the word, not past it, and an empty word means the
  // data has ended.
  while (*at < file.size() && (std::isspace(file[*at]) || file[*at] == '#')) {
    if (file[*at] == '#') {
      while (*at < file.size() && file[*at] != '\n') ++*at;
    } else {
      ++*at;
    }
  }
  std::string word;
  while (*at < file.size() && !std::isspace(file[*at])) word += static_cast<char>(file[(*at)++]);
  return word;
}

// What opj_decompress (libopenjp2-tools) writes for the file as PNM (P6) or PAM (P7, with alpha).
ToolPicture DecodeWithOpenJpegTool(const Bytes& file) {
  test::TempDir dir;
  const std::string in = dir.File("in.jp2"), out = dir.File("out.pnm");
  test::WriteFileBytes(in, file);
  // The tool picks its output format from the .pnm extension, and its messages are dropped so that
  // only the exit status counts.
  const std::string command = "opj_decompress -quiet -i '" + in + "' -o '" + out + "' >/dev/null 2>&1";
  ToolPicture picture;
  if (std::system(command.c_str()) != 0) return picture;
  const Bytes pnm = test::ReadFileBytes(out);
  size_t at = 0;
  const std::string magic = HeaderWord(pnm, &at);
  int depth = 3, max = 0;
  if (magic == "P6") {
    picture.width = std::stoi(HeaderWord(pnm, &at));
    picture.height = std::stoi(HeaderWord(pnm, &at));
    max = std::stoi(HeaderWord(pnm, &at));
  } else if (magic == "P7") {
    // PAM headers are pairs of key and value in any order. The TUPLTYPE value is read and dropped
    // so that it is not taken for the next key, and the empty word stops the loop if ENDHDR never
    // comes.
    for (std::string word = HeaderWord(pnm, &at); word != "ENDHDR" && !word.empty(); word = HeaderWord(pnm, &at)) {
      if (word == "WIDTH") picture.width = std::stoi(HeaderWord(pnm, &at));
      if (word == "HEIGHT") picture.height = std::stoi(HeaderWord(pnm, &at));
      if (word == "DEPTH") depth = std::stoi(HeaderWord(pnm, &at));
      if (word == "MAXVAL") max = std::stoi(HeaderWord(pnm, &at));
      if (word == "TUPLTYPE") HeaderWord(pnm, &at);
    }
  } else {
    return picture;
  }
  ++at;  // the one white-space byte before the samples
  // Samples with a maximum above 255 take two bytes, the high one first.
  const size_t bytes = max > 255 ? 2 : 1;
  const size_t count = static_cast<size_t>(picture.width) * picture.height;
  // The data must hold every sample before any is indexed, and grey output with fewer than three
  // channels is not accepted.
  if (depth < 3 || pnm.size() < at + count * depth * bytes) return picture;
  for (size_t i = 0; i < count; ++i) {
    Rgba pixel{0, 0, 0, 255};
    // The index lands on the first byte of a sample, which for 16-bit data is the high one: pixel
    // 2, channel 1 of three starts at (2 * 3 + 1) * 2 = 14.
    for (int c = 0; c < depth && c < 4; ++c) pixel[c] = pnm[at + (i * depth + c) * bytes];
    picture.pixels.push_back(pixel);
  }
  picture.ok = true;
  return picture;
}

// JP2 files of every colour space the colour box can declare (and of YCbCr layouts) decode to
// the colours OpenJPEG's own tool gives them: the YCbCr and CMYK conversions byte for byte,
// CIELab and ICC profiles (both through lcms2) within 1.
TEST(Jpeg2000DecoderTest, ColourSpacesDecodeAsOpenJpegsOwnToolDecodesThem) {
  const SampleAt s0 = Pattern(37, 11, 0, 256), s1 = Pattern(5, 29, 60, 256), s2 = Pattern(19, 3, 130, 256),
                 s3 = Pattern(3, 41, 200, 256);
  const SampleAt d0 = Pattern(2971, 113, 0, 65536), d1 = Pattern(51, 3001, 600, 65536),
                 d2 = Pattern(1901, 37, 1300, 65536), d3 = Pattern(31, 4099, 20000, 65536);
  const Codestream three{19, 13, {{s0}, {s1}, {s2}}};
  const Codestream four{19, 13, {{s0}, {s1}, {s2}, {s3}}};
  const Codestream deep_four{19, 13, {{d0, 16}, {d1, 16}, {d2, 16}, {d3, 16}}};
  // In the 19 x 13 picture, 4:2:0 chroma has 10 x 7 samples, so the odd last column and row are
  // covered in this comparison too.
  const Codestream ycc420{19, 13, {{s0}, {s1, 8, false, 2, 2}, {s2, 8, false, 2, 2}}};
  const Codestream ycc422{19, 13, {{s0}, {s1, 8, false, 2, 1}, {s2, 8, false, 2, 1}}};
  const Bytes p3 = test::MakeRgbProfile(test::kDisplayP3Space, "Display P3");
  constexpr uint32_t kD50 = 0x00443530;
  struct Case {
    const char* name;
    Bytes file;
    int tolerance;
  };
  const Case cases[] = {
      {"Srgb", Jp2WithColourBox(three, Enumerated(16)), 0},
      {"Sycc444", Jp2WithColourBox(three, Enumerated(18)), 0},
      {"Sycc420", Jp2WithColourBox(ycc420, Enumerated(18)), 0},
      {"Sycc422", Jp2WithColourBox(ycc422, Enumerated(18)), 0},
      {"UnknownSpaceWithSubsampledChroma", Jp2WithColourBox(ycc422, Enumerated(0)), 0},
      {"Esycc", Jp2WithColourBox(three, Enumerated(24)), 0},
      {"EsyccSubsampled", Jp2WithColourBox(ycc420, Enumerated(24)), 0},
      {"Cmyk", Jp2WithColourBox(four, Enumerated(12)), 0},
      {"Cmyk16", Jp2WithColourBox(deep_four, Enumerated(12)), 0},
      {"CielabDefault", Jp2WithColourBox(three, Enumerated(14)), 1},
      {"CielabRanges", Jp2WithColourBox(three, Enumerated(14, {100, 0, 255, 128, 255, 128, kD50})), 1},
      {"IccProfile", Jp2WithColourBox(three, WithProfile(p3)), 1},
      {"IccProfileSubsampledYcc", Jp2WithColourBox(ycc420, WithProfile(p3)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const ToolPicture tool = DecodeWithOpenJpegTool(c.file);
    // A missing or failing tool stops the test here rather than passing it without a comparison.
    ASSERT_TRUE(tool.ok) << "opj_decompress could not decode the file";
    const Loaded loaded = LoadBytes(c.file);
    ASSERT_TRUE(loaded.ok);
    // The sizes must agree before the loops, because the tool's pixels are indexed by the loaded
    // picture's coordinates.
    ASSERT_EQ(loaded.width, tool.width);
    ASSERT_EQ(loaded.height, tool.height);
    int mismatches = 0;
    for (int y = 0; y < loaded.height; ++y) {
      for (int x = 0; x < loaded.width; ++x) {
        const Rgba got = loaded.At(x, y);
        const Rgba want = tool.pixels[static_cast<size_t>(y) * tool.width + x];
        // Only the three colour bytes are compared; alpha is left out.
        for (int i = 0; i < 3; ++i) {
          if (std::abs(got[i] - want[i]) > c.tolerance && mismatches++ < 5) {
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") byte " << i << ": " << got[i] << ", tool " << want[i];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The fuzz seeds (valid files of other layouts: tiles, code-block styles, depths) all load.
TEST(Jpeg2000DecoderTest, EveryFuzzSeedLoads) { test::ExpectSeedsLoadAs("jpeg2000", kFormatJpeg2000); }

}  // namespace
}  // namespace pixolind
