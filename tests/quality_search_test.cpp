// SPDX-License-Identifier: GPL-3.0-or-later
// Quality search: the levels' distances, the sample taken from a picture, and the trial loop
// (its bound, what it settles on, the limits of a goal, failures), with trials whose distance
// is known and with the real distance on flat and noisy pictures.
#include "image/quality_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/perceptual_distance.h"
#include "image/save_image.h"

namespace pixolind {
namespace {

std::vector<uint8_t> NumberedRgb(int32_t width, int32_t height) {
  // Each pixel carries its coordinates: x in R and G's low bits, y in B.
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(x & 0xff);
      p[1] = static_cast<uint8_t>(x >> 8);
      p[2] = static_cast<uint8_t>(y & 0xff);
    }
  }
  return rgb;
}

TEST(QualitySearchTest, LevelsNameFallingDistancesAndAreClamped) {
  for (int32_t level = 1; level < 10; ++level) {
    EXPECT_GT(TargetDistanceForLevel(level), TargetDistanceForLevel(level + 1)) << level;
  }
  EXPECT_EQ(TargetDistanceForLevel(0), TargetDistanceForLevel(1));
  EXPECT_EQ(TargetDistanceForLevel(-5), TargetDistanceForLevel(1));
  EXPECT_EQ(TargetDistanceForLevel(25), TargetDistanceForLevel(10));
}

TEST(QualitySearchTest, SampleIsTheWholeSmallPictureOrTilesOnTheBlockGrid) {
  struct Case {
    int32_t width, height;
    bool bottom_up;
    int32_t sample_width, sample_height;
  };
  const Case cases[] = {
      {40, 30, false, 40, 30},        // small: itself
      {40, 30, true, 40, 30},         // bottom-up rows come out top-down
      {6000, 4000, false, 256, 256},  // huge: 4 x 4 tiles of 64
      {9000, 20, false, 1024, 20},    // a strip: one row of 16 tiles, as high as the picture
      {20, 9000, false, 20, 256},     // a column: four tiles
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.bottom_up ? " bottom-up" : ""));
    std::vector<uint8_t> rgb = NumberedRgb(c.width, c.height);
    const int32_t pitch = c.width * 3;
    std::vector<uint8_t> rows = rgb;
    if (c.bottom_up) {
      for (int32_t y = 0; y < c.height; ++y) {
        std::copy_n(&rgb[static_cast<size_t>(c.height - 1 - y) * pitch], pitch, &rows[static_cast<size_t>(y) * pitch]);
      }
    }
    QualitySample sample;
    ASSERT_TRUE(TakeQualitySample(rows.data(), c.width, c.height, pitch, c.bottom_up, &sample));
    EXPECT_EQ(sample.width, c.sample_width);
    EXPECT_EQ(sample.height, c.sample_height);
    ASSERT_EQ(sample.rgb.size(), static_cast<size_t>(sample.width) * sample.height * 3);
    // Every tile is a copy of the picture at its own scale, starting on a multiple of 16.
    const int32_t tile_w = std::min(c.width, sample.width == c.width ? c.width : kQualitySampleTile);
    const int32_t tile_h = std::min(c.height, sample.height == c.height ? c.height : kQualitySampleTile);
    for (int32_t ty = 0; ty < sample.height; ty += tile_h) {
      for (int32_t tx = 0; tx < sample.width; tx += tile_w) {
        const uint8_t* corner = &sample.rgb[(static_cast<size_t>(ty) * sample.width + tx) * 3];
        const int32_t x0 = corner[0] | corner[1] << 8;
        const int32_t y0 = corner[2];
        EXPECT_EQ(x0 % 16, 0);
        for (int32_t y = 0; y < tile_h; ++y) {
          for (int32_t x = 0; x < tile_w; ++x) {
            const uint8_t* p = &sample.rgb[(static_cast<size_t>(ty + y) * sample.width + tx + x) * 3];
            ASSERT_EQ(p[0] | p[1] << 8, x0 + x);
            ASSERT_EQ(p[2], static_cast<uint8_t>(y0 + y));
          }
        }
      }
    }
  }
  QualitySample sample;
  EXPECT_FALSE(TakeQualitySample(NumberedRgb(7, 40).data(), 7, 40, 21, false, &sample));  // below the distance's side
}

