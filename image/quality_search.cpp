// SPDX-License-Identifier: GPL-3.0-or-later
// Quality search: the level's distance, the sample of the picture and the trial loop.
#include "image/quality_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "image/format_ids.h"
#include "image/perceptual_distance.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// Level 7 (the default) sits where the encoders' fixed settings of before landed on photographs
// in the median; the steps widen towards the lower levels, where artefacts are accepted.
constexpr float kLevelDistance[10] = {6.0f, 5.0f, 4.2f, 3.5f, 2.9f, 2.4f, 2.0f, 1.65f, 1.35f, 1.05f};

// A trial within this share below the target is close enough to stop.
constexpr float kCloseEnough = 0.92f;

MosaicSeams SeamsOf(const QualitySample& sample) {
  return {sample.tile_width, sample.tile_height, kQualitySampleSeamMargin};
}

// The worst ratio of a measure to its limit; SSIM as the share of structure lost. Negative when
// a measure cannot be taken.
float GoalScore(const QualitySample& sample, const std::vector<uint8_t>& decoded, const QualityGoal& goal,
                float* distance) {
  const int32_t pitch = sample.width * 3;
  const PerceptualDistances d = PerceptualDistancesAwayFromSeams(sample.rgb.data(), decoded.data(), sample.width,
                                                                 sample.height, pitch, SeamsOf(sample));
  *distance = d.norm3;
  if (d.norm3 < 0) return -1;
  float score = d.norm3 / std::max(goal.norm3, 1e-6f);
  if (goal.maximum > 0) score = std::max(score, d.maximum / goal.maximum);
  if (goal.ssim >= 0) {
    const double ssim =
        StructuralSimilarity(sample.rgb.data(), decoded.data(), sample.width, sample.height, pitch, SeamsOf(sample));
    if (ssim < 0) return -1;
    score = std::max(score, static_cast<float>((1 - ssim) / std::max(1 - goal.ssim, 1e-4)));
  }
  return score;
}

// Start of the i-th of `count` tiles of size `tile` spread over `side`, on a multiple of 16.
int32_t TileStart(int32_t side, int32_t tile, int32_t i, int32_t count) {
  const int64_t centre = (static_cast<int64_t>(side - tile) * (2 * i + 1)) / (2 * count);
  return static_cast<int32_t>(centre & ~int64_t{15});
}

}  // namespace

float TargetDistanceForLevel(int32_t level) { return kLevelDistance[std::clamp(level, 1, 10) - 1]; }

namespace {

// The sample from rows of 3 (RGB) or 4 (RGBA, composited over white) bytes a pixel.
bool TakeSample(const uint8_t* pixels, int32_t pixel_bytes, int32_t width, int32_t height, int32_t pitch,
                bool bottom_up, QualitySample* sample) {
  if (!pixels || !sample || width < kPerceptualDistanceMinSide || height < kPerceptualDistanceMinSide) return false;
  auto row = [&](int32_t y) { return pixels + static_cast<ptrdiff_t>(bottom_up ? height - 1 - y : y) * pitch; };
  const bool whole = static_cast<int64_t>(width) * height <= kQualitySampleWholeLimit;
  const int32_t tile_w = whole ? width : std::min(width, kQualitySampleTile);
  const int32_t tile_h = whole ? height : std::min(height, kQualitySampleTile);
  const int32_t down = whole ? 1 : std::min(height / tile_h, 4);
  const int32_t across = whole ? 1 : std::min(width / tile_w, kQualitySampleMaxTiles / down);
  try {
    sample->width = tile_w * across;
    sample->height = tile_h * down;
    sample->tile_width = tile_w;
    sample->tile_height = tile_h;
    sample->rgb.assign(static_cast<size_t>(sample->width) * 3 * static_cast<size_t>(sample->height), 0);
  } catch (...) {
    return false;
  }
  const size_t sample_pitch = static_cast<size_t>(sample->width) * 3;
  for (int32_t ty = 0; ty < down; ++ty) {
    const int32_t y0 = whole ? 0 : TileStart(height, tile_h, ty, down);
    for (int32_t tx = 0; tx < across; ++tx) {
      const int32_t x0 = whole ? 0 : TileStart(width, tile_w, tx, across);
      for (int32_t y = 0; y < tile_h; ++y) {
        uint8_t* to = sample->rgb.data() + static_cast<size_t>(ty * tile_h + y) * sample_pitch +
                      static_cast<size_t>(tx) * tile_w * 3;
        const uint8_t* from = row(y0 + y) + static_cast<ptrdiff_t>(x0) * pixel_bytes;
        if (pixel_bytes == 4) {
          CompositeOverWhite(from, tile_w, 1, pitch, to, static_cast<int32_t>(sample_pitch));
        } else {
          std::memcpy(to, from, static_cast<size_t>(tile_w) * 3);
        }
      }
    }
  }
  return true;
}

}  // namespace

