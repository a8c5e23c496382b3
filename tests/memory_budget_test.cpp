// SPDX-License-Identifier: GPL-3.0-or-later
// The load memory budget: real pictures of every format load within it and are refused below
// it, their estimate covers what the load really takes, files cut short still load as far as
// their data goes, and the GIF decoder keeps two screens, not three.
#include "image/memory_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "image/pixel_memory.h"
#include "image/resized_load.h"
#include "image/save_image.h"
#include "support/child_load.h"
#include "support/hostile_files.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

class MemoryBudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void TearDown() override {
    SetLoadMemoryBudget(0);
    SetLoadChecksumsIgnored(false);
  }

  // Real files of 1200 x 1000 pixels, above the size that is always in proportion to its file.
  struct RealFile {
    const char* name;
    uint32_t format;
    std::string path;
  };
  std::vector<RealFile> WriteRealFiles() {
    const test::Picture picture = test::MakeTestPicture(1200, 1000);
    std::vector<RealFile> files = {
        {"bmp", kFormatBmp, dir_.File("photo.bmp")},           {"jpeg", kFormatJpeg, dir_.File("photo.jpg")},
        {"jpeg2000", kFormatJpeg2000, dir_.File("photo.j2k")}, {"png", kFormatPng, dir_.File("photo.png")},
        {"tiff", kFormatTiff, dir_.File("photo.tif")},         {"webp", kFormatWebp, dir_.File("photo.webp")}};
    EXPECT_EQ(WriteImageWithEncoder(files[0].path.c_str(), picture.rgba.data(), kFormatBmp, picture.width,
                                    picture.height, picture.width * 4, 32, 0, 7, 24),
              1);
    EXPECT_TRUE(test::WriteJpegFile(files[1].path, picture));
    EXPECT_EQ(WriteImageWithEncoder(files[2].path.c_str(), picture.rgba.data(), kFormatJpeg2000, picture.width,
                                    picture.height, picture.width * 4, 32, 0, 7, 4),
              1);
    EXPECT_TRUE(test::WritePngFile(files[3].path, picture, false));
    EXPECT_TRUE(test::WriteTiffFile(files[4].path, picture));
    EXPECT_EQ(WriteImageWithEncoder(files[5].path.c_str(), picture.rgba.data(), kFormatWebp, picture.width,
                                    picture.height, picture.width * 4, 32, 0, 7, 24),
              1);
    return files;
  }

  test::TempDir dir_;
};

TEST_F(MemoryBudgetTest, BudgetIsTheSetOneOrWhatTheMachineCanGive) {
  SetLoadMemoryBudget(123 * kMiB);
  EXPECT_EQ(LoadMemoryBudget(), 123 * kMiB);
  SetLoadMemoryBudget(0);
  const uint64_t machine = LoadMemoryBudget();
  EXPECT_GT(machine, 0u);
  EXPECT_LT(machine, AvailableMemoryNow());
}

TEST_F(MemoryBudgetTest, LoadsRunningTogetherShareTheBudget) {
  ImageLoadContext first{}, second{};
  first.memory_budget = second.memory_budget = 100 * kMiB;
  ASSERT_TRUE(LoadFitsBudget(&first, 60 * kMiB, 0, 0));
  EXPECT_TRUE(LoadFitsBudget(&second, 40 * kMiB, 0, 0));
  // A new estimate replaces the load's own reservation; an ended load gives its share back.
  EXPECT_TRUE(LoadFitsBudget(&first, 20 * kMiB, 0, 0));
  EXPECT_TRUE(LoadFitsBudget(&second, 80 * kMiB, 0, 0));
  ReleaseLoadMemory(&first);
  EXPECT_TRUE(LoadFitsBudget(&second, 100 * kMiB, 0, 0));
  ReleaseLoadMemory(&second);
  EXPECT_EQ(second.reserved_bytes, 0u);
}