// The sample of RGBA rows is the sample of their composite over white, tiles and order alike.
TEST(QualitySearchTest, SampleOfRgbaRowsIsTheSampleOfTheirCompositeOverWhite) {
  struct Case {
    int32_t width, height;
    bool bottom_up;
  };
  for (const Case& c : {Case{40, 30, false}, Case{41, 29, true}, Case{1501, 400, false}, Case{900, 171, true}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.bottom_up ? " bottom-up" : ""));
    const std::vector<uint8_t> rgb = NumberedRgb(c.width, c.height);
    std::vector<uint8_t> rgba(static_cast<size_t>(c.width) * c.height * 4);
    for (size_t i = 0; i < rgba.size() / 4; ++i) {
      std::copy_n(&rgb[3 * i], 3, &rgba[4 * i]);
      rgba[4 * i + 3] = static_cast<uint8_t>(i % 5 == 0 ? 255 : i * 37);
    }
    std::vector<uint8_t> composited(rgb.size());
    CompositeOverWhite(rgba.data(), c.width, c.height, c.width * 4, composited.data(), c.width * 3);
    QualitySample from_rgba, from_rgb;
    ASSERT_TRUE(TakeQualitySampleOverWhite(rgba.data(), c.width, c.height, c.width * 4, c.bottom_up, &from_rgba));
    ASSERT_TRUE(TakeQualitySample(composited.data(), c.width, c.height, c.width * 3, c.bottom_up, &from_rgb));
    EXPECT_EQ(from_rgba.width, from_rgb.width);
    EXPECT_EQ(from_rgba.height, from_rgb.height);
    EXPECT_EQ(from_rgba.tile_width, from_rgb.tile_width);
    EXPECT_EQ(from_rgba.tile_height, from_rgb.tile_height);
    EXPECT_EQ(from_rgba.rgb, from_rgb.rgb);
  }
  QualitySample sample;
  EXPECT_FALSE(TakeQualitySampleOverWhite(std::vector<uint8_t>(7 * 40 * 4).data(), 7, 40, 28, false, &sample));
}

// For tests that count a search's calls of its trial: trial by trial, none run ahead on a
// second thread (tests/quality_search_thread_test.cpp compares the two).
struct TrialByTrial {
  TrialByTrial() { SetQualityTrialsAhead(QualityTrialsAhead::kOff); }
  ~TrialByTrial() { SetQualityTrialsAhead(QualityTrialsAhead::kWhenCoreSpare); }
};

// A trial that adds a uniform shift falling with the setting: its distance rises and falls as a
// real encoder's does.
struct ShiftTrial {
  const QualitySample* sample;
  int32_t calls = 0;
  bool operator()(int32_t setting, std::vector<uint8_t>& decoded) {
    ++calls;
    decoded = sample->rgb;
    const int shift = std::max(0, 100 - setting) / 4;
    for (uint8_t& v : decoded) v = static_cast<uint8_t>(std::min(255, v + shift));
    return true;
  }
};

