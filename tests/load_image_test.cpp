// SPDX-License-Identifier: GPL-3.0-or-later
// LoadImageFile with small fake decoders (detection order, the file's life, refused sizes,
// 24-bit rows, frames and delays) and detection by content with the real codecs.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::TempDir;

// A fake file is one text line: "FAKE <claimed by> <width> <height> <row depth> <frames>",
// e.g. "FAKE AB 3 2 24 1" is claimed by the fakes A and B. No real decoder claims it.
struct FakeFile {
  char claimed_by[8] = {};
  int width = 0, height = 0, row_depth = 0, frames = 0;
};

bool ParseFake(FILE* file, FakeFile* fake) {
  char line[128] = {};
  if (!std::fgets(line, sizeof line, file)) return false;
  return std::sscanf(line, "FAKE %7s %d %d %d %d", fake->claimed_by, &fake->width, &fake->height, &fake->row_depth,
                     &fake->frames) == 5;
}

// What the fakes saw, reset by each test.
struct FakeLog {
  std::vector<std::string> checks;  // "A" or "B", in calling order
  std::vector<long> check_offsets;  // file position when check was entered
  bool slots_dirty = false;         // a check found a slot left non-zero
  std::vector<int32_t> pitches;     // one per decode call
  int cleanups = 0;
  int decodes = 0;
};
FakeLog g_log;

constexpr uint32_t kFakeA = 0x41454B46;  // "FKEA"
constexpr uint32_t kFakeB = 0x42454B46;

int32_t CheckFake(ImageLoadContext* context, char letter) {
  g_log.checks.push_back(std::string(1, letter));
  g_log.check_offsets.push_back(std::ftell(context->file));
  for (void* slot : context->slots) g_log.slots_dirty |= slot != nullptr;
  context->slots[0] = &g_log;  // left behind for the next decoder's check to find
  FakeFile fake;
  if (!ParseFake(context->file, &fake) || !std::strchr(fake.claimed_by, letter)) return 0;
  context->width = fake.width;
  context->height = fake.height;
  context->row_depth = fake.row_depth;
  context->file_depth = fake.row_depth;
  if (fake.frames > 1) context->frame_count = fake.frames;
  return 1;
}
int32_t CheckFakeA(ImageLoadContext* context) { return CheckFake(context, 'A'); }
int32_t CheckFakeB(ImageLoadContext* context) { return CheckFake(context, 'B'); }

// Writes pixel (x, y) of frame f as R = 10 x + f, G = 10 y, B = 200 (and A = 128 in RGBA rows),
// and sets the frame's delay to 100 (f + 1) ms.
int32_t DecodeFake(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t /*flags*/) {
  const int frame = g_log.decodes++;
  g_log.pitches.push_back(pitch);
  const int bytes = context->row_depth == 32 ? 4 : 3;
  for (int y = 0; y < context->height; ++y) {
    for (int x = 0; x < context->width; ++x) {
      uint8_t* p = buffer + static_cast<ptrdiff_t>(y) * pitch + x * bytes;
      p[0] = static_cast<uint8_t>(10 * x + frame);
      p[1] = static_cast<uint8_t>(10 * y);
      p[2] = 200;
      if (bytes == 4) p[3] = 128;
    }
  }
  context->frame_delay = 100 * (frame + 1);
  return 1;
}

void CleanupFake(ImageLoadContext* context) {
  ++g_log.cleanups;
  context->slots[0] = nullptr;
}

const ImageDecoder kFakeDecoderA{CheckFakeA, DecodeFake, CleanupFake, kFakeA};
const ImageDecoder kFakeDecoderB{CheckFakeB, DecodeFake, CleanupFake, kFakeB};

size_t OpenFileCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class LoadImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The real decoders first, as at start-up; the fakes after them claim only fake files.
    test::InitCodecsOnce();
    static const bool registered = [] {
      RegisterImageDecoder(&kFakeDecoderA);
      RegisterImageDecoder(&kFakeDecoderB);
      return true;
    }();
    (void)registered;
  }
  void SetUp() override { g_log = FakeLog{}; }

  std::string WriteFake(const std::string& line, const std::string& name = "fake.bin") {
    const std::string path = dir_.File(name);
    test::WriteFileText(path, line + "\n");
    return path;
  }

  TempDir dir_;
};

