// The resize made while a picture is decoded: for every decoder, whether it reports finished
// rows (JPEG, PNG) or not, the flattened and resized picture is byte for byte the one of
// FlattenImageOverWhite and ScaleImage after the load, in both pass orders and on one or
// several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/resample_internal.h"
#include "image/save_image.h"
#include "image/scale_image.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

struct Resized {
  bool ok = false;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Resized&) const = default;
};

Resized CopyOut(ImageId image) {
  Resized out;
  const Image* record = ImageExists(image);
  if (!record) return out;
  out.ok = true;
  out.width = record->width;
  out.height = record->height;
  const uint8_t* pixels = ImagePixels(record);
  out.rgba.assign(pixels, pixels + static_cast<size_t>(out.width) * out.height * 4);
  ReleaseImage(image);
  return out;
}

// The picture as the shrink made it before: load, flatten, resize.
Resized AfterTheLoad(const std::string& path, ResizeWhileDecoding::SizeRule rule) {
  const ImageId image = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  if (image == 0) return {};
  FlattenImageOverWhite(image);
  int32_t width = 0, height = 0;
  rule(GetImageWidth(image), GetImageHeight(image), &width, &height);
  EXPECT_EQ(ScaleImage(image, width, height, 0), 1);
  return CopyOut(image);
}

Resized WhileDecoding(const std::string& path, ResizeWhileDecoding::SizeRule rule, bool* followed) {
  ResizeWhileDecoding follower(rule);
  const ImageId image = LoadImageFile(kNewDynamicImage, path.c_str(), 0, &follower);
  if (image == 0) return {};
  *followed = follower.Finish(image);
  return CopyOut(image);
}

void ThirdByHalf(int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
  *new_width = width / 3;
  *new_height = height / 2;
}

void HalfByThird(int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
  *new_width = width / 2;
  *new_height = height / 3;
}

void SameSize(int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
  *new_width = width;
  *new_height = height;
}

// Transparent columns and a ramp of alpha, so that flattening changes pixels on every row.
test::Picture TranslucentPicture(int width, int height) {
  test::Picture picture = test::MakeTestPicture(width, height, 7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture.Pixel(x, y)[3] = x % 40 < 6 ? 0 : static_cast<uint8_t>(255 - (x + y) % 256 / 4);
    }
  }
  return picture;
}

class ResizeWhileDecodingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  test::TempDir dir_;
};

TEST_F(ResizeWhileDecodingTest, GivesTheBytesOfTheResizeAfterTheLoad) {
  const test::Picture photo = test::MakeTestPicture(451, 327);
  std::vector<std::string> paths;
  auto add = [&](const std::string& name, bool written) {
    ASSERT_TRUE(written) << name;
    paths.push_back(dir_.File(name));
  };
  add("photo.jpg", test::WriteJpegFile(dir_.File("photo.jpg"), photo));
  add("opaque.png", test::WritePngFile(dir_.File("opaque.png"), photo, false));
  add("translucent.png", test::WritePngFile(dir_.File("translucent.png"), TranslucentPicture(451, 327)));
  add("translucent.webp", test::WriteWebpFile(dir_.File("translucent.webp"), TranslucentPicture(451, 327), true, -1));
  // Cut in the middle of its data: the rows never reached stay opaque black.
  std::vector<uint8_t> cut = test::ReadFileBytes(dir_.File("opaque.png"));
  cut.resize(cut.size() / 2);
  test::WriteFileBytes(dir_.File("cut.png"), cut);
  paths.push_back(dir_.File("cut.png"));

  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    for (const ResizeWhileDecoding::SizeRule rule : {&ThirdByHalf, &HalfByThird}) {
      const Resized before = AfterTheLoad(path, rule);
      ASSERT_TRUE(before.ok);
      for (const int32_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        SetResampleTuning(threads, VectorLevel::kAvx512);
        bool followed = false;
        const Resized during = WhileDecoding(path, rule, &followed);
        EXPECT_TRUE(followed);
        EXPECT_TRUE(during == before);
      }
      SetResampleTuning(0, VectorLevel::kAvx512);
    }
  }
}

TEST_F(ResizeWhileDecodingTest, APictureThatKeepsItsSizeIsNotFollowed) {
  const std::string path = dir_.File("small.png");
  ASSERT_TRUE(test::WritePngFile(path, TranslucentPicture(120, 90)));
  bool followed = true;
  const Resized loaded = WhileDecoding(path, &SameSize, &followed);
  EXPECT_FALSE(followed);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.width, 120);
  EXPECT_EQ(loaded.rgba[3], 0);  // as loaded: not flattened
}

}  // namespace
}  // namespace pixolind
