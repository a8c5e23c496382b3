// SPDX-License-Identifier: GPL-3.0-or-later
// HEIF loads on two threads: each coded picture is held to the size its own file declares, not
// to the largest that any load in progress allows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/decoders/heif_plugins.h"
#include "image/codec_registry.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::HeifCodec;

class HeifDecoderThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  test::TempDir dir_;
};

// Runs `body` while another thread holds the coded-picture limit of a large real picture's
// load (4000 x 3000), as the other lane of a folder job does while libheif decodes it.
template <typename Body>
void WhileAnotherThreadLoadsALargePicture(Body body) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, done = false;
  std::thread other([&] {
    const CodedPictureLimit limit(4000, 3000);
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  body();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  other.join();
}

TEST_F(HeifDecoderThreadTest, CodedPictureBeyondItsOwnIspeIsRefusedWhateverTheOtherLoadAllows) {
  for (const HeifCodec codec : {HeifCodec::kHevc, HeifCodec::kAv1}) {
    if (test::HeifEncoderName(codec).empty()) continue;
    SCOPED_TRACE(codec == HeifCodec::kAv1 ? "AVIF" : "HEIC");
    const test::Picture picture = test::MakeTestPicture(1024, 768);
    const std::string real = dir_.File("real.heif"), lying = dir_.File("lying.heif");
    ASSERT_TRUE(test::WriteHeifFile(real, picture, {.codec = codec}));
    // The same file whose size boxes say 64 x 48: its coded picture is far larger.
    std::vector<uint8_t> bytes = test::ReadFileBytes(real);
    int patched = 0;
    for (size_t at = 0; at + 20 <= bytes.size(); ++at) {
      if (std::memcmp(&bytes[at + 4], "ispe", 4) != 0) continue;
      const uint8_t small[8] = {0, 0, 0, 64, 0, 0, 0, 48};
      std::memcpy(&bytes[at + 12], small, sizeof small);
      ++patched;
    }
    ASSERT_GT(patched, 0);
    test::WriteFileBytes(lying, bytes);

    const test::LoadedImage alone = test::LoadImagePath(real);
    ASSERT_TRUE(alone.ok);
    WhileAnotherThreadLoadsALargePicture([&] {
      EXPECT_FALSE(test::LoadImagePath(lying).ok);
      // A true file loads as it does alone.
      const test::LoadedImage beside = test::LoadImagePath(real);
      ASSERT_TRUE(beside.ok);
      EXPECT_EQ(beside.rgba, alone.rgba);
    });
  }
}

}  // namespace
}  // namespace pixolind
