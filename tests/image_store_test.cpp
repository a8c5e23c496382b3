// SPDX-License-Identifier: GPL-3.0-or-later
// The image store: numbered slots and dynamic handles, fill modes, release and lookups.
#include "image/image_store.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pixolind {
namespace {

// Checks the image store through its public calls. AllocateImage makes an image under a slot
// number or, with kNewDynamicImage, under a handle that ImageHandle returns, and lookups by that
// id then show whether the image is alive. The store is state shared by the tests, so each one
// starts with InitImageStore, which the slot test relies on for its count of 16, and ends with
// ReleaseAllImages.
class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { InitImageStore(); }
  void TearDown() override { ReleaseAllImages(); }
};

TEST_F(ImageStoreTest, DynamicImageLivesUntilReleased) {
  Image* image = AllocateImage(kNewDynamicImage, 5, 3, 0, 0);
  ASSERT_NE(image, nullptr);
  const ImageId handle = ImageHandle(image);
  EXPECT_EQ(ImageExists(handle), image);
  EXPECT_EQ(GetImageWidth(handle), 5);
  EXPECT_EQ(GetImageHeight(handle), 3);
  EXPECT_EQ(GetImageDepth(handle), 32);
  EXPECT_EQ(GetImageDepth(handle, -2), 32);
  EXPECT_EQ(image->frame_count, 1);
  EXPECT_EQ(image->format_id, 0u);
  EXPECT_NE(GetImageDisplayObject(handle), nullptr);
  ReleaseImage(handle);
  EXPECT_EQ(ImageExists(handle), nullptr);
}

// The low byte of the colour is red and pixels are stored red first, so mode 1 turns 0x336699 into
// 99 66 33 FF. Mode 2 leaves zeros even when a colour is given.
TEST_F(ImageStoreTest, FillModes) {
  const struct {
    int32_t mode;
    uint32_t colour;
    uint8_t expected[4];
  } cases[] = {
      {0, 0x123456, {0, 0, 0, 0}},  // as allocated: zero-filled
      {1, 0x0000FF, {0xFF, 0x00, 0x00, 0xFF}},
      {1, 0x336699, {0x99, 0x66, 0x33, 0xFF}},
      {2, 0x0000FF, {0, 0, 0, 0}},  // transparent black
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Image* image = AllocateImage(kNewDynamicImage, 7, 2, c.mode, c.colour);
    ASSERT_NE(image, nullptr);
    for (int i = 0; i < 7 * 2; ++i) EXPECT_EQ(std::memcmp(ImagePixels(image) + 4 * i, c.expected, 4), 0);
    ReleaseImage(ImageHandle(image));
  }
}

TEST_F(ImageStoreTest, NumberedSlotsGrowAndReplace) {
  ASSERT_EQ(ImageSlotCount(), 16u);
  Image* first = AllocateImage(40, 2, 2, 1, 0x0000FF);
  ASSERT_NE(first, nullptr);
  // Slot 40 does not fit in 16 entries, and the table grows to 40 + 16 = 56.
  EXPECT_EQ(ImageSlotCount(), 56u);
  EXPECT_EQ(GetImageWidth(40), 2);

  // The slot's old image is released first; the id then names the new one.
  Image* second = AllocateImage(40, 9, 4, 2, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetImageWidth(40), 9);
  EXPECT_EQ(ImagePixels(second)[0], 0);

  ReleaseImage(40);
  EXPECT_EQ(ImageExists(40), nullptr);
  EXPECT_EQ(GetImageWidth(40), 0);
  EXPECT_EQ(GetImageDisplayObject(40), nullptr);
  EXPECT_NE(AllocateImage(40, 1, 1, 0, 0), nullptr);  // the slot is reused
}

TEST_F(ImageStoreTest, RefusedSizesReserveNothing) {
  for (const auto& size : {std::pair{0, 5}, {5, 0}, {-3, 5}, {32768, 1}, {1, 32768}}) {
    SCOPED_TRACE(size.first);
    EXPECT_EQ(AllocateImage(kNewDynamicImage, size.first, size.second, 0, 0), nullptr);
    EXPECT_EQ(AllocateImage(3, size.first, size.second, 0, 0), nullptr);
    // A refusal must leave the numbered slot empty as well.
    EXPECT_EQ(ImageExists(3), nullptr);
  }
  // 32767 is the longest side accepted, one less than the refused 32768.
  EXPECT_NE(AllocateImage(kNewDynamicImage, 32767, 1, 0, 0), nullptr);
}

TEST_F(ImageStoreTest, ReleaseAllEndsEveryImage) {
  Image* a = AllocateImage(kNewDynamicImage, 2, 2, 0, 0);
  Image* b = AllocateImage(kNewDynamicImage, 2, 2, 0, 0);
  ASSERT_NE(AllocateImage(0, 2, 2, 0, 0), nullptr);
  const ImageId ha = ImageHandle(a), hb = ImageHandle(b);
  // The id -1 releases dynamic images and numbered slots alike.
  ReleaseImage(-1);
  EXPECT_EQ(ImageExists(ha), nullptr);
  EXPECT_EQ(ImageExists(hb), nullptr);
  EXPECT_EQ(ImageExists(0), nullptr);
  ReleaseImage(ha);  // absent: nothing happens
}

}  // namespace
}  // namespace pixolind
