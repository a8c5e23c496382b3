// SPDX-License-Identifier: GPL-3.0-or-later
// GIF decoder: background values, transparency and the disposal methods across frames,
// delays, interlacing, frames off the screen, the frame budget and damaged files.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::TempDir;
using Pixel = std::array<uint8_t, 4>;

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // width x height, rows top-down
  std::vector<GifColorType> local_map;
  bool control = true;  // write a graphic control extension
  int disposal = 0;
  int delay = 0;
  int transparent = NO_TRANSPARENT_COLOR;
  bool interlace = false;
};

struct GifDescription {
  int width = 8, height = 8;
  int background = 0;
  std::vector<GifColorType> global_map;
  std::vector<GifFrame> frames;
};

int AppendBytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

ColorMapObject* MakeMap(const std::vector<GifColorType>& colours) {
  return colours.empty() ? nullptr : GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
}

// Written by giflib's encoder; interlaced frames are handed over in the file's row order.
std::vector<uint8_t> MakeGif(const GifDescription& desc) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, AppendBytes, &error);
  if (!gif) return {};
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = MakeMap(desc.global_map);
  bool ok = EGifPutScreenDesc(gif, desc.width, desc.height, 8, desc.background, global) == GIF_OK;
  GifFreeMapObject(global);
  for (const GifFrame& frame : desc.frames) {
    if (frame.control) {
      GraphicsControlBlock control{frame.disposal, false, frame.delay, frame.transparent};
      GifByteType extension[4];
      EGifGCBToExtension(&control, extension);
      ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK;
    }
    ColorMapObject* local = MakeMap(frame.local_map);
    ok =
        ok && EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlace, local) == GIF_OK;
    GifFreeMapObject(local);
    std::vector<int> order;
    if (frame.interlace) {
      for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (int y = start; y < frame.height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < frame.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> row(frame.indices.begin() + y * frame.width,
                                    frame.indices.begin() + (y + 1) * frame.width);
      ok = ok && EGifPutLine(gif, row.data(), frame.width) == GIF_OK;
    }
  }
  EGifCloseFile(gif, &error);
  return ok ? out : std::vector<uint8_t>{};
}

// Colour map entries: 0 red, 1 green, 2 blue, 3 white.
const std::vector<GifColorType> kFourColours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
const Pixel kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};
const Pixel kClear{0, 0, 0, 0}, kBlack{0, 0, 0, 255};

GifFrame SolidFrame(int left, int top, int width, int height, uint8_t index) {
  GifFrame frame;
  frame.left = left;
  frame.top = top;
  frame.width = width;
  frame.height = height;
  frame.indices.assign(static_cast<size_t>(width) * height, index);
  return frame;
}

Pixel PixelAt(const uint8_t* pixels, int width, int x, int y) {
  const uint8_t* p = pixels + (static_cast<size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::string Show(const Pixel& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

class GifDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }

  std::string Write(const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.File("picture" + std::to_string(++files_) + ".gif");
    test::WriteFileBytes(path, bytes);
    return path;
  }
  test::LoadedImage Load(const std::vector<uint8_t>& bytes) { return test::LoadImagePath(Write(bytes)); }
  // Pixels of frame `index` of a loaded image.
  static const uint8_t* FramePixels(const test::LoadedImage& image, int index) {
    if (index == 0) return image.rgba.data();
    const std::vector<uint8_t>& pixels = image.frames[static_cast<size_t>(index)].rgba;
    return pixels.empty() ? nullptr : pixels.data();
  }

  TempDir dir_;
  int files_ = 0;
};

TEST_F(GifDecoderTest, AreaOutsideASmallFrameHasTheBackgroundValue) {
  struct Case {
    const char* name;
    int background;
    int transparent;
    Pixel outside;
  };
  const Case cases[] = {
      {"background colour", 2, NO_TRANSPARENT_COLOR, kBlue},
      {"frame with a transparent colour", 2, 3, kClear},
      {"background index 255", 255, NO_TRANSPARENT_COLOR, kClear},
      {"background index beyond the map", 5, NO_TRANSPARENT_COLOR, kBlack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifDescription desc;
    desc.width = 10;
    desc.height = 6;
    desc.background = c.background;
    desc.global_map = kFourColours;
    GifFrame frame = SolidFrame(2, 1, 4, 3, 1);
    frame.transparent = c.transparent;
    desc.frames = {frame};
    const test::LoadedImage image = Load(MakeGif(desc));
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(image.width, 10);
    EXPECT_EQ(image.height, 6);
    EXPECT_EQ(image.format, kFormatGif);
    EXPECT_EQ(image.file_depth, 8);
    EXPECT_EQ(image.frame_count, 1);
    const uint8_t* pixels = image.rgba.data();
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
        EXPECT_EQ(Show(PixelAt(pixels, 10, x, y)), Show(inside ? kGreen : c.outside)) << x << "," << y;
      }
    }
  }
}

