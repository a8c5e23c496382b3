// SPDX-License-Identifier: GPL-3.0-or-later
// Perceptual distance through libjxl's butteraugli (the only user of libjxl).
#include "image/perceptual_distance.h"

#include <jxl/butteraugli.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace pixolind {

namespace {

constexpr float kNorm = 3.0f;
constexpr size_t kThreads = 2;

// libjxl sets up state shared by all its calls during the first one, unguarded: two lanes
// making their first measurement at once race inside it. One small measurement made once,
// before any other, sets it up; after it measurements run side by side (checked under
// ThreadSanitizer). Each measurement uses both cores.
std::once_flag g_butteraugli_ready;
constexpr int32_t kWarmUpSide = 16;

// libjxl wants tightly packed rows; padded rows are copied once.
const uint8_t* Packed(const uint8_t* rows, int32_t width, int32_t height, int32_t pitch, std::vector<uint8_t>& copy) {
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  if (static_cast<size_t>(pitch) == row_bytes) return rows;
  copy.resize(row_bytes * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(copy.data() + row_bytes * static_cast<size_t>(y), rows + static_cast<ptrdiff_t>(y) * pitch, row_bytes);
  }
  return copy.data();
}

// True where (x, y) lies within the margin of an inner seam of the mosaic.
bool NearSeam(int32_t x, int32_t y, int32_t width, int32_t height, const MosaicSeams& seams) {
  if (seams.tile_width <= 0 || seams.tile_height <= 0 || seams.margin <= 0) return false;
  auto near = [&](int32_t at, int32_t tile, int32_t side) {
    const int32_t into = at % tile;
    return (into < seams.margin && at >= tile) || (tile - into <= seams.margin && at + (tile - into) < side);
  };
  return near(x, seams.tile_width, width) || near(y, seams.tile_height, height);
}

// Butteraugli of two packed pictures, handed to `take`; false when libjxl fails.
template <typename Take>
bool ComputeButteraugli(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height, Take take) {
  JxlButteraugliApi* api = JxlButteraugliApiCreate(nullptr);
  if (!api) return false;
  void* runner = JxlThreadParallelRunnerCreate(nullptr, kThreads);
  if (runner) JxlButteraugliApiSetParallelRunner(api, JxlThreadParallelRunner, runner);
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  const size_t bytes = static_cast<size_t>(width) * 3 * static_cast<size_t>(height);
  JxlButteraugliResult* computed = JxlButteraugliCompute(
      api, static_cast<uint32_t>(width), static_cast<uint32_t>(height), &format, a, bytes, &format, b, bytes);
  if (computed) {
    take(computed);
    JxlButteraugliResultDestroy(computed);
  }
  if (runner) JxlThreadParallelRunnerDestroy(runner);
  JxlButteraugliApiDestroy(api);
  return computed != nullptr;
}

void WarmUpButteraugli() {
  std::vector<uint8_t> a(static_cast<size_t>(kWarmUpSide) * kWarmUpSide * 3);
  std::vector<uint8_t> b(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(i * 37);
    b[i] = static_cast<uint8_t>(a[i] ^ (i % 5));
  }
  ComputeButteraugli(a.data(), b.data(), kWarmUpSide, kWarmUpSide, [](const JxlButteraugliResult*) {});
}

// Runs butteraugli on the two pictures and hands the result to `take`; false when it cannot.
template <typename Take>
bool RunButteraugli(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height, int32_t pitch,
                    Take take) {
  if (!original || !distorted || width < kPerceptualDistanceMinSide || height < kPerceptualDistanceMinSide ||
      pitch < width * 3) {
    return false;
  }
  try {
    std::call_once(g_butteraugli_ready, WarmUpButteraugli);
    std::vector<uint8_t> copy_a;
    std::vector<uint8_t> copy_b;
    const uint8_t* a = Packed(original, width, height, pitch, copy_a);
    const uint8_t* b = Packed(distorted, width, height, pitch, copy_b);
    return ComputeButteraugli(a, b, width, height, take);
  } catch (...) {
    return false;
  }
}

}  // namespace

PerceptualDistances PerceptualDistancesOf(const uint8_t* original, const uint8_t* distorted, int32_t width,
                                          int32_t height, int32_t pitch) {
  PerceptualDistances result;
  if (!RunButteraugli(original, distorted, width, height, pitch, [&](const JxlButteraugliResult* computed) {
        result.norm3 = JxlButteraugliResultGetDistance(computed, kNorm);
        result.maximum = JxlButteraugliResultGetMaxDistance(computed);
      })) {
    return {};
  }
  return result;
}

