// SPDX-License-Identifier: GPL-3.0-or-later
// Perceptual distance through libjxl's butteraugli (the only user of libjxl).
#include "image/perceptual_distance.h"

#include <jxl/butteraugli.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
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

// Butteraugli works in linear light. Given 8-bit sRGB, libjxl converts both pictures on every
// call, setting up its colour management each time; given floats it takes them as linear sRGB
// as they are. An 8-bit sample has 256 values, so a table of libjxl's own conversion gives the
// same floats for a fraction of the work. libjxl converts with a rational polynomial whose
// multiply-adds are fused where the processor has FMA and not otherwise: both tables are made,
// and the one that measures a picture exactly as the bytes do is kept (none: the bytes go to
// libjxl as before).
struct LinearTable {
  float value[256];
};
const LinearTable* g_linear = nullptr;  // set once, during the warm-up
LinearTable g_linear_tables[2];
std::atomic<bool> g_linear_allowed{true};

// The product of two floats rounded to float, never fused with a following addition.
float Product(float a, float b) { return static_cast<float>(static_cast<double>(a) * static_cast<double>(b)); }

LinearTable MakeLinearTable(bool fused) {
  // libjxl's sRGB decoding curve: a 4/4 rational polynomial above the linear segment, evaluated
  // by Horner's rule; its 8-bit samples are scaled by the float nearest 1/255.
  constexpr float kP[5] = {2.200248328e-04f, 1.043637593e-02f, 1.624820318e-01f, 7.961564959e-01f, 8.210152774e-01f};
  constexpr float kQ[5] = {2.631846970e-01f, 1.076976492e+00f, 4.987528350e-01f, -5.512498495e-02f, 6.521209011e-03f};
  constexpr float kThreshold = 0.04045f;
  constexpr float kLowSlopeInverse = 1.0f / 12.92f;
  const auto scale = static_cast<float>(1.0 / 255);
  LinearTable table;
  for (int v = 0; v < 256; ++v) {
    const float x = scale * static_cast<float>(v);
    if (!(x > kThreshold)) {
      table.value[v] = x * kLowSlopeInverse;
      continue;
    }
    float p = kP[4];
    float q = kQ[4];
    for (int k = 3; k >= 0; --k) {
      p = fused ? std::fma(p, x, kP[k]) : Product(p, x) + kP[k];
      q = fused ? std::fma(q, x, kQ[k]) : Product(q, x) + kQ[k];
    }
    table.value[v] = p / q;
  }
  return table;
}

// libjxl's state for one thread's measurements, made on its first and kept until it ends: the
// API object, its parallel runner (two threads of its own) and the float rows handed over.
struct Butteraugli {
  JxlButteraugliApi* api = nullptr;
  void* runner = nullptr;
  std::vector<float> original;
  std::vector<float> distorted;
  std::vector<uint8_t> packed_original;
  std::vector<uint8_t> packed_distorted;

  Butteraugli() {
    api = JxlButteraugliApiCreate(nullptr);
    if (!api) return;
    runner = JxlThreadParallelRunnerCreate(nullptr, kThreads);
    if (runner) JxlButteraugliApiSetParallelRunner(api, JxlThreadParallelRunner, runner);
  }
  ~Butteraugli() {
    if (api) JxlButteraugliApiDestroy(api);
    if (runner) JxlThreadParallelRunnerDestroy(runner);
  }
  Butteraugli(const Butteraugli&) = delete;
  Butteraugli& operator=(const Butteraugli&) = delete;
};

Butteraugli& ThreadButteraugli() {
  thread_local Butteraugli butteraugli;
  return butteraugli;
}

// Rows of a quality search's sample stay for the next trial; a larger picture's are given back.
constexpr size_t kKeptValues = size_t{3} << 18;

template <typename T>
void GiveBackLarge(std::vector<T>& rows) {
  if (rows.capacity() > kKeptValues) std::vector<T>().swap(rows);
}

void GiveBackLarge(Butteraugli& butteraugli) {
  GiveBackLarge(butteraugli.original);
  GiveBackLarge(butteraugli.distorted);
  GiveBackLarge(butteraugli.packed_original);
  GiveBackLarge(butteraugli.packed_distorted);
}

// libjxl wants tightly packed rows; padded rows are copied.
const uint8_t* Packed(const uint8_t* rows, int32_t width, int32_t height, int32_t pitch, std::vector<uint8_t>& copy) {
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  if (static_cast<size_t>(pitch) == row_bytes) return rows;
  copy.resize(row_bytes * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(copy.data() + row_bytes * static_cast<size_t>(y), rows + static_cast<ptrdiff_t>(y) * pitch, row_bytes);
  }
  return copy.data();
}

