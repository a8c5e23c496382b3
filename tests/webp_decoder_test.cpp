// SPDX-License-Identifier: GPL-3.0-or-later
// WebP decoder: lossy and lossless files with and without alpha written by libwebp, animated
// files put together with libwebpmux (the first frame on its canvas), compared with libwebp's
// own decode and with the pictures written; damaged, oversized and misnamed files.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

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

// A smooth picture whose alpha runs from 30 to 255 (never 0: lossless coding keeps the colour
// of every pixel that is not fully clear).
Picture AlphaPicture(int width, int height) {
  Picture picture = test::MakeTestPicture(width, height, 5);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) picture.Pixel(x, y)[3] = static_cast<uint8_t>(30 + (x * 7 + y * 3) % 226);
  }
  return picture;
}

// libwebp alone: the still picture, or an animation's first frame as its animation decoder
// composes it, as RGBA rows.
std::vector<uint8_t> LibwebpDecode(const std::vector<uint8_t>& file, int* width, int* height) {
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  const WebPData data{file.data(), file.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  std::vector<uint8_t> rgba;
  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (decoder && WebPAnimDecoderGetInfo(decoder, &info) && WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) {
    *width = static_cast<int>(info.canvas_width);
    *height = static_cast<int>(info.canvas_height);
    rgba.assign(frame, frame + static_cast<size_t>(*width) * *height * 4);
  }
  WebPAnimDecoderDelete(decoder);
  return rgba;
}

// libwebp's one-call decoder on the whole file into a clear canvas of the size the file
// declares: where it stops at damage, the rows it wrote stay and the rest are clear.
std::vector<uint8_t> LibwebpDecodeAsFarAsItGoes(const std::vector<uint8_t>& file, int* width, int* height) {
  if (!WebPGetInfo(file.data(), file.size(), width, height)) return {};
  std::vector<uint8_t> rgba(static_cast<size_t>(*width) * *height * 4, 0);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return {};
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = rgba.data();
  config.output.u.RGBA.stride = *width * 4;
  config.output.u.RGBA.size = rgba.size();
  WebPDecode(file.data(), file.size(), &config);
  WebPFreeDecBuffer(&config.output);
  return rgba;
}

class WebpDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  TempDir dir_;
};

struct WebpCase {
  const char* name;
  bool alpha;
  int quality;  // < 0: lossless
};

const WebpCase kWebpCases[] = {
    {"lossy_rgb", false, 80},
    {"lossy_alpha", true, 80},
    {"lossless_rgb", false, -1},
    {"lossless_alpha", true, -1},
};

class WebpLayoutTest : public WebpDecoderTest, public ::testing::WithParamInterface<WebpCase> {};