TEST_F(GifDecoderTest, TransparentPixelsOfTheSecondFrameFollowTheDisposalMethods) {
  // An opaque red first frame, then a frame whose left half is the transparent index 3 and
  // whose right half is blue.
  struct Case {
    const char* name;
    int first_disposal;
    int second_disposal;
    Pixel left_half;
  };
  const Case cases[] = {
      {"first kept (1)", 1, 0, kRed},
      {"first unspecified, second restores background (2)", 0, 2, kClear},
      {"both unspecified", 0, 0, kRed},
      {"first kept, second restores background", 1, 2, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifDescription desc;
    desc.width = 4;
    desc.height = 2;
    desc.global_map = kFourColours;
    GifFrame first = SolidFrame(0, 0, 4, 2, 0);
    first.disposal = c.first_disposal;
    GifFrame second = SolidFrame(0, 0, 4, 2, 2);
    for (int y = 0; y < 2; ++y) second.indices[y * 4] = second.indices[y * 4 + 1] = 3;
    second.transparent = 3;
    second.disposal = c.second_disposal;
    desc.frames = {first, second};
    const test::LoadedImage image = Load(MakeGif(desc));
    ASSERT_TRUE(image.ok);
    ASSERT_EQ(image.frame_count, 2);
    const uint8_t* pixels = FramePixels(image, 1);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(Show(PixelAt(pixels, 4, 0, 1)), Show(c.left_half));
    EXPECT_EQ(Show(PixelAt(pixels, 4, 1, 0)), Show(c.left_half));
    EXPECT_EQ(Show(PixelAt(pixels, 4, 3, 0)), Show(kBlue));
    EXPECT_EQ(Show(PixelAt(FramePixels(image, 0), 4, 0, 0)), Show(kRed));
  }
}

TEST_F(GifDecoderTest, RestoreToPreviousDependsOnTheFirstFramesMethod) {
  // Frame 0 fills the screen (disposal d0), frame 1 draws white in the top left corner
  // (disposal 1), frame 2 draws blue in the bottom right corner with disposal 3, and frame 3
  // draws nothing visible (a single transparent pixel) so the state after the disposal shows.
  for (const int first_disposal : {1, 0}) {
    SCOPED_TRACE(first_disposal);
    GifDescription desc;
    desc.width = 4;
    desc.height = 4;
    desc.background = 1;  // green
    desc.global_map = kFourColours;
    GifFrame f0 = SolidFrame(0, 0, 4, 4, 0);
    f0.disposal = first_disposal;
    GifFrame f1 = SolidFrame(0, 0, 2, 2, 3);
    f1.disposal = 1;
    GifFrame f2 = SolidFrame(2, 2, 2, 2, 2);
    f2.disposal = 3;
    GifFrame f3 = SolidFrame(0, 0, 1, 1, 0);
    f3.transparent = 0;
    f3.disposal = 1;
    desc.frames = {f0, f1, f2, f3};
    const test::LoadedImage image = Load(MakeGif(desc));
    ASSERT_TRUE(image.ok);
    ASSERT_EQ(image.frame_count, 4);
    const uint8_t* shown = FramePixels(image, 2);
    EXPECT_EQ(Show(PixelAt(shown, 4, 3, 3)), Show(kBlue));
    const uint8_t* after = FramePixels(image, 3);
    EXPECT_EQ(Show(PixelAt(after, 4, 0, 0)), Show(kWhite));
    EXPECT_EQ(Show(PixelAt(after, 4, 3, 0)), Show(kRed));
    // With a first frame of method 1 the whole canvas comes back as saved after frame 1;
    // otherwise only the frame's own rectangle is cleared to the background.
    EXPECT_EQ(Show(PixelAt(after, 4, 3, 3)), Show(first_disposal == 1 ? kRed : kGreen));
  }
}

TEST_F(GifDecoderTest, ThreeFramesGiveThreeDecodesAndTheirDelays) {
  GifDescription desc;
  desc.width = 3;
  desc.height = 2;
  desc.global_map = kFourColours;
  for (int i = 0; i < 3; ++i) {
    GifFrame frame = SolidFrame(0, 0, 3, 2, static_cast<uint8_t>(i));
    frame.delay = 7 * (i + 1);
    desc.frames.push_back(frame);
  }
  const std::string path = Write(MakeGif(desc));

  const test::LoadedImage image = test::LoadImagePath(path);
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.frame_count, 3);
  ASSERT_EQ(image.frames.size(), 3u);
  const Pixel colours[3] = {kRed, kGreen, kBlue};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(image.frames[static_cast<size_t>(i)].delay, 70 * (i + 1)) << i;
    EXPECT_EQ(Show(PixelAt(FramePixels(image, i), 3, 2, 1)), Show(colours[i])) << i;
  }

  // The decoder itself: one frame per call, then 0.
  ASSERT_EQ(DetectImageFormat(path.c_str()), kFormatGif);
  ImageLoadContext* context = CurrentImageLoadContext();
  EXPECT_EQ(context->frame_count, 3);
  EXPECT_EQ(context->row_depth, 32);
  std::vector<uint8_t> buffer(3 * 2 * 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(context->decoder->decode(context, buffer.data(), 12, 0), 1) << i;
  EXPECT_EQ(context->frame_delay, 210);
  EXPECT_EQ(context->decoder->decode(context, buffer.data(), 12, 0), 0);
  FinishImageLoad();
}