// Packed linear floats of 8-bit rows through `table`.
const float* Linear(const uint8_t* rows, int32_t width, int32_t height, int32_t pitch, const LinearTable& table,
                    std::vector<float>& linear) {
  const size_t row_values = static_cast<size_t>(width) * 3;
  linear.resize(row_values * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* from = rows + static_cast<ptrdiff_t>(y) * pitch;
    float* to = linear.data() + row_values * static_cast<size_t>(y);
    for (size_t i = 0; i < row_values; ++i) to[i] = table.value[from[i]];
  }
  return linear.data();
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

// One side of a comparison as libjxl takes it: packed 8-bit sRGB or packed linear floats.
struct Side {
  const void* data = nullptr;
  bool linear = false;
};

// Butteraugli of two packed pictures on this thread's libjxl state, handed to `take`; false
// when libjxl fails.
template <typename Take>
bool ComputeButteraugli(Butteraugli& butteraugli, Side a, Side b, int32_t width, int32_t height, Take take) {
  if (!butteraugli.api) return false;
  const JxlPixelFormat bytes_format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  const JxlPixelFormat linear_format{3, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
  const size_t values = static_cast<size_t>(width) * 3 * static_cast<size_t>(height);
  JxlButteraugliResult* computed = JxlButteraugliCompute(
      butteraugli.api, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
      a.linear ? &linear_format : &bytes_format, a.data, a.linear ? values * sizeof(float) : values,
      b.linear ? &linear_format : &bytes_format, b.data, b.linear ? values * sizeof(float) : values);
  if (!computed) return false;
  take(computed);
  JxlButteraugliResultDestroy(computed);
  return true;
}

// Whether `table` gives exactly the floats libjxl makes of the bytes: a picture holding every
// value in every channel, measured as bytes against its floats, is at distance 0 everywhere.
bool LinearTableExact(Butteraugli& butteraugli, const std::vector<uint8_t>& bytes, const LinearTable& table) {
  std::vector<float> linear;
  Linear(bytes.data(), kWarmUpSide, kWarmUpSide, kWarmUpSide * 3, table, linear);
  bool exact = false;
  ComputeButteraugli(butteraugli, {bytes.data(), false}, {linear.data(), true}, kWarmUpSide, kWarmUpSide,
                     [&](const JxlButteraugliResult* computed) {
                       const float* map = nullptr;
                       uint32_t stride = 0;
                       JxlButteraugliResultGetDistmap(computed, &map, &stride);
                       if (!map) return;
                       exact = true;
                       for (int32_t y = 0; y < kWarmUpSide; ++y) {
                         for (int32_t x = 0; x < kWarmUpSide; ++x) exact = exact && map[y * stride + x] == 0.0f;
                       }
                     });
  return exact;
}

// The first measurement of the process, on a small picture, and the choice of linear table.
void WarmUpButteraugli() {
  static_assert(kWarmUpSide * kWarmUpSide >= 256, "the warm-up picture holds every 8-bit value");
  std::vector<uint8_t> bytes(static_cast<size_t>(kWarmUpSide) * kWarmUpSide * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t pixel = i / 3;
    const size_t channel = i % 3;
    bytes[i] = static_cast<uint8_t>((pixel * (1 + 2 * channel) + 85 * channel) & 0xFF);
  }
  Butteraugli& butteraugli = ThreadButteraugli();
  for (int fused = 1; fused >= 0; --fused) {
    g_linear_tables[fused] = MakeLinearTable(fused != 0);
    if (LinearTableExact(butteraugli, bytes, g_linear_tables[fused])) {
      g_linear = &g_linear_tables[fused];
      return;
    }
  }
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
    Butteraugli& butteraugli = ThreadButteraugli();
    bool computed = false;
    if (g_linear && g_linear_allowed.load(std::memory_order_relaxed)) {
      const float* a = Linear(original, width, height, pitch, *g_linear, butteraugli.original);
      const float* b = Linear(distorted, width, height, pitch, *g_linear, butteraugli.distorted);
      computed = ComputeButteraugli(butteraugli, {a, true}, {b, true}, width, height, take);
    } else {
      const uint8_t* a = Packed(original, width, height, pitch, butteraugli.packed_original);
      const uint8_t* b = Packed(distorted, width, height, pitch, butteraugli.packed_distorted);
      computed = ComputeButteraugli(butteraugli, {a, false}, {b, false}, width, height, take);
    }
    GiveBackLarge(butteraugli);
    return computed;
  } catch (...) {
    GiveBackLarge(ThreadButteraugli());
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

bool PerceptualDistanceUsesLinearTable() {
  std::call_once(g_butteraugli_ready, WarmUpButteraugli);
  return g_linear != nullptr && g_linear_allowed.load(std::memory_order_relaxed);
}

void AllowPerceptualDistanceLinearTable(bool allowed) { g_linear_allowed.store(allowed, std::memory_order_relaxed); }

float PerceptualDistance(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height,
                         int32_t pitch) {
  return PerceptualDistancesOf(original, distorted, width, height, pitch).norm3;
}

}  // namespace pixolind
