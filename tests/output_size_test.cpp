// SPDX-License-Identifier: GPL-3.0-or-later
// Size choices: the program's rule unchanged, limits met exactly, never enlarged, odd and tiny
// targets.
#include "jobs/output_size.h"

#include <gtest/gtest.h>

namespace pixolind {
namespace {

ShrinkSettings Choice(int64_t choice, int64_t a = 0, int64_t b = 0) {
  ShrinkSettings settings;
  settings.size_choice = choice;
  if (choice == kSizeLongestSide) settings.max_side = a;
  if (choice == kSizeFitBox) settings.fit_width = a, settings.fit_height = b;
  if (choice == kSizePercent) settings.scale_percent = a;
  return settings;
}

TEST(OutputSizeTest, Choices) {
  const struct {
    const char* name;
    ShrinkSettings settings;
    int32_t w, h, out_w, out_h;
  } cases[] = {
      // The rule, as it always was (a side of 0 included: the resize refuses it).
      {"rule", Choice(kSizeByRule), 6000, 4000, 2000, 1333},
      {"rule 2000", Choice(kSizeByRule), 2001, 10, 1000, 5},
      {"rule stays", Choice(kSizeByRule), 2000, 2000, 2000, 2000},
      {"rule to 0", Choice(kSizeByRule), 9000, 2, 3000, 0},
      // Longest side: the longer side lands exactly on the limit; the other rounds to nearest.
      {"landscape", Choice(kSizeLongestSide, 1920), 6000, 4000, 1920, 1280},
      {"portrait", Choice(kSizeLongestSide, 1920), 3000, 4000, 1440, 1920},
      {"rounds half up", Choice(kSizeLongestSide, 100), 400, 202, 100, 51},
      {"square", Choice(kSizeLongestSide, 7), 10, 10, 7, 7},
      {"within", Choice(kSizeLongestSide, 1920), 1920, 1080, 1920, 1080},
      {"never enlarged", Choice(kSizeLongestSide, 5000), 640, 480, 640, 480},
      {"extreme aspect", Choice(kSizeLongestSide, 1920), 32767, 3, 1920, 1},
      {"side of 1", Choice(kSizeLongestSide, 1), 6000, 4000, 1, 1},
      {"1 pixel picture", Choice(kSizeLongestSide, 1), 1, 1, 1, 1},
      // Box: the side whose ratio to the box is larger reaches the box's edge.
      {"box by width", Choice(kSizeFitBox, 1920, 1080), 6000, 4000, 1620, 1080},
      {"box by height", Choice(kSizeFitBox, 1000, 1000), 3000, 4000, 750, 1000},
      {"box wide", Choice(kSizeFitBox, 800, 800), 4000, 1000, 800, 200},
      {"box exact aspect", Choice(kSizeFitBox, 300, 200), 600, 400, 300, 200},
      {"box within", Choice(kSizeFitBox, 1920, 1080), 1080, 1080, 1080, 1080},
      {"box one side over", Choice(kSizeFitBox, 1920, 1080), 1000, 2000, 540, 1080},
      {"box 1x1", Choice(kSizeFitBox, 1, 1), 5000, 20, 1, 1},
      // Percent: each side rounded to nearest, at least 1.
      {"half", Choice(kSizePercent, 50), 6000, 4001, 3000, 2001},
      {"one percent", Choice(kSizePercent, 1), 149, 150, 1, 2},
      {"rounds to 0", Choice(kSizePercent, 1), 40, 2, 1, 1},
      {"hundred", Choice(kSizePercent, 100), 640, 480, 640, 480},
      // Values no choice offers (a hand-edited file) keep the picture's size.
      {"side 0", Choice(kSizeLongestSide, 0), 6000, 4000, 6000, 4000},
      {"box -1", Choice(kSizeFitBox, -1, 100), 6000, 4000, 6000, 4000},
      {"percent 150", Choice(kSizePercent, 150), 600, 400, 600, 400},
      {"unknown choice", Choice(9), 6000, 4000, 6000, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShrunkSize size = OutputSizeOf(c.w, c.h, c.settings);
    EXPECT_EQ(size.width, c.out_w);
    EXPECT_EQ(size.height, c.out_h);
  }
}

// No choice ever gives a side above the picture's, below 1, or above its limit.
TEST(OutputSizeTest, BoundsHoldForEverySize) {
  for (int32_t w : {1, 2, 3, 7, 999, 1000, 1001, 32767}) {
    for (int32_t h : {1, 2, 5, 1080, 1081, 32767}) {
      for (const ShrinkSettings& settings :
           {Choice(kSizeLongestSide, 1000), Choice(kSizeFitBox, 1000, 3), Choice(kSizePercent, 33)}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " choice " << settings.size_choice);
        const ShrunkSize size = OutputSizeOf(w, h, settings);
        EXPECT_GE(size.width, 1);
        EXPECT_GE(size.height, 1);
        EXPECT_LE(size.width, w);
        EXPECT_LE(size.height, h);
        if (settings.size_choice == kSizeLongestSide) {
          EXPECT_LE(std::max(size.width, size.height), 1000);
        } else if (settings.size_choice == kSizeFitBox) {
          EXPECT_TRUE(size.width <= 1000 && size.height <= 3);
        }
      }
    }
  }
}

}  // namespace
}  // namespace pixolind