TEST_F(MemoryBudgetTest, ThreadKeepingAPictureIsRefusedRatherThanWaitForItself) {
  ImageLoadContext first{}, second{};
  first.memory_budget = second.memory_budget = 100 * kMiB;
  KeptLoadMemory kept;
  ASSERT_TRUE(LoadFitsBudget(&first, 60 * kMiB, 0, 0));
  kept.Take(&first);
  EXPECT_FALSE(LoadFitsBudget(&second, 60 * kMiB, 0, 0));
  EXPECT_TRUE(LoadFitsBudget(&second, 40 * kMiB, 0, 0));
  ReleaseLoadMemory(&second);
  kept.Release();
  EXPECT_TRUE(LoadFitsBudget(&second, 100 * kMiB, 0, 0));
  ReleaseLoadMemory(&second);
}

TEST_F(MemoryBudgetTest, ShrinkLoadCountsWhatItHoldsAndKeepsItsShare) {
  const std::string path = dir_.File("big.png");
  ASSERT_TRUE(test::WritePngFile(path, test::MakeTestPicture(2100, 900), false));
  const test::LoadedImage plain = test::LoadImagePath(path);
  ASSERT_TRUE(plain.ok);
  const uint64_t whole_picture = CurrentImageLoadContext()->estimated_peak;
  const SizeRule halve = [](int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
    *new_width = width / 2;
    *new_height = height / 2;
  };
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    SetRowStreaming(streamed);
    KeptLoadMemory kept;
    const ImageId image = LoadResizedImage(path.c_str(), halve, &kept);
    ASSERT_NE(image, 0);
    const uint64_t estimate = CurrentImageLoadContext()->estimated_peak;
    if (streamed) {
      // Rows in flight and the resized picture, not the full-size one.
      EXPECT_GE(estimate, PictureBytes(1050, 450));
      EXPECT_LT(estimate, whole_picture);
    } else {
      EXPECT_EQ(estimate, whole_picture + PictureBytes(1050, 450));
    }
    EXPECT_EQ(CurrentImageLoadContext()->reserved_bytes, 0u);
    EXPECT_EQ(kept.bytes(), estimate);
    ReleaseImage(image);
    kept.Release();
    // Below its estimate, the shrink's load is refused and keeps nothing.
    SetLoadMemoryBudget(estimate - 1);
    KeptLoadMemory refused;
    EXPECT_EQ(LoadResizedImage(path.c_str(), halve, &refused), 0);
    EXPECT_EQ(refused.bytes(), 0u);
    SetLoadMemoryBudget(0);
  }
  SetRowStreaming(true);
}

TEST_F(MemoryBudgetTest, RealPicturesLoadWithinTheBudgetAndAreRefusedBelowIt) {
  for (const RealFile& file : WriteRealFiles()) {
    SCOPED_TRACE(file.name);
    SetLoadMemoryBudget(256 * kMiB);
    const test::LoadedImage loaded = test::LoadImagePath(file.path);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.format, file.format);
    EXPECT_EQ(loaded.width, 1200);
    const uint64_t estimate = CurrentImageLoadContext()->estimated_peak;
    EXPECT_GE(estimate, PictureBytes(1200, 1000));

    // Below the estimate the load is refused and leaves no picture behind.
    SetLoadMemoryBudget(estimate - 1);
    const size_t pixels_before = PixelMemoryInUse();
    EXPECT_FALSE(test::LoadImagePath(file.path).ok);
    EXPECT_EQ(PixelMemoryInUse(), pixels_before);
    SetLoadMemoryBudget(estimate);
    EXPECT_TRUE(test::LoadImagePath(file.path).ok);
  }
}

