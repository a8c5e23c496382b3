// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG 2000 encoder: the codestream's markers, the ratio of each quality rate, OpenJPEG's own
// tool as a byte-for-byte oracle, lossless round trips decoded by OpenJPEG, the smallest size.
#include <gtest/gtest.h>
#include <openjpeg.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::CompositedRgb;
using test::Picture;

// A photograph-like picture with a transparent corner, so that the composite over white matters.
Picture MakeFixture(int width, int height) {
  // The rest of the picture keeps whatever alpha MakeTestPicture gave it; just the top third of
  // the left quarter is changed here.
  Picture picture = test::MakeTestPicture(width, height, 7);
  for (int y = 0; y < height / 3; ++y) {
    // Alpha climbs by 40 per column and wraps at 256: columns 0 to 6 get 0 to 240, column 7 gets
    // 280 - 256 = 24. The corner so mixes clear, half-clear and nearly opaque pixels.
    for (int x = 0; x < width / 4; ++x) picture.Pixel(x, y)[3] = static_cast<uint8_t>(x * 40 % 256);
  }
  return picture;
}

// Passes tightly packed 32-bit rows, top row first. The quality rate travels in `flags`; `depth`
// 32 keeps alpha as a fourth component, while the default 4 gives three composited ones. Returns
// the encoder's own result, 1 on success.
int32_t Save(const Picture& picture, const std::string& path, int32_t flags, int32_t depth = 4) {
  return WriteImageWithEncoder(path.c_str(), picture.rgba.data(), kFormatJpeg2000, picture.width, picture.height,
                               picture.width * 4, 32, 0, flags, depth);
}

// Keeps OpenJPEG's messages out of the test output. Failures still show through the return values
// of the library calls.
void IgnoreMessage(const char*, void*) {}

// OpenJPEG alone, from 24-bit rows: the reference codestream for a ratio and a thread count.
std::vector<uint8_t> EncodeWithLibrary(const std::vector<uint8_t>& rgb, int width, int height, float ratio, int threads,
                                       const std::string& path) {
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  // One layer whose size is set by tcp_rates, which takes effect because cp_disto_alloc is on. A
  // ratio of 0 means no truncation, and with the default reversible wavelet that is lossless.
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = ratio;
  parameters.cp_disto_alloc = 1;
  // Zeroed, so the samples are unsigned and the components start at offset 0.
  opj_image_cmptparm_t components[3] = {};
  for (auto& component : components) {
    component.dx = component.dy = 1;
    component.w = static_cast<OPJ_UINT32>(width);
    component.h = static_cast<OPJ_UINT32>(height);
    component.prec = 8;
  }
  opj_image_t* image = opj_image_create(3, components, OPJ_CLRSPC_SRGB);
  // opj_image_create sizes the components but leaves the image area empty, so its far corner must
  // be set by hand before the encoder is set up.
  image->x1 = static_cast<OPJ_UINT32>(width);
  image->y1 = static_cast<OPJ_UINT32>(height);
  // Splits the interleaved rows into one plane per component: green of pixel 2 comes from byte 2 *
  // 3 + 1 = 7.
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    for (int c = 0; c < 3; ++c) image->comps[c].data[i] = rgb[i * 3 + c];
  }
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  opj_set_error_handler(codec, IgnoreMessage, nullptr);
  opj_set_warning_handler(codec, IgnoreMessage, nullptr);
  // OpenJPEG wants the thread count after the encoder setup and before compression starts.
  bool ok = opj_setup_encoder(codec, &parameters, image) && opj_codec_set_threads(codec, threads);
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  // The chain stops at the first failure, so no step runs on a codec whose earlier step failed.
  ok = ok && stream && opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
       opj_end_compress(codec, stream);
  // Destroying the stream closes the file, so this must come before the bytes are read back below.
  if (stream) opj_stream_destroy(stream);
  opj_image_destroy(image);
  opj_destroy_codec(codec);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(ok);
  return test::ReadFileBytes(path);
}

// Stays at zero size with no planes when decoding fails, so the size checks in the tests catch a
// failure without a separate flag.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::vector<int>> planes;  // one per component, rows top-down
};

// Decodes a codestream file with OpenJPEG itself.
Decoded DecodeWithLibrary(const std::string& path) {
  Decoded decoded;
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_set_error_handler(codec, IgnoreMessage, nullptr);
  opj_set_warning_handler(codec, IgnoreMessage, nullptr);
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  // Null until the header is read, so the cleanup below can tell whether there is an image to
  // destroy.
  opj_image_t* image = nullptr;
  // Header, data and end of stream must all succeed before anything is copied; a partly decoded
  // picture is reported as an empty result.
  if (stream && opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &image) &&
      opj_decode(codec, stream, image) && opj_end_decompress(codec, stream)) {
    decoded.width = static_cast<int>(image->x1 - image->x0);
    decoded.height = static_cast<int>(image->y1 - image->y0);
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
      const opj_image_comp_t& component = image->comps[c];
      // The samples belong to the OpenJPEG image, so they are copied out before it is destroyed.
      decoded.planes.emplace_back(component.data, component.data + size_t{component.w} * component.h);
    }
  }
  if (image) opj_image_destroy(image);
  if (stream) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  return decoded;
}