bool TakeQualitySample(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                       QualitySample* sample) {
  return TakeSample(pixels, 3, width, height, pitch, bottom_up, sample);
}

bool TakeQualitySampleOverWhite(const uint8_t* rgba, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                                QualitySample* sample) {
  return TakeSample(rgba, 4, width, height, pitch, bottom_up, sample);
}

QualityGoal LevelGoal(const QualitySample& sample, int32_t level) {
  QualityGoal goal;
  goal.norm3 = TargetDistanceForLevel(level);
  const int32_t pitch = sample.width * 3;
  std::vector<uint8_t> decoded;
  try {
    decoded.resize(sample.rgb.size());
  } catch (...) {
    return goal;
  }
  if (sample.rgb.empty() ||
      !EncoderLevelLook(kFormatJpeg, sample.rgb.data(), sample.width, sample.height, level, decoded.data())) {
    return goal;
  }
  const PerceptualDistances d = PerceptualDistancesAwayFromSeams(sample.rgb.data(), decoded.data(), sample.width,
                                                                 sample.height, pitch, SeamsOf(sample));
  const double ssim =
      StructuralSimilarity(sample.rgb.data(), decoded.data(), sample.width, sample.height, pitch, SeamsOf(sample));
  if (d.maximum > 0) goal.maximum = d.maximum * kLevelGoalMaximumRoom;
  if (ssim >= 0) goal.ssim = std::max(0.0, ssim - kLevelGoalSsimRoom);
  return goal;
}

QualitySearchResult SearchQualitySetting(const QualitySample& sample, float target, const QualitySearchRange& range,
                                         const QualityTrial& trial) {
  QualityGoal goal;
  goal.norm3 = target;
  return SearchQualitySetting(sample, goal, range, trial);
}

QualitySearchResult SearchQualitySetting(const QualitySample& sample, const QualityGoal& goal,
                                         const QualitySearchRange& range, const QualityTrial& trial) {
  QualitySearchResult result;
  const int32_t lowest = std::min(range.lowest, range.highest);
  const int32_t highest = std::max(range.lowest, range.highest);
  // The closest trial known to pass (score within 1) and to fail, with their scores.
  int32_t pass = highest + 1;
  float pass_score = 0;
  float pass_distance = 0;
  int32_t fail = lowest - 1;
  float fail_score = 0;
  float fail_distance = 0;
  int32_t step = std::max(1, (highest - lowest) / 6);
  int32_t setting = std::clamp(range.first, lowest, highest);
  std::vector<uint8_t> decoded;
  const size_t bytes = static_cast<size_t>(sample.width) * 3 * static_cast<size_t>(sample.height);
  while (result.trials < kQualitySearchMaxTrials) {
    decoded.clear();
    ++result.trials;
    if (!trial(setting, decoded) || decoded.size() != bytes) return {false, range.first, result.trials, -1, -1};
    float distance = -1;
    const float score = GoalScore(sample, decoded, goal, &distance);
    if (score < 0) return {false, range.first, result.trials, -1, -1};
    if (score <= 1) {
      pass = setting;
      pass_score = score;
      pass_distance = distance;
      if (score >= kCloseEnough) break;
    } else {
      fail = setting;
      fail_score = score;
      fail_distance = distance;
    }
    if (pass - fail <= 1) break;
    if (pass > highest) {  // nothing passes yet: more quality
      if (fail >= highest) break;
      setting = std::min(highest, fail + step);
      step *= 2;
    } else if (fail < lowest) {  // everything passes so far: less quality
      if (pass <= lowest) break;
      setting = std::max(lowest, pass - step);
      step *= 2;
    } else {
      // Between the two: the score's logarithm taken as linear in the setting.
      const double over = std::log(static_cast<double>(fail_score));
      const double span = std::log(static_cast<double>(fail_score) / std::max(pass_score, 1e-6f));
      const double at = fail + (pass - fail) * (span > 0 ? over / span : 0.5);
      setting = std::clamp(static_cast<int32_t>(std::ceil(at)), fail + 1, pass - 1);
    }
  }
  result.found = true;
  if (pass <= highest) {
    result.setting = pass;
    result.distance = pass_distance;
    result.score = pass_score;
  } else {
    result.setting = fail;
    result.distance = fail_distance;
    result.score = fail_score;
  }
  return result;
}

}  // namespace pixolind