TEST_F(MemoryBudgetTest, EstimateCoversWhatTheLoadTakes) {
  std::vector<RealFile> files = WriteRealFiles();
  // The costliest layout the rules let through for its codestream: 4 x 4 code-blocks and five
  // decomposition levels, with just enough tile data for its records.
  test::CodestreamLayout layout;
  layout.width = layout.height = 512;
  layout.components = 3;
  layout.cblk_exponent = 2;
  layout.levels = 5;
  layout.data_bytes = 40000;
  files.push_back({"jpeg2000 of 4 x 4 code-blocks", kFormatJpeg2000, dir_.File("blocks.j2k")});
  test::WriteFileBytes(files.back().path, test::HostileCodestream(layout));
  for (const RealFile& file : files) {
    SCOPED_TRACE(file.name);
    const test::ChildLoad load = test::LoadInChild(file.path);
    ASSERT_TRUE(load.ran);
    ASSERT_TRUE(load.loaded);
    // The high-water mark also holds allocator slack and, under a sanitizer, shadow memory.
    EXPECT_LE(load.growth, load.estimated_peak + load.estimated_peak / 4 + 8 * kMiB)
        << "estimate " << load.estimated_peak << ", measured " << load.growth;
  }
}

TEST_F(MemoryBudgetTest, FilesCutShortStillLoadAsFarAsTheirDataGoes) {
  for (const RealFile& file : WriteRealFiles()) {
    // OpenJPEG refuses a cut codestream, libwebp's demuxer a cut chunk, and the TIFF decoder a
    // strip that runs past the end of the file.
    if (file.format == kFormatJpeg2000 || file.format == kFormatWebp || file.format == kFormatTiff) continue;
    SCOPED_TRACE(file.name);
    std::vector<uint8_t> bytes = test::ReadFileBytes(file.path);
    bytes.resize(bytes.size() / 2);
    const test::LoadedImage loaded = test::LoadImageBytes(bytes, std::string("half.") + file.name);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.width, 1200);
    EXPECT_EQ(loaded.height, 1000);
  }
}

TEST_F(MemoryBudgetTest, FlatPicturesAtTheirLibrariesBestRatioStillLoad) {
  // One colour over 32767 x 64 pixels: as much picture for each byte of file as complete files
  // of these formats can carry.
  const test::Picture flat = test::MakeSolidPicture(32767, 64, 200, 40, 90);
  const std::string png = dir_.File("flat.png"), jpeg = dir_.File("flat.jpg");
  ASSERT_TRUE(test::WritePngFile(png, flat, false));
  ASSERT_TRUE(test::WriteJpegFile(jpeg, flat, 10));
  for (const std::string& path : {png, jpeg}) {
    SCOPED_TRACE(path);
    const test::LoadedImage loaded = test::LoadImagePath(path);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.width, 32767);
  }
}

TEST_F(MemoryBudgetTest, GifScreenOfOneFrameTakesTwoScreenBuffers) {
  // A 1 x 1 frame on a 1024 x 1024 screen is within proportion; the canvas and the picture are
  // all a single frame needs, with no saved copy of the canvas beside them.
  const std::string path = dir_.File("screen.gif");
  test::WriteFileBytes(path, test::HostileGif(1024, 1024, 1));
  const test::ChildLoad load = test::LoadInChild(path);
  ASSERT_TRUE(load.ran);
  ASSERT_TRUE(load.loaded);
  EXPECT_EQ(load.pixel_peak, 2 * PictureBytes(1024, 1024));
  EXPECT_LE(load.growth, 3 * PictureBytes(1024, 1024));
}

TEST_F(MemoryBudgetTest, PngChecksumsAreIgnoredOnlyWhenAsked) {
  const test::Picture picture = test::MakeTestPicture(8, 8);
  const std::string path = dir_.File("crc.png");
  ASSERT_TRUE(test::WritePngFile(path, picture, false));
  std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  bytes[29] ^= 0xFF;  // the IHDR chunk's CRC
  test::WriteFileBytes(path, bytes);
  EXPECT_FALSE(test::LoadImagePath(path).ok);
  SetLoadChecksumsIgnored(true);
  const test::LoadedImage loaded = test::LoadImagePath(path);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.At(3, 5)[1], picture.Pixel(3, 5)[1]);
}

TEST_F(MemoryBudgetTest, StoreSlotThatCannotBeAllocatedIsAFailureNotAnException) {
  EXPECT_EQ(AllocateImage(ImageId{1} << 60, 1, 1, 0, 0), nullptr);
}

}  // namespace
}  // namespace pixolind