// Interleaves decoded planes into rows of `channels` bytes for comparison.
std::vector<uint8_t> Interleave(const Decoded& decoded) {
  const size_t pixels = static_cast<size_t>(decoded.width) * decoded.height;
  // The number of planes sets the bytes per pixel: three give RGB rows, four give RGBA rows. An
  // empty result gives an empty vector.
  std::vector<uint8_t> bytes(pixels * decoded.planes.size());
  for (size_t c = 0; c < decoded.planes.size(); ++c) {
    // The second bound matters if a plane is smaller than the picture, as with subsampling; its
    // missing samples stay 0.
    for (size_t i = 0; i < pixels && i < decoded.planes[c].size(); ++i) {
      bytes[i * decoded.planes.size() + c] = static_cast<uint8_t>(decoded.planes[c][i]);
    }
  }
  return bytes;
}

// JPEG 2000 stores numbers high byte first: FF 4F reads as 0xFF4F. There is no bounds check, so
// the caller must know that the bytes exist.
uint32_t Big16(const std::vector<uint8_t>& b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }
uint32_t Big32(const std::vector<uint8_t>& b, size_t at) { return (Big16(b, at) << 16) | Big16(b, at + 2); }

// The codecs are set up once for the suite, while each test gets its own temporary directory.
class Jpeg2000EncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  test::TempDir dir_;
};

TEST_F(Jpeg2000EncoderTest, WritesBareCodestreamWithDefaultCodingParameters) {
  const Picture picture = MakeFixture(70, 45);
  const std::string path = dir_.File("out.jpg");
  ASSERT_EQ(Save(picture, path, 7), 1);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  // Keeps the fixed offsets below inside the buffer; the last one read is siz + 46 = 50.
  ASSERT_GT(bytes.size(), 64u);
  // SOC, then SIZ directly: no JPEG start-of-image, no JP2 signature box.
  EXPECT_EQ(Big32(bytes, 0), 0xFF4FFF51u);

  // Offset of the SIZ length field, after two bytes of SOC and two of the SIZ marker. The offsets
  // below count from it.
  const size_t siz = 4;
  EXPECT_EQ(Big32(bytes, siz + 4), 70u);   // Xsiz
  EXPECT_EQ(Big32(bytes, siz + 8), 45u);   // Ysiz
  EXPECT_EQ(Big32(bytes, siz + 12), 0u);   // XOsiz
  EXPECT_EQ(Big32(bytes, siz + 16), 0u);   // YOsiz
  EXPECT_GE(Big32(bytes, siz + 20), 70u);  // one tile covers the picture
  EXPECT_GE(Big32(bytes, siz + 24), 45u);
  ASSERT_EQ(Big16(bytes, siz + 36), 3u);  // Csiz
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(bytes[siz + 38 + 3 * c], 7u);  // 8 bits, unsigned
    EXPECT_EQ(bytes[siz + 39 + 3 * c], 1u);  // no subsampling
    EXPECT_EQ(bytes[siz + 40 + 3 * c], 1u);
  }

  // A segment's length field counts itself but not its marker. With three components SIZ is 38 + 3
  // * 3 = 47 bytes long, so the next marker is at 4 + 47 = 51. The loop hops from marker to marker
  // in the same way until it meets COD (0xFF52).
  size_t at = 2 + 2 + Big16(bytes, siz);
  while (at + 4 <= bytes.size() && Big16(bytes, at) != 0xFF52) at += 2 + Big16(bytes, at + 2);
  // Also keeps the last COD byte read below, at + 13, inside the buffer.
  ASSERT_LT(at + 14, bytes.size()) << "no COD marker";
  // Skips the marker and the length, landing on Scod.
  const size_t cod = at + 4;
  EXPECT_EQ(bytes[cod], 0u);             // Scod: default precincts, no SOP, no EPH
  EXPECT_EQ(bytes[cod + 1], 0u);         // LRCP
  EXPECT_EQ(Big16(bytes, cod + 2), 1u);  // one layer
  EXPECT_EQ(bytes[cod + 4], 0u);         // no multiple-component transform
  EXPECT_EQ(bytes[cod + 5], 5u);         // decomposition levels
  EXPECT_EQ(bytes[cod + 6], 4u);         // code-block width 2^(4+2)
  EXPECT_EQ(bytes[cod + 7], 4u);         // code-block height
  EXPECT_EQ(bytes[cod + 8], 0u);         // code-block style
  EXPECT_EQ(bytes[cod + 9], 1u);         // reversible 5/3

  // The header alone does not prove that the data is readable, so OpenJPEG decodes it all. Three
  // planes show that alpha was composited away.
  const Decoded decoded = DecodeWithLibrary(path);
  EXPECT_EQ(decoded.width, 70);
  EXPECT_EQ(decoded.height, 45);
  EXPECT_EQ(decoded.planes.size(), 3u);
}