TEST_F(LoadImageTest, FirstDecoderInRegistrationOrderWins) {
  Image* image = ImageExists(LoadImageFile(kNewDynamicImage, WriteFake("FAKE BA 2 2 32 1").c_str(), 0));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->format_id, kFakeA);
  EXPECT_EQ(g_log.checks, (std::vector<std::string>{"A"}));  // B is not asked
  ReleaseImage(ImageHandle(image));

  g_log = FakeLog{};
  image = ImageExists(LoadImageFile(kNewDynamicImage, WriteFake("FAKE B 2 2 32 1").c_str(), 0));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->format_id, kFakeB);
  EXPECT_EQ(g_log.checks, (std::vector<std::string>{"A", "B"}));
  // Each check starts at the file's beginning with clean slots, whatever the one before did.
  EXPECT_EQ(g_log.check_offsets, (std::vector<long>{0, 0}));
  EXPECT_FALSE(g_log.slots_dirty);
  EXPECT_EQ(g_log.cleanups, 1);
  ReleaseImage(ImageHandle(image));
}

TEST_F(LoadImageTest, NothingIsLeftOpenOrAllocatedWhenNoImageIsMade) {
  struct Case {
    const char* name;
    std::string line;
    uint64_t pixel_limit;
    int cleanups;  // a matched decoder is always cleaned up
  };
  const Case cases[] = {
      {"claimed by no decoder", "FAKE - 2 2 32 1", 0, 0},
      {"width 0", "FAKE A 0 5 32 1", 0, 1},
      {"height 0", "FAKE A 5 0 24 1", 0, 1},
      {"side over 32767", "FAKE A 32768 1 32 1", 0, 1},
      {"allocation refused by the pixel limit", "FAKE A 20 20 32 1", 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log = FakeLog{};
    const std::string path = WriteFake(c.line);
    const size_t files_before = OpenFileCount();
    SetImagePixelLimit(c.pixel_limit);
    const intptr_t handle = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
    SetImagePixelLimit(0);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(g_log.decodes, 0);
    EXPECT_EQ(g_log.cleanups, c.cleanups);
    EXPECT_EQ(OpenFileCount(), files_before);
    EXPECT_EQ(CurrentImageLoadContext()->file, nullptr);
    if (handle) ReleaseImage(handle);
  }
  EXPECT_EQ(DetectImageFormat(dir_.File("missing.bin").c_str()), 0u);
}

TEST_F(LoadImageTest, TwentyFourBitRowsArriveAsOpaqueRgba) {
  const size_t files_before = OpenFileCount();
  Image* image = ImageExists(LoadImageFile(kNewDynamicImage, WriteFake("FAKE A 3 4 24 1").c_str(), 0));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(OpenFileCount(), files_before);
  EXPECT_EQ(g_log.pitches, (std::vector<int32_t>{12}));  // 3 x 3 bytes rounded up to 4
  EXPECT_EQ(image->depth, 32);
  EXPECT_EQ(image->file_depth, 24);
  const uint8_t* pixels = ImagePixels(image);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 3; ++x) {
      const uint8_t* p = pixels + (y * 3 + x) * 4;
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4),
                (std::vector<uint8_t>{static_cast<uint8_t>(10 * x), static_cast<uint8_t>(10 * y), 200, 255}))
          << x << "," << y;
    }
  }
  ReleaseImage(ImageHandle(image));
}

TEST_F(LoadImageTest, TwoFramesKeepTheirPixelsAndDelays) {
  for (const int row_depth : {32, 24}) {
    SCOPED_TRACE(row_depth);
    g_log = FakeLog{};
    Image* image = ImageExists(
        LoadImageFile(kNewDynamicImage, WriteFake("FAKE A 5 2 " + std::to_string(row_depth) + " 2").c_str(), 0));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(g_log.decodes, 2);
    ASSERT_EQ(image->frame_count, 2);
    ASSERT_NE(image->frames, nullptr);
    ASSERT_EQ(image->frames->size(), 2u);
    EXPECT_EQ(image->current_frame, 0);
    const ImageFrame& first = (*image->frames)[0];
    const ImageFrame& second = (*image->frames)[1];
    EXPECT_EQ(first.bitmap, image->bitmap);
    EXPECT_EQ(first.delay, 100);
    EXPECT_EQ(second.delay, 200);
    ASSERT_NE(second.bitmap, nullptr);
    const uint8_t alpha = row_depth == 32 ? 128 : 255;
    const uint8_t* p = second.bitmap->pixels + (1 * 5 + 4) * 4;  // pixel (4, 1) of frame 1
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{41, 10, 200, alpha}));
    p = ImagePixels(image) + (1 * 5 + 4) * 4;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{40, 10, 200, alpha}));
    ReleaseImage(ImageHandle(image));
  }
}

