// SPDX-License-Identifier: GPL-3.0-or-later
// Size choices of the shrink. Integer arithmetic throughout, so every machine gives the same
// sizes; values out of range (a hand-edited config.dat) leave the picture's size unchanged.
#include "jobs/output_size.h"

#include <algorithm>

namespace pixolind {

namespace {

// round(side x numerator / denominator), halves up, kept within 1..side.
int32_t ScaledSide(int32_t side, int64_t numerator, int64_t denominator) {
  const int64_t scaled = (2 * int64_t{side} * numerator + denominator) / (2 * denominator);
  return static_cast<int32_t>(std::clamp<int64_t>(scaled, 1, side));
}

// The picture scaled so that `side` becomes `limit` (the other side in proportion), or
// unchanged when `side` is within it already.
ShrunkSize LimitSide(int32_t width, int32_t height, bool by_width, int64_t limit) {
  const int32_t side = by_width ? width : height;
  if (side <= limit) return {width, height};
  const auto exact = static_cast<int32_t>(limit);
  if (by_width) return {exact, ScaledSide(height, limit, width)};
  return {ScaledSide(width, limit, height), exact};
}

}  // namespace

ShrunkSize OutputSizeOf(int32_t width, int32_t height, const ShrinkSettings& settings) {
  if (settings.size_choice == kSizeByRule) return ShrunkSizeOf(width, height);
  const ShrunkSize same{width, height};
  if (width < 1 || height < 1) return same;
  switch (settings.size_choice) {
    case kSizeLongestSide:
      if (settings.max_side < 1) return same;
      return LimitSide(width, height, width >= height, settings.max_side);
    case kSizeFitBox: {
      const int64_t box_width = settings.fit_width, box_height = settings.fit_height;
      if (box_width < 1 || box_height < 1) return same;
      if (width <= box_width && height <= box_height) return same;
      // The side whose ratio to the box is larger reaches the box's edge.
      const bool by_width = int64_t{width} * box_height >= int64_t{height} * box_width;
      return LimitSide(width, height, by_width, by_width ? box_width : box_height);
    }
    case kSizePercent:
      if (settings.scale_percent < 1 || settings.scale_percent >= 100) return same;
      return {ScaledSide(width, settings.scale_percent, 100), ScaledSide(height, settings.scale_percent, 100)};
    default: return same;
  }
}

SizeRule OutputSizeRule(const ShrinkSettings& settings) {
  return [settings](int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
    const ShrunkSize size = OutputSizeOf(width, height, settings);
    *new_width = size.width;
    *new_height = size.height;
  };
}

}  // namespace pixolind