TEST_P(WebpLayoutTest, LoadsAsLibwebpDecodesItAndAsWritten) {
  const WebpCase& c = GetParam();
  const Picture picture = c.alpha ? AlphaPicture(67, 41) : test::MakeTestPicture(67, 41, 3);
  const std::string path = dir_.File(std::string(c.name) + ".webp");
  ASSERT_TRUE(test::WriteWebpFile(path, picture, c.alpha, c.quality));

  ::testing::internal::CaptureStderr();
  const test::LoadedImage image = test::LoadImagePath(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.format, kFormatWebp);
  EXPECT_EQ(image.file_depth, c.alpha ? 32 : 24);
  EXPECT_EQ(image.frame_count, 1);
  ASSERT_EQ(image.width, 67);
  ASSERT_EQ(image.height, 41);

  int width = 0, height = 0;
  EXPECT_TRUE(image.rgba == LibwebpDecode(test::ReadFileBytes(path), &width, &height))
      << "differs from libwebp's own decode";
  if (c.quality < 0) {
    EXPECT_TRUE(image.rgba == picture.rgba) << "lossless, but not the picture written";
  } else {
    EXPECT_LT(test::MeanAbsoluteDifference(image.rgba, picture.rgba), 4.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, WebpLayoutTest, ::testing::ValuesIn(kWebpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Animations --------------------------------------------------------------------------

struct AnimationFrame {
  Picture picture;
  int x, y;  // on the canvas (even)
};

// An animation of lossless frames put together with libwebpmux; empty on failure.
std::vector<uint8_t> MakeAnimation(int canvas_width, int canvas_height, const std::vector<AnimationFrame>& frames) {
  WebPMux* mux = WebPMuxNew();
  bool ok = mux != nullptr;
  for (const AnimationFrame& frame : frames) {
    uint8_t* coded = nullptr;
    const size_t size = WebPEncodeLosslessRGBA(frame.picture.rgba.data(), frame.picture.width, frame.picture.height,
                                               frame.picture.width * 4, &coded);
    WebPMuxFrameInfo info{};
    info.bitstream = {coded, size};
    info.x_offset = frame.x;
    info.y_offset = frame.y;
    info.duration = 100;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = WEBP_MUX_DISPOSE_NONE;
    info.blend_method = WEBP_MUX_BLEND;
    ok = ok && size && WebPMuxPushFrame(mux, &info, 1) == WEBP_MUX_OK;
    WebPFree(coded);
  }
  const WebPMuxAnimParams params{0x00FFFFFF, 0};  // a white background, which is a hint only
  ok = ok && WebPMuxSetAnimationParams(mux, &params) == WEBP_MUX_OK &&
       WebPMuxSetCanvasSize(mux, canvas_width, canvas_height) == WEBP_MUX_OK;
  WebPData assembled{nullptr, 0};
  ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  std::vector<uint8_t> file;
  if (ok) file.assign(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return file;
}

TEST_F(WebpDecoderTest, AnimationGivesItsFirstFrameOnAClearCanvas) {
  const std::vector<AnimationFrame> frames = {
      {test::MakeSolidPicture(20, 14, 200, 30, 30), 6, 4},
      {test::MakeSolidPicture(40, 30, 30, 200, 30), 0, 0},
      {test::MakeSolidPicture(10, 10, 30, 30, 200), 30, 20},
  };
  const std::vector<uint8_t> file = MakeAnimation(40, 30, frames);
  ASSERT_FALSE(file.empty());
  const std::string path = dir_.File("animated.webp");
  test::WriteFileBytes(path, file);

  const test::LoadedImage image = test::LoadImagePath(path);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.format, kFormatWebp);
  EXPECT_EQ(image.frame_count, 1);
  EXPECT_EQ(image.file_depth, 32);
  ASSERT_EQ(image.width, 40);
  ASSERT_EQ(image.height, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool inside = x >= 6 && x < 26 && y >= 4 && y < 18;
      const std::array<int, 4> expected = inside ? std::array{200, 30, 30, 255} : std::array{0, 0, 0, 0};
      ASSERT_EQ(image.At(x, y), expected) << x << "," << y;
    }
  }
  int width = 0, height = 0;
  EXPECT_TRUE(image.rgba == LibwebpDecode(file, &width, &height)) << "differs from libwebp's animation decoder";
}

TEST_F(WebpDecoderTest, CanvasBeyondTheSideLimitIsRefused) {
  // VP8X holds the canvas sides minus one in 24 bits: a canvas far larger than any frame.
  std::vector<uint8_t> file = MakeAnimation(40, 30, {{test::MakeSolidPicture(8, 8, 1, 2, 3), 0, 0}});
  ASSERT_GE(file.size(), 30u);
  ASSERT_EQ(std::memcmp(&file[12], "VP8X", 4), 0);
  for (const uint32_t side : {32768u, 40000u, 0xFFFFFFu + 1}) {
    SCOPED_TRACE(side);
    std::vector<uint8_t> bytes = file;
    const uint32_t minus_one = side - 1;
    for (int i = 0; i < 3; ++i) bytes[24 + i] = static_cast<uint8_t>(minus_one >> (8 * i));
    const std::string path = dir_.File("wide.webp");
    test::WriteFileBytes(path, bytes);
    EXPECT_EQ(LoadImageFile(kNewDynamicImage, path.c_str(), 0), 0);
  }
}

// --- Damaged and misnamed files -----------------------------------------------------------

TEST_F(WebpDecoderTest, DamagedFilesAreRefusedOrLoadWithoutAWord) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool must_fail;
  };
  std::vector<Case> cases;
  for (const int quality : {80, -1}) {
    const std::string good_path = dir_.File("good.webp");
    ASSERT_TRUE(test::WriteWebpFile(good_path, AlphaPicture(48, 32), true, quality));
    const std::vector<uint8_t> good = test::ReadFileBytes(good_path);
    const std::string kind = quality < 0 ? "lossless " : "lossy ";
    for (const size_t keep : {size_t{11}, size_t{20}, size_t{40}, good.size() / 2, good.size() - 1}) {
      cases.push_back({kind + "cut to " + std::to_string(keep) + " bytes", {good.begin(), good.begin() + keep}, true});
    }
    std::vector<uint8_t> bad_size = good;
    bad_size[4] ^= 0x40;  // the RIFF size claims more than the file holds
    cases.push_back({kind + "RIFF size", bad_size, true});
    for (size_t at = 12; at < good.size(); at += good.size() / 19) {
      std::vector<uint8_t> bytes = good;
      bytes[at] ^= 0x5A;
      cases.push_back({kind + "byte " + std::to_string(at) + " flipped", bytes, false});
    }
  }
  const std::vector<uint8_t> animation = MakeAnimation(40, 30, {{test::MakeSolidPicture(8, 8, 1, 2, 3), 0, 0}});
  cases.push_back({"animation cut short", {animation.begin(), animation.end() - 10}, true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("bad.webp");
    test::WriteFileBytes(path, c.bytes);
    ::testing::internal::CaptureStderr();
    const test::LoadedImage image = test::LoadImagePath(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (c.must_fail) {
      EXPECT_FALSE(image.ok);
    } else if (image.ok) {
      // A damaged file that loads shows the rows libwebp decodes from it (all of them, or
      // those before it gives up) on a clear canvas, nothing else.
      int width = 0, height = 0;
      const std::vector<uint8_t> reference = LibwebpDecodeAsFarAsItGoes(c.bytes, &width, &height);
      ASSERT_EQ(image.width, width);
      ASSERT_EQ(image.height, height);
      EXPECT_TRUE(image.rgba == reference) << "differs from what libwebp decodes";
    }
  }
}

TEST_F(WebpDecoderTest, FilesAreRecognisedByContentNotByName) {
  for (const char* name : {"photo.jpg", "picture.gif", "no extension"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.File(name);
    ASSERT_TRUE(test::WriteWebpFile(path, test::MakeTestPicture(30, 20), false, 80));
    const test::LoadedImage image = test::LoadImagePath(path);
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(image.format, kFormatWebp);
  }
}

// The fuzz seeds (small still and animated files) all load.
TEST(WebpSeedsTest, EveryFuzzSeedLoads) { test::ExpectSeedsLoadAs("webp", kFormatWebp); }

// Writes the fuzz seeds into the source tree; run by hand with --gtest_also_run_disabled_tests.
TEST_F(WebpDecoderTest, DISABLED_WriteFuzzSeeds) {
  const std::filesystem::path folder = test::FixtureFolder() / "seeds" / "webp";
  std::filesystem::create_directories(folder);
  const Picture opaque = test::MakeTestPicture(32, 24, 2), alpha = AlphaPicture(32, 24);
  EXPECT_TRUE(test::WriteWebpFile((folder / "lossy.webp").string(), opaque, false, 50));
  EXPECT_TRUE(test::WriteWebpFile((folder / "lossy_alpha.webp").string(), alpha, true, 50));
  EXPECT_TRUE(test::WriteWebpFile((folder / "lossless.webp").string(), opaque, false, -1));
  EXPECT_TRUE(test::WriteWebpFile((folder / "lossless_alpha.webp").string(), alpha, true, -1));
  test::WriteFileBytes((folder / "animated.webp").string(),
                       MakeAnimation(24, 16,
                                     {{test::MakeSolidPicture(10, 8, 200, 30, 30), 2, 4},
                                      {test::MakeSolidPicture(24, 16, 30, 200, 30, 128), 0, 0}}));
}

}  // namespace
}  // namespace pixolind