TEST_F(GifDecoderTest, IndexBeyondTheColourCountLeavesThePixelAlone) {
  // Written with four colours (2-bit codes), then the global map cut to its first two
  // entries: indices 2 and 3 remain in the data.
  GifDescription desc;
  desc.width = 4;
  desc.height = 1;
  desc.background = 1;
  desc.global_map = kFourColours;
  GifFrame frame = SolidFrame(0, 0, 4, 1, 0);
  frame.indices = {0, 1, 2, 3};
  desc.frames = {frame};
  std::vector<uint8_t> four = MakeGif(desc);
  ASSERT_FALSE(four.empty());
  four[10] = static_cast<uint8_t>(four[10] & ~7);  // global map size field: 2 entries
  four.erase(four.begin() + 13 + 6, four.begin() + 13 + 12);
  const test::LoadedImage image = Load(four);
  ASSERT_TRUE(image.ok);
  const uint8_t* pixels = image.rgba.data();
  EXPECT_EQ(Show(PixelAt(pixels, 4, 0, 0)), Show(kRed));
  EXPECT_EQ(Show(PixelAt(pixels, 4, 1, 0)), Show(kGreen));
  // Background index 1 (green) filled the canvas first; 2 and 3 left it.
  EXPECT_EQ(Show(PixelAt(pixels, 4, 2, 0)), Show(kGreen));
  EXPECT_EQ(Show(PixelAt(pixels, 4, 3, 0)), Show(kGreen));
}

TEST_F(GifDecoderTest, InterlacedFrameGivesTheSamePixels) {
  GifDescription desc;
  desc.width = 5;
  desc.height = 11;
  desc.global_map = kFourColours;
  GifFrame frame = SolidFrame(0, 0, 5, 11, 0);
  for (size_t i = 0; i < frame.indices.size(); ++i) frame.indices[i] = static_cast<uint8_t>(i * 7 / 3 % 4);
  desc.frames = {frame};
  GifDescription twin = desc;
  twin.frames[0].interlace = true;
  const test::LoadedImage a = Load(MakeGif(desc));
  const test::LoadedImage b = Load(MakeGif(twin));
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  ASSERT_EQ(a.rgba.size(), 5u * 11 * 4);
  EXPECT_TRUE(a.rgba == b.rgba);
  EXPECT_EQ(Show(PixelAt(b.rgba.data(), 5, 4, 10)), Show(PixelAt(a.rgba.data(), 5, 4, 10)));
}

TEST_F(GifDecoderTest, FrameBeyondTheScreenIsNotDrawn) {
  GifDescription desc;
  desc.width = 4;
  desc.height = 4;
  desc.global_map = kFourColours;
  desc.frames = {SolidFrame(0, 0, 4, 4, 0), SolidFrame(2, 0, 3, 2, 2)};  // 2 + 3 > 4
  const test::LoadedImage image = Load(MakeGif(desc));
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.frame_count, 2);
  // The second frame's buffer keeps what the core allocated.
  EXPECT_EQ(Show(PixelAt(FramePixels(image, 1), 4, 3, 0)), Show(kClear));
  EXPECT_EQ(Show(PixelAt(FramePixels(image, 0), 4, 3, 0)), Show(kRed));
}

TEST_F(GifDecoderTest, FramesBeyondTheLargestPictureAreNotDelivered) {
  // With a limit of 200 x 200 pixels a load holds at most four 100 x 100 frames.
  GifDescription desc;
  desc.width = 100;
  desc.height = 100;
  desc.global_map = kFourColours;
  for (int i = 0; i < 6; ++i) desc.frames.push_back(SolidFrame(0, 0, 1, 1, static_cast<uint8_t>(i % 4)));
  const std::vector<uint8_t> bytes = MakeGif(desc);
  SetImagePixelLimit(200 * 200);
  const test::LoadedImage image = Load(bytes);
  GifDescription large = desc;
  large.width = 201;
  large.height = 200;
  const intptr_t refused = LoadImageFile(kNewDynamicImage, Write(MakeGif(large)).c_str(), 0);
  SetImagePixelLimit(0);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.frame_count, 4);
  EXPECT_EQ(refused, 0);
  if (refused) ReleaseImage(refused);

  const test::LoadedImage all = Load(bytes);
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.frame_count, 6);
}

