// SPDX-License-Identifier: GPL-3.0-or-later
// libheif and libavif are opened by the first load or save that needs them; folder lanes may
// make that first call at the same moment. This process has made none before the test.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "image/codec_registry.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/library_decoders.h"
#include "support/load_helpers.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

TEST(CodecLibrariesThreadTest, FirstHeifLoadsAndAvifSavesOnSeveralThreadsAtOnce) {
  test::InitCodecsOnce();
  test::TempDir dir;
  const test::Picture picture = test::MakeTestPicture(96, 64);
  const std::string heif = dir.File("in.heic");
  // The second attempt, with AV1, runs only if the default codec cannot write the fixture.
  const bool heif_written =
      test::WriteHeifFile(heif, picture) || test::WriteHeifFile(heif, picture, {.codec = test::HeifCodec::kAv1});
  if (!heif_written) GTEST_SKIP() << "libheif has no encoder for the fixture";

  constexpr int kEach = 2;
  // Counts two loading and two saving threads; none passes until all four have arrived, so their
  // first codec calls overlap.
  std::barrier start(2 * kEach);
  // Each thread writes only its own element. Elements are int because vector<bool> packs
  // neighbours into shared storage, where such writes would race.
  std::vector<int> loaded(kEach, 0), saved(kEach, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    // The index is captured by value since the loop changes it; everything else is by reference
    // and outlives the threads thanks to the joins below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const test::LoadedImage image = test::LoadImagePath(heif);
      loaded[i] = image.ok && image.width == picture.width && image.height == picture.height;
    });
    threads.emplace_back([&, i] {
      // Built ahead of the barrier so that the save follows the release directly.
      const std::string out = dir.File("out" + std::to_string(i) + ".avif");
      start.arrive_and_wait();
      saved[i] = WriteImageWithEncoder(out.c_str(), picture.rgba.data(), kFormatAvif, picture.width, picture.height,
                                       picture.width * 4, 32, 0, 5, 24);
    });
  }
  // Joining makes the results visible here, and destroying a joinable std::thread would end the
  // process.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(loaded[i], 1) << "load " << i;
    EXPECT_EQ(saved[i], 1) << "save " << i;
    // Decoding the output shows that a save reporting 1 also left a readable file of the right
    // size.
    const test::DecodedRgb decoded = test::DecodeAvifWithLibavif(dir.File("out" + std::to_string(i) + ".avif"));
    EXPECT_TRUE(decoded.ok && decoded.width == picture.width && decoded.height == picture.height) << "save " << i;
  }
}

}  // namespace
}  // namespace pixolind
