// SPDX-License-Identifier: GPL-3.0-or-later
// Butteraugli measurements made side by side, as two lanes' level searches make them: the
// process's very first ones too (libjxl sets up shared state during its first call), begun while
// the preparation asked for by two lanes opens libjxl on its own thread; each the same as
// measured alone. Run under ThreadSanitizer with the threaded tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "image/perceptual_distance.h"

namespace pixolind {
namespace {

struct Pair {
  int32_t width;
  int32_t height;
  std::vector<uint8_t> original;
  std::vector<uint8_t> distorted;
};

Pair MakePair(int32_t width, int32_t height, uint32_t seed) {
  Pair pair{width, height, {}, {}};
  const size_t bytes = static_cast<size_t>(width) * 3 * static_cast<size_t>(height);
  for (size_t i = 0; i < bytes; ++i) {
    const auto v = static_cast<uint8_t>((i * 37 + seed * 101 + (i / 3 / width) * 11) & 0xFF);
    pair.original.push_back(v);
    pair.distorted.push_back(static_cast<uint8_t>(v ^ ((i + seed) % 7)));
  }
  return pair;
}

PerceptualDistances Measure(const Pair& pair) {
  return PerceptualDistancesOf(pair.original.data(), pair.distorted.data(), pair.width, pair.height, pair.width * 3);
}

TEST(PerceptualDistanceThreadTest, MeasurementsSideBySideEqualThoseMadeAlone) {
  const std::vector<Pair> pairs = {MakePair(64, 48, 1), MakePair(200, 120, 2), MakePair(33, 90, 3),
                                   MakePair(128, 128, 4)};
  std::vector<PerceptualDistances> side_by_side(2 * pairs.size());
  // The first measurements of this process: two at once, while libjxl is being prepared.
  std::thread preparing([] { PreparePerceptualDistance(); });
  PreparePerceptualDistance();
  for (size_t round = 0; round < pairs.size(); ++round) {
    const Pair& left = pairs[round];
    const Pair& right = pairs[(round + 1) % pairs.size()];
    std::thread other([&] { side_by_side[2 * round + 1] = Measure(right); });
    side_by_side[2 * round] = Measure(left);
    other.join();
  }
  preparing.join();
  for (size_t round = 0; round < pairs.size(); ++round) {
    SCOPED_TRACE(round);
    const PerceptualDistances left = Measure(pairs[round]);
    const PerceptualDistances right = Measure(pairs[(round + 1) % pairs.size()]);
    EXPECT_GT(left.norm3, 0);
    EXPECT_EQ(side_by_side[2 * round].norm3, left.norm3);
    EXPECT_EQ(side_by_side[2 * round].maximum, left.maximum);
    EXPECT_EQ(side_by_side[2 * round + 1].norm3, right.norm3);
    EXPECT_EQ(side_by_side[2 * round + 1].maximum, right.maximum);
  }
}

}  // namespace
}  // namespace pixolind