TEST_F(GifDecoderTest, StrayByteBeforeTheTrailerIsSteppedOver) {
  // A comment extension, then a byte that starts no record, then the trailer: the second pass
  // reads on (and the pending extension is freed, which the sanitizer build checks).
  GifDescription desc;
  desc.width = 2;
  desc.height = 2;
  desc.global_map = kFourColours;
  desc.frames = {SolidFrame(0, 0, 2, 2, 2)};
  std::vector<uint8_t> bytes = MakeGif(desc);
  ASSERT_EQ(bytes.back(), 0x3B);
  bytes.insert(bytes.end() - 1, {0x21, 0xFE, 0x03, 'a', 'b', 'c', 0x00, 0x00});
  const test::LoadedImage image = Load(bytes);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(Show(PixelAt(image.rgba.data(), 2, 1, 1)), Show(kBlue));
}

TEST_F(GifDecoderTest, RefusesDamagedFiles) {
  GifDescription desc;
  desc.width = 6;
  desc.height = 6;
  desc.global_map = kFourColours;
  desc.frames = {SolidFrame(0, 0, 6, 6, 1)};
  const std::vector<uint8_t> good = MakeGif(desc);
  ASSERT_FALSE(good.empty());
  std::vector<uint8_t> no_trailer(good.begin(), good.end() - 1);
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() - 6));
  GifDescription empty = desc;
  empty.frames.clear();
  std::vector<uint8_t> zero_width = good;
  zero_width[6] = zero_width[7] = 0;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"three bytes GIF", {'G', 'I', 'F'}}, {"header only", {'G', 'I', 'F', '8', '9', 'a'}},
      {"no trailer", no_trailer},           {"cut in the frame data", cut},
      {"no frame", MakeGif(empty)},         {"screen width 0", zero_width},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const intptr_t handle = LoadImageFile(kNewDynamicImage, Write(c.bytes).c_str(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(handle, 0);
    if (handle) ReleaseImage(handle);
  }
}

TEST_F(GifDecoderTest, FrameOfASizeNoLoadMayAllocateIsRefusedBeforeGiflibAllocatesIt) {
  // Found by fuzzing: a 72-byte file whose frame claims 65337 x 11264 pixels on a 10 x 6
  // screen made giflib allocate and fill 700 MB.
  const std::filesystem::path fixture = test::FixtureFolder() / "gif_frame_65337_wide.gif";
  ASSERT_TRUE(std::filesystem::exists(fixture));
  EXPECT_EQ(LoadImageFile(kNewDynamicImage, fixture.c_str(), 0), 0);

  // The same by hand on a frame that is allowed on its own but not with the pixel limit.
  GifDescription desc;
  desc.width = 4;
  desc.height = 4;
  desc.global_map = kFourColours;
  desc.frames = {SolidFrame(0, 0, 4, 4, 0), SolidFrame(0, 0, 40, 40, 1)};
  const std::string path = Write(MakeGif(desc));
  SetImagePixelLimit(1000);
  const intptr_t refused = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  SetImagePixelLimit(0);
  EXPECT_EQ(refused, 0);
  if (refused) ReleaseImage(refused);
  const test::LoadedImage image = test::LoadImagePath(path);
  ASSERT_TRUE(image.ok);  // without the limit the large frame is merely off the screen
  EXPECT_EQ(image.frame_count, 2);
}

TEST_F(GifDecoderTest, FrameAfterAnEmptyExtensionIsJudgedAsGiflibReadsIt) {
  // Found by fuzzing: after an extension whose first sub-block is empty giflib reads one more
  // byte as a sub-block count, so a frame two bytes further on was read by the slurp's second
  // pass but never judged, and an 80-byte file made giflib allocate 736 MB.
  GifDescription desc;
  desc.width = 4;
  desc.height = 4;
  desc.global_map = kFourColours;
  desc.frames = {SolidFrame(0, 0, 40, 40, 1)};
  std::vector<uint8_t> bytes = MakeGif(desc);
  ASSERT_FALSE(bytes.empty());
  const size_t records = 13 + 3 * kFourColours.size();  // after the screen and its colour map
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(records), {0x21, 0xFE, 0x00, 0x00, 0x00});
  const std::string path = Write(bytes);
  SetImagePixelLimit(1000);
  const intptr_t refused = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  SetImagePixelLimit(0);
  EXPECT_EQ(refused, 0);
  if (refused) ReleaseImage(refused);
  EXPECT_TRUE(test::LoadImagePath(path).ok);  // without the limit the frame is read
}

}  // namespace
}  // namespace pixolind