// One row of the quality table: the rate passed to the encoder and the compression ratio expected
// from it.
struct RateCase {
  const char* name;
  int32_t flags;
  float ratio;  // 0: lossless
};
// Lets GoogleTest print the case name in failures instead of the raw bytes of the struct.
void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class Jpeg2000RateTest : public Jpeg2000EncoderTest, public ::testing::WithParamInterface<RateCase> {};

// Each quality rate gives the codestream that OpenJPEG writes for the table's ratio.
TEST_P(Jpeg2000RateTest, UsesTheRatioOfTheTable) {
  const RateCase& rate = GetParam();
  const Picture picture = MakeFixture(96, 80);
  const std::string path = dir_.File("out.jpg");
  ASSERT_EQ(Save(picture, path, rate.flags), 1);
  const std::vector<uint8_t> rgb = CompositedRgb(picture);
  EXPECT_EQ(test::ReadFileBytes(path), EncodeWithLibrary(rgb, 96, 80, rate.ratio, 1, dir_.File("reference.j2k")));
  // Matching bytes show that the settings agree; for the lossless rates the decoded pixels must
  // also equal the composited input exactly.
  if (rate.ratio == 0) {
    const Decoded decoded = DecodeWithLibrary(path);
    EXPECT_EQ(Interleave(decoded), rgb);
  }
}

