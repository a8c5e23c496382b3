// SPDX-License-Identifier: GPL-3.0-or-later
// Quality search: the level's distance, the sample of the picture and the trial loop.
#include "image/quality_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "image/perceptual_distance.h"

namespace pixolind {

namespace {

// Level 7 (the default) sits where the encoders' fixed settings of before landed on photographs
// in the median; the steps widen towards the lower levels, where artefacts are accepted.
constexpr float kLevelDistance[10] = {6.0f, 5.0f, 4.2f, 3.5f, 2.9f, 2.4f, 2.0f, 1.65f, 1.35f, 1.05f};

// A trial within this share below the target is close enough to stop.
constexpr float kCloseEnough = 0.92f;

// Start of the i-th of `count` tiles of size `tile` spread over `side`, on a multiple of 16.
int32_t TileStart(int32_t side, int32_t tile, int32_t i, int32_t count) {
  const int64_t centre = (static_cast<int64_t>(side - tile) * (2 * i + 1)) / (2 * count);
  return static_cast<int32_t>(centre & ~int64_t{15});
}

}  // namespace

float TargetDistanceForLevel(int32_t level) { return kLevelDistance[std::clamp(level, 1, 10) - 1]; }

bool TakeQualitySample(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                       QualitySample* sample) {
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
        std::memcpy(sample->rgb.data() + static_cast<size_t>(ty * tile_h + y) * sample_pitch +
                        static_cast<size_t>(tx) * tile_w * 3,
                    row(y0 + y) + static_cast<ptrdiff_t>(x0) * 3, static_cast<size_t>(tile_w) * 3);
      }
    }
  }
  return true;
}

QualitySearchResult SearchQualitySetting(const QualitySample& sample, float target, const QualitySearchRange& range,
                                         const QualityTrial& trial) {
  QualitySearchResult result;
  const int32_t lowest = std::min(range.lowest, range.highest);
  const int32_t highest = std::max(range.lowest, range.highest);
  // The closest trial known to pass (distance within the target) and to fail.
  int32_t pass = highest + 1;
  float pass_distance = 0;
  int32_t fail = lowest - 1;
  float fail_distance = 0;
  int32_t step = std::max(1, (highest - lowest) / 6);
  int32_t setting = std::clamp(range.first, lowest, highest);
  std::vector<uint8_t> decoded;
  const int32_t pitch = sample.width * 3;
  while (result.trials < kQualitySearchMaxTrials) {
    decoded.clear();
    ++result.trials;
    if (!trial(setting, decoded) || decoded.size() != static_cast<size_t>(pitch) * static_cast<size_t>(sample.height)) {
      return {false, range.first, result.trials, -1};
    }
    const float distance = PerceptualDistance(sample.rgb.data(), decoded.data(), sample.width, sample.height, pitch);
    if (distance < 0) return {false, range.first, result.trials, -1};
    if (distance <= target) {
      pass = setting;
      pass_distance = distance;
      if (distance >= kCloseEnough * target) break;
    } else {
      fail = setting;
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
      // Between the two: the distance's logarithm taken as linear in the setting.
      const double over = std::log(static_cast<double>(fail_distance) / target);
      const double span = std::log(static_cast<double>(fail_distance) / std::max(pass_distance, 1e-6f));
      const double at = fail + (pass - fail) * (span > 0 ? over / span : 0.5);
      setting = std::clamp(static_cast<int32_t>(std::ceil(at)), fail + 1, pass - 1);
    }
  }
  result.found = true;
  if (pass <= highest) {
    result.setting = pass;
    result.distance = pass_distance;
  } else {
    result.setting = fail;
    result.distance = fail_distance;
  }
  return result;
}

}  // namespace pixolind