TEST(QualitySearchTest, SettlesOnTheLowestPassingSettingWithinItsBound) {
  const TrialByTrial one_at_a_time;
  QualitySample sample;
  std::vector<uint8_t> rgb(64 * 64 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(60 + (i * 7919 % 97));
  ASSERT_TRUE(TakeQualitySample(rgb.data(), 64, 64, 64 * 3, false, &sample));
  ShiftTrial probe{&sample};
  std::vector<uint8_t> decoded;
  // Distances of every setting, to judge the search's answer.
  std::vector<float> distance(101);
  for (int32_t s = 0; s <= 100; s += 4) {
    probe(s, decoded);
    distance[s] = PerceptualDistance(sample.rgb.data(), decoded.data(), 64, 64, 64 * 3);
  }
  ASSERT_GT(distance[0], distance[60]);
  struct Case {
    const char* name;
    int32_t first;
    float target;
  };
  const Case cases[] = {
      {"from below", 10, distance[60] * 1.01f},
      {"from above", 96, distance[40] * 1.01f},
      {"unreachable", 50, -1.0f},
      {"everything passes", 50, distance[0] * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShiftTrial trial{&sample};
    const QualitySearchResult result = SearchQualitySetting(sample, c.target, {0, 100, c.first}, std::ref(trial));
    ASSERT_TRUE(result.found);
    EXPECT_LE(trial.calls, kQualitySearchMaxTrials);
    EXPECT_EQ(result.trials, trial.calls);
    if (c.target < 0) {
      EXPECT_GE(result.distance, 0.0f);  // the best setting tried, which still misses
      EXPECT_GE(result.setting, 96);
      continue;
    }
    EXPECT_LE(result.distance, c.target);
    if (c.target > distance[0]) {
      EXPECT_EQ(result.setting, 0);
    } else {
      // Close to the lowest passing setting: within one step of 4 of the table above.
      int32_t lowest = 100;
      for (int32_t s = 0; s <= 100; s += 4) {
        if (distance[s] <= c.target) {
          lowest = s;
          break;
        }
      }
      EXPECT_GE(result.setting, lowest - 4);
      EXPECT_LE(result.setting, lowest + 12);
    }
  }
}

// A trial that adds noise falling with the setting: every measure of a goal moves with it.
struct NoiseTrial {
  const QualitySample* sample;
  bool operator()(int32_t setting, std::vector<uint8_t>& decoded) const {
    decoded = sample->rgb;
    const int amplitude = std::max(0, 100 - setting) / 5;
    uint32_t state = 99;
    for (uint8_t& v : decoded) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>(state >> 24) % (2 * amplitude + 1) - amplitude;
      v = static_cast<uint8_t>(std::clamp(v + noise, 0, 255));
    }
    return true;
  }
};

TEST(QualitySearchTest, EveryLimitOfAGoalHolds) {
  QualitySample sample;
  std::vector<uint8_t> rgb(64 * 64 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(80 + (i / 3 % 64) + (i * 31 % 23));
  ASSERT_TRUE(TakeQualitySample(rgb.data(), 64, 64, 64 * 3, false, &sample));
  const NoiseTrial trial{&sample};
  struct Measures {
    PerceptualDistances distances;
    double ssim;
  };
  auto measure = [&](int32_t setting) {
    std::vector<uint8_t> decoded;
    trial(setting, decoded);
    return Measures{PerceptualDistancesOf(sample.rgb.data(), decoded.data(), 64, 64, 64 * 3),
                    StructuralSimilarity(sample.rgb.data(), decoded.data(), 64, 64, 64 * 3)};
  };
  const Measures at60 = measure(60);
  ASSERT_GT(at60.distances.maximum, 0.0f);
  ASSERT_GT(at60.ssim, 0.0);
  ASSERT_LT(at60.ssim, measure(90).ssim);
  // Each goal is bound by one limit, set where setting 60 lands; the others are loose.
  struct Case {
    const char* name;
    QualityGoal goal;
  };
  const Case cases[] = {
      {"3-norm", {at60.distances.norm3 * 1.001f, 0, -1}},
      {"maximum", {100, at60.distances.maximum * 1.001f, -1}},
      {"SSIM", {100, 0, at60.ssim - 1e-6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QualitySearchResult result = SearchQualitySetting(sample, c.goal, {0, 100, 20}, trial);
    ASSERT_TRUE(result.found);
    EXPECT_LE(result.trials, kQualitySearchMaxTrials);
    EXPECT_LE(result.score, 1.0f);
    const Measures got = measure(result.setting);
    EXPECT_LE(got.distances.norm3, c.goal.norm3);
    if (c.goal.maximum > 0) {
      EXPECT_LE(got.distances.maximum, c.goal.maximum);
    }
    EXPECT_GE(got.ssim, c.goal.ssim);
    // The noise steps every 5 settings: the answer lies within a few steps above 60.
    EXPECT_GE(result.setting, 55);
    EXPECT_LE(result.setting, 75);
  }
  // Without a JPEG encoder registered there is no look to match: the level's distance alone.
  const QualityGoal alone = LevelGoal(sample, 7);
  EXPECT_EQ(alone.norm3, TargetDistanceForLevel(7));
  EXPECT_EQ(alone.maximum, 0.0f);
  EXPECT_LT(alone.ssim, 0.0);
}

// Real encoders' scores do not fall evenly with the setting: they stand still over a stretch of
// settings (a plateau), move the wrong way for a step (a trial's noise) or reach zero. The
// search must still reach the goal within its bound.
TEST(QualitySearchTest, PlateausAndWrongWaySlopesStillReachTheGoal) {
  QualitySample sample;
  std::vector<uint8_t> rgb(64 * 64 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(60 + (i * 7919 % 97));
  ASSERT_TRUE(TakeQualitySample(rgb.data(), 64, 64, 64 * 3, false, &sample));
  // A shift of the picture's values by setting: the larger, the further the trial.
  struct Case {
    const char* name;
    int32_t first;
    int (*shift)(int32_t setting);
  };
  const Case cases[] = {
      {"plateau below 90", 20, [](int32_t s) { return s < 90 ? 24 : (100 - s) / 4; }},
      {"worse a little above the start", 30, [](int32_t s) { return s < 30   ? 26
                                                                    : s < 60 ? 28
                                                                             : (100 - s) / 4; }},
      {"no difference at all above 50", 96, [](int32_t s) { return s > 50 ? 0 : (100 - s) / 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trial = [&](int32_t setting, std::vector<uint8_t>& decoded) {
      decoded = sample.rgb;
      for (uint8_t& v : decoded) v = static_cast<uint8_t>(std::min(255, v + c.shift(setting)));
      return true;
    };
    // The goal: the distance of a shift by 2.
    std::vector<uint8_t> at = sample.rgb;
    for (uint8_t& v : at) v = static_cast<uint8_t>(std::min(255, v + 2));
    const float target = PerceptualDistance(sample.rgb.data(), at.data(), 64, 64, 64 * 3);
    const QualitySearchResult result = SearchQualitySetting(sample, target, {0, 100, c.first}, trial);
    ASSERT_TRUE(result.found);
    EXPECT_LE(result.trials, kQualitySearchMaxTrials);
    EXPECT_LE(result.distance, target);
    trial(result.setting, at);
    EXPECT_LE(PerceptualDistance(sample.rgb.data(), at.data(), 64, 64, 64 * 3), target);
  }
}

TEST(QualitySearchTest, FailedTrialsAndFlatPicturesEndAtOnce) {
  const TrialByTrial one_at_a_time;
  QualitySample sample;
  std::vector<uint8_t> flat(32 * 32 * 3, 128);
  ASSERT_TRUE(TakeQualitySample(flat.data(), 32, 32, 32 * 3, false, &sample));
  int calls = 0;
  const QualitySearchResult failed =
      SearchQualitySetting(sample, 2.0f, {10, 98, 70}, [&](int32_t, std::vector<uint8_t>&) {
        ++calls;
        return false;
      });
  EXPECT_FALSE(failed.found);
  EXPECT_EQ(failed.setting, 70);
  EXPECT_EQ(calls, 1);
  // A short decode is a failure too.
  const QualitySearchResult short_decode =
      SearchQualitySetting(sample, 2.0f, {10, 98, 70}, [](int32_t, std::vector<uint8_t>& decoded) {
        decoded.assign(10, 0);
        return true;
      });
  EXPECT_FALSE(short_decode.found);
  // A perfect decode passes everywhere: the search walks down to the lowest setting.
  calls = 0;
  const QualitySearchResult flat_result =
      SearchQualitySetting(sample, 2.0f, {10, 98, 70}, [&](int32_t, std::vector<uint8_t>& decoded) {
        ++calls;
        decoded = sample.rgb;
        return true;
      });
  EXPECT_TRUE(flat_result.found);
  EXPECT_EQ(flat_result.setting, 10);
  EXPECT_LE(calls, kQualitySearchMaxTrials);
}

}  // namespace
}  // namespace pixolind