// Rates 11, 255 and -1 all expect the lossless ratio 0, so values outside the 0 to 10 table are
// covered on both sides.
INSTANTIATE_TEST_SUITE_P(Table, Jpeg2000RateTest,
                         ::testing::Values(RateCase{"Quality0", 0, 100}, RateCase{"Quality1", 1, 30},
                                           RateCase{"Quality2", 2, 25}, RateCase{"Quality3", 3, 20},
                                           RateCase{"Quality4", 4, 15}, RateCase{"Quality5", 5, 14},
                                           RateCase{"Quality6", 6, 12}, RateCase{"Quality7", 7, 10},
                                           RateCase{"Quality8", 8, 9}, RateCase{"Quality9", 9, 7},
                                           RateCase{"Quality10", 10, 3}, RateCase{"Quality11", 11, 0},
                                           RateCase{"Quality255", 255, 0}, RateCase{"QualityMinus1", -1, 0}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(Jpeg2000EncoderTest, LargerRatioGivesSmallerFile) {
  const Picture picture = test::MakeTestPicture(256, 192, 3);
  const size_t raw = size_t{256} * 192 * 3;
  ASSERT_EQ(Save(picture, dir_.File("q1.jpg"), 1), 1);
  ASSERT_EQ(Save(picture, dir_.File("q10.jpg"), 10), 1);
  const size_t q1 = std::filesystem::file_size(dir_.File("q1.jpg"));
  // Raw size is 147456 bytes. The target is a thirtieth, 4915, plus a tenth of that as slack, 491,
  // so at most 5406 bytes.
  EXPECT_LE(q1, raw / 30 + raw / 300);
  EXPECT_LT(q1, std::filesystem::file_size(dir_.File("q10.jpg")));
}

TEST_F(Jpeg2000EncoderTest, AlphaRowsAtDepth32AreFourLosslessComponents) {
  const Picture picture = MakeFixture(40, 36);
  const std::string path = dir_.File("alpha.jpg");
  // Quality 11 is lossless, so the rows can be compared exactly with the original RGBA. The
  // colours under transparent pixels must survive too, as nothing is composited here.
  ASSERT_EQ(Save(picture, path, 11, 32), 1);
  const Decoded decoded = DecodeWithLibrary(path);
  ASSERT_EQ(decoded.planes.size(), 4u);
  EXPECT_EQ(Interleave(decoded), picture.rgba);
}

TEST_F(Jpeg2000EncoderTest, BottomUpBufferIsWrittenUpsideDown) {
  const Picture picture = MakeFixture(48, 40);
  const std::vector<uint8_t> rgb = CompositedRgb(picture);
  const std::string path = dir_.File("flipped.jpg");
  // Calls the encoder directly because Save has neither 24-bit rows nor the bottom-up flag.
  // Lossless quality allows an exact comparison.
  ASSERT_EQ(
      WriteImageWithEncoder(path.c_str(), rgb.data(), kFormatJpeg2000, 48, 40, 48 * 3, 24, kEncodeBottomUp, 11, 4), 1);
  const std::vector<uint8_t> decoded = Interleave(DecodeWithLibrary(path));
  // Guards the iterator arithmetic below, which would run past the end of a short result.
  ASSERT_EQ(decoded.size(), rgb.size());
  for (size_t y = 0; y < 40; ++y) {
    SCOPED_TRACE(y);
    // A row is 48 * 3 = 144 bytes. Decoded row 0 must equal buffer row 39, and row 39 buffer row
    // 0.
    EXPECT_TRUE(std::equal(decoded.begin() + y * 144, decoded.begin() + (y + 1) * 144, rgb.begin() + (39 - y) * 144));
  }
}

TEST_F(Jpeg2000EncoderTest, PicturesBelow32PixelsEitherWayAreRefused) {
  struct Size {
    int width, height;
    int32_t result;
  };
  // One side of 31 is enough for a refusal, whichever side it is; 32 by 32 is the smallest size
  // accepted.
  for (const Size size : {Size{31, 40, 0}, Size{40, 31, 0}, Size{1, 1, 0}, Size{32, 32, 1}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const std::string path = dir_.File("small.jpg");
    // The sizes share one path, so a file left by an earlier size must not be taken for this one's
    // output.
    std::filesystem::remove(path);
    EXPECT_EQ(Save(MakeFixture(size.width, size.height), path, 7), size.result);
    // A refusal must leave no file behind, not even an empty one.
    EXPECT_EQ(std::filesystem::exists(path), size.result == 1);
  }
}

TEST_F(Jpeg2000EncoderTest, WorkerThreadsDoNotChangeTheCodestream) {
  const Picture picture = MakeFixture(200, 150);
  const std::vector<uint8_t> rgb = CompositedRgb(picture);
  // Ratio 10 is what the table gives for quality 7, the rate saved below.
  const std::vector<uint8_t> single = EncodeWithLibrary(rgb, 200, 150, 10, 1, dir_.File("one.j2k"));
  EXPECT_EQ(EncodeWithLibrary(rgb, 200, 150, 10, 3, dir_.File("three.j2k")), single);
  ASSERT_EQ(Save(picture, dir_.File("out.jpg"), 7), 1);
  EXPECT_EQ(test::ReadFileBytes(dir_.File("out.jpg")), single);
}

// The shell exits with 0 just when it finds the tool on the PATH.
bool HasOpjCompress() { return std::system("command -v opj_compress >/dev/null 2>&1") == 0; }

// OpenJPEG's command-line encoder, given the composited rows as a PPM, writes the same bytes.
// Options: "-r RATIO" (one layer cut to that ratio, as the encoder's table) and "-mct 0" (the
// tool otherwise turns the colour transform on for three components). No "-C": without it the
// tool writes the same default comment marker ("Created by OpenJPEG version ...") as the
// library does when no comment is set. "-threads N" picks the worker threads.
TEST_F(Jpeg2000EncoderTest, MatchesOpjCompressWithOneAndTwoThreads) {
  if (!HasOpjCompress()) GTEST_SKIP() << "opj_compress is not installed";
  const Picture picture = MakeFixture(301, 203);
  const std::vector<uint8_t> rgb = CompositedRgb(picture);
  const std::string ppm = dir_.File("in.ppm");
  {
    // The inner scope closes the file, so all rows are on disk before the tool reads them.
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  }
  for (const int quality : {7, 1, 10}) {
    const std::string ours = dir_.File("ours.jpg");
    ASSERT_EQ(Save(picture, ours, quality), 1);
    // Must agree with the table in Jpeg2000RateTest: 7 gives 10, 1 gives 30, 10 gives 3.
    const char* ratio = quality == 7 ? "10" : quality == 1 ? "30" : "3";
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "quality " << quality << ", threads " << threads);
      const std::string theirs = dir_.File("theirs.j2k");
      const std::string command = "opj_compress -i '" + ppm + "' -o '" + theirs + "' -r " + ratio +
                                  " -mct 0 -threads " + std::to_string(threads) + " >/dev/null 2>&1";
      const int status = std::system(command.c_str());
      // Stops at a failed run, since the file compared below could still be the one from the
      // previous run.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
      EXPECT_EQ(test::ReadFileBytes(ours), test::ReadFileBytes(theirs));
    }
  }
}

}  // namespace
}  // namespace pixolind