TEST_F(LoadImageTest, RealFormatsAreFoundByContentNotByName) {
  const test::Picture picture = test::MakeTestPicture(9, 7);
  const std::string png_as_jpg = dir_.File("photo.jpg");
  const std::string jpg_as_png = dir_.File("drawing.png");
  ASSERT_TRUE(test::WritePngFile(png_as_jpg, picture));
  ASSERT_TRUE(test::WriteJpegFile(jpg_as_png, picture));
  struct Case {
    std::string path;
    uint32_t id;
  };
  const Case cases[] = {{png_as_jpg, kFormatPng}, {jpg_as_png, kFormatJpeg}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DetectImageFormat(c.path.c_str()), c.id);
    FinishImageLoad();
    Image* image = ImageExists(LoadImageFile(kNewDynamicImage, c.path.c_str(), 0));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->format_id, c.id);
    EXPECT_EQ(image->width, 9);
    EXPECT_EQ(image->height, 7);
    ReleaseImage(ImageHandle(image));
  }
  // The PNG's pixels arrive unchanged.
  Image* image = ImageExists(LoadImageFile(kNewDynamicImage, png_as_jpg.c_str(), 0));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(0, std::memcmp(ImagePixels(image), picture.rgba.data(), picture.rgba.size()));
  ReleaseImage(ImageHandle(image));
  // A start-of-image marker followed by text is refused by the JPEG decoder and then by the
  // PNG decoder; no fake is fooled either.
  const std::string fake_jpeg = dir_.File("fake.jpg");
  test::WriteFileBytes(fake_jpeg, {0xFF, 0xD8, 'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(LoadImageFile(kNewDynamicImage, fake_jpeg.c_str(), 0), 0);
}

TEST_F(LoadImageTest, FuzzSeedsLoadAsTheirFormat) {
  // The fuzz targets start from these files; each must stay a valid file of its format.
  const std::pair<const char*, uint32_t> formats[] = {{"png", kFormatPng}, {"jpeg", kFormatJpeg}, {"gif", kFormatGif}};
  for (const auto& [folder, id] : formats) test::ExpectSeedsLoadAs(folder, id);
}

// Small files made for this test suite and inputs found while fuzzing: each loads as listed
// (0 x 0 = refused) without a sanitizer finding. The refused JPEG 2000 files declare thousands
// of tiles or components, or a palette of 255 channels, which would cost the library seconds
// and gigabytes.
TEST_F(LoadImageTest, KeptFixturesLoadAsListed) {
  using Rgba = std::array<int, 4>;
  struct Fixture {
    const char* file;
    uint32_t format;
    int32_t width;
    int32_t height;
    std::optional<Rgba> first_pixel;
  };
  const Fixture fixtures[] = {
      {"bmp_rgb24.bmp", kFormatBmp, 5, 3, std::nullopt},
      {"bmp_rle8.bmp", kFormatBmp, 4, 3, std::nullopt},
      {"bmp_rle4.bmp", kFormatBmp, 5, 3, std::nullopt},
      {"bmp_1bit.bmp", kFormatBmp, 10, 2, std::nullopt},
      {"jp2k_rgb8.j2k", kFormatJpeg2000, 24, 16, Rgba{0, 0, 0, 255}},
      {"jp2k_rgba8.jp2", kFormatJpeg2000, 16, 12, Rgba{0, 0, 128, 0}},
      {"jp2k_rgb12.j2k", kFormatJpeg2000, 16, 12, std::nullopt},
      {"jp2k_sycc420.jp2", kFormatJpeg2000, 15, 9, std::nullopt},
      {"jp2k_palette_3_channels.jp2", kFormatJpeg2000, 64, 64, Rgba{10, 20, 30, 255}},
      {"jp2k_palette_255_channels.jp2", kFormatJpeg2000, 0, 0, std::nullopt},
      {"jp2k_many_tiles.j2k", kFormatJpeg2000, 0, 0, std::nullopt},
      {"jp2k_many_components.j2k", kFormatJpeg2000, 0, 0, std::nullopt},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.file);
    const std::string path = (test::FixtureFolder() / f.file).string();
    ASSERT_TRUE(std::filesystem::exists(path));
    const test::LoadedImage loaded = test::LoadImagePath(path);
    EXPECT_EQ(loaded.ok, f.width > 0);
    EXPECT_EQ(loaded.width, f.width);
    EXPECT_EQ(loaded.height, f.height);
    if (!loaded.ok) continue;
    EXPECT_EQ(loaded.format, f.format);
    if (f.first_pixel) {
      EXPECT_EQ(loaded.At(0, 0), *f.first_pixel);
    }
  }
}

}  // namespace
}  // namespace pixolind