PerceptualDistances PerceptualDistancesAwayFromSeams(const uint8_t* original, const uint8_t* distorted, int32_t width,
                                                     int32_t height, int32_t pitch, const MosaicSeams& seams) {
  PerceptualDistances result;
  double sums[3] = {};
  double count = 0;
  float maximum = 0;
  const bool ran = RunButteraugli(original, distorted, width, height, pitch, [&](const JxlButteraugliResult* computed) {
    const float* map = nullptr;
    uint32_t stride = 0;
    JxlButteraugliResultGetDistmap(computed, &map, &stride);
    if (!map) return;
    for (int32_t y = 0; y < height; ++y) {
      const float* row = map + static_cast<size_t>(y) * stride;
      for (int32_t x = 0; x < width; ++x) {
        if (NearSeam(x, y, width, height, seams)) continue;
        const double d = row[x];
        const double d3 = d * d * d;
        sums[0] += d3;
        sums[1] += d3 * d3;
        sums[2] += d3 * d3 * d3 * d3;
        maximum = std::max(maximum, row[x]);
        count += 1;
      }
    }
  });
  if (!ran || count == 0) return result;
  double norm = 0;
  for (int i = 0; i < 3; ++i) norm += std::pow(sums[i] / count, 1.0 / (kNorm * (1 << i)));
  result.norm3 = static_cast<float>(norm / 3);
  result.maximum = maximum;
  return result;
}

namespace {

constexpr int32_t kSsimRadius = 5;

// Mean SSIM of one channel: a horizontal pass of the window for x, y, x², y² and xy into
// `sums`, then a vertical pass per output row.
double ChannelSsim(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height, int32_t pitch, int32_t channel,
                   const float* taps, const MosaicSeams& seams, std::vector<float>& sums) {
  const int32_t out_w = width - 2 * kSsimRadius;
  const int32_t out_h = height - 2 * kSsimRadius;
  const size_t plane = static_cast<size_t>(out_w) * static_cast<size_t>(height);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* pa = a + static_cast<ptrdiff_t>(y) * pitch + channel;
    const uint8_t* pb = b + static_cast<ptrdiff_t>(y) * pitch + channel;
    for (int32_t x = 0; x < out_w; ++x) {
      float s[5] = {};
      for (int32_t k = 0; k <= 2 * kSsimRadius; ++k) {
        const float u = pa[(x + k) * 3];
        const float v = pb[(x + k) * 3];
        s[0] += taps[k] * u;
        s[1] += taps[k] * v;
        s[2] += taps[k] * u * u;
        s[3] += taps[k] * v * v;
        s[4] += taps[k] * u * v;
      }
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(out_w) + static_cast<size_t>(x);
      for (int m = 0; m < 5; ++m) sums[plane * static_cast<size_t>(m) + at] = s[m];
    }
  }
  constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
  constexpr double kC2 = (0.03 * 255) * (0.03 * 255);
  double total = 0;
  double count = 0;
  for (int32_t y = 0; y < out_h; ++y) {
    for (int32_t x = 0; x < out_w; ++x) {
      if (NearSeam(x + kSsimRadius, y + kSsimRadius, width, height, seams)) continue;
      count += 1;
      double s[5] = {};
      for (int32_t k = 0; k <= 2 * kSsimRadius; ++k) {
        const size_t at = static_cast<size_t>(y + k) * static_cast<size_t>(out_w) + static_cast<size_t>(x);
        for (int m = 0; m < 5; ++m) s[m] += taps[k] * sums[plane * static_cast<size_t>(m) + at];
      }
      const double var_a = s[2] - s[0] * s[0];
      const double var_b = s[3] - s[1] * s[1];
      const double cov = s[4] - s[0] * s[1];
      total +=
          ((2 * s[0] * s[1] + kC1) * (2 * cov + kC2)) / ((s[0] * s[0] + s[1] * s[1] + kC1) * (var_a + var_b + kC2));
    }
  }
  return count > 0 ? total / count : 1.0;
}

}  // namespace

double StructuralSimilarity(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height,
                            int32_t pitch, const MosaicSeams& seams) {
  if (!original || !distorted || width <= 2 * kSsimRadius || height <= 2 * kSsimRadius || pitch < width * 3) {
    return -1;
  }
  float taps[2 * kSsimRadius + 1];
  float sum = 0;
  for (int32_t i = -kSsimRadius; i <= kSsimRadius; ++i) {
    sum += taps[i + kSsimRadius] = std::exp(-static_cast<float>(i * i) / (2 * 1.5f * 1.5f));
  }
  for (float& t : taps) t /= sum;
  try {
    std::vector<float> sums(static_cast<size_t>(5) * static_cast<size_t>(width - 2 * kSsimRadius) *
                            static_cast<size_t>(height));
    double total = 0;
    for (int32_t channel = 0; channel < 3; ++channel) {
      total += ChannelSsim(original, distorted, width, height, pitch, channel, taps, seams, sums);
    }
    return total / 3;
  } catch (...) {
    return -1;
  }
}

float PerceptualDistance(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height,
                         int32_t pitch) {
  return PerceptualDistancesOf(original, distorted, width, height, pitch).norm3;
}

}  // namespace pixolind
