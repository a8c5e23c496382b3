// SPDX-License-Identifier: GPL-3.0-or-later
// Perceptual distance through libjxl's butteraugli (the only user of libjxl, which is opened on
// first use: image/shared_library.h).
#include "image/perceptual_distance.h"

#include <jxl/butteraugli.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "image/shared_library.h"

namespace pixolind {

namespace {

// The libjxl functions measurements call, each named without its "Jxl" prefix; the runner's
// come from libjxl_threads, used only where 8-bit rows are measured.
#define PIXOLIND_LIBJXL_FUNCTIONS(X) \
  X(ButteraugliApiCreate)            \
  X(ButteraugliApiDestroy)           \
  X(ButteraugliApiSetParallelRunner) \
  X(ButteraugliCompute)              \
  X(ButteraugliResultDestroy)        \
  X(ButteraugliResultGetDistance)    \
  X(ButteraugliResultGetDistmap)     \
  X(ButteraugliResultGetMaxDistance)
#define PIXOLIND_LIBJXL_THREADS_FUNCTIONS(X) \
  X(ThreadParallelRunner)                    \
  X(ThreadParallelRunnerCreate)              \
  X(ThreadParallelRunnerDestroy)

struct JxlFunctions {
#define PIXOLIND_JXL_FUNCTION(name) decltype(&::Jxl##name) name = nullptr;
  PIXOLIND_LIBJXL_FUNCTIONS(PIXOLIND_JXL_FUNCTION)
  PIXOLIND_LIBJXL_THREADS_FUNCTIONS(PIXOLIND_JXL_FUNCTION)
#undef PIXOLIND_JXL_FUNCTION
  bool threads = false;  // the runner's functions were found
};

JxlFunctions g_jxl;

// Opens libjxl (and libjxl_threads) on the first call from any thread; false, on every call,
// when libjxl or one of its functions is missing: no distance can then be measured.
bool LoadJxl() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] {
    const SharedLibrary library(PIXOLIND_LIBJXL_SONAME);
#define PIXOLIND_FIND_JXL(name) &&library.Find("Jxl" #name, &g_jxl.name)
    loaded = library.Loaded() PIXOLIND_LIBJXL_FUNCTIONS(PIXOLIND_FIND_JXL);
    const SharedLibrary threads(PIXOLIND_LIBJXL_THREADS_SONAME);
    g_jxl.threads = threads.Loaded() PIXOLIND_LIBJXL_THREADS_FUNCTIONS(PIXOLIND_FIND_JXL);
#undef PIXOLIND_FIND_JXL
  });
  return loaded;
}

// libjxl's functions; only once LoadJxl() has returned true.
const JxlFunctions& Jxl() { return g_jxl; }

constexpr float kNorm = 3.0f;
constexpr size_t kThreads = 2;

// libjxl sets up state shared by all its calls during the first one, unguarded: two lanes
// making their first measurement at once race inside it. One small measurement made once,
// before any other, sets it up; after it measurements run side by side (checked under
// ThreadSanitizer).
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
// API object, its parallel runner (two threads of its own, for 8-bit rows only) and the rows
// handed over.
struct Butteraugli {
  JxlButteraugliApi* api = nullptr;
  void* runner = nullptr;
  std::vector<float> original;
  std::vector<float> distorted;
  std::vector<uint8_t> packed_original;
  std::vector<uint8_t> packed_distorted;

  Butteraugli() { api = LoadJxl() ? Jxl().ButteraugliApiCreate(nullptr) : nullptr; }

  // libjxl's butteraugli runs on the calling thread; only its conversion of 8-bit rows uses
  // the runner's threads, made when rows are first measured that way.
  void UseRunnerForBytes() {
    if (runner || !api || !Jxl().threads) return;
    runner = Jxl().ThreadParallelRunnerCreate(nullptr, kThreads);
    if (runner) Jxl().ButteraugliApiSetParallelRunner(api, Jxl().ThreadParallelRunner, runner);
  }
  ~Butteraugli() {
    if (api) Jxl().ButteraugliApiDestroy(api);
    if (runner) Jxl().ThreadParallelRunnerDestroy(runner);
  }
  Butteraugli(const Butteraugli&) = delete;
  Butteraugli& operator=(const Butteraugli&) = delete;
};

Butteraugli& ThreadButteraugli() {
  thread_local Butteraugli butteraugli;
  return butteraugli;
}

// Rows of up to a quality search's largest sample (131072 pixels) stay for the next trial; a
// larger picture's are given back.
constexpr size_t kKeptValues = size_t{3} << 17;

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

void CopyPacked(const uint8_t* rows, int32_t width, int32_t height, int32_t pitch, std::vector<uint8_t>& packed) {
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  packed.resize(row_bytes * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(packed.data() + row_bytes * static_cast<size_t>(y), rows + static_cast<ptrdiff_t>(y) * pitch,
                row_bytes);
  }
}

// libjxl wants tightly packed rows; padded rows are copied.
const uint8_t* Packed(const uint8_t* rows, int32_t width, int32_t height, int32_t pitch, std::vector<uint8_t>& copy) {
  if (static_cast<size_t>(pitch) == static_cast<size_t>(width) * 3) return rows;
  CopyPacked(rows, width, height, pitch, copy);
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
bool HasSeams(const MosaicSeams& seams) { return seams.tile_width > 0 && seams.tile_height > 0 && seams.margin > 0; }

// Along one axis: `at` within the margin of an inner seam between tiles of `tile` pixels.
bool NearSeamAlong(int32_t at, int32_t tile, int32_t side, int32_t margin) {
  const int32_t into = at % tile;
  return (into < margin && at >= tile) || (tile - into <= margin && at + (tile - into) < side);
}

bool NearSeam(int32_t x, int32_t y, int32_t width, int32_t height, const MosaicSeams& seams) {
  return HasSeams(seams) && (NearSeamAlong(x, seams.tile_width, width, seams.margin) ||
                             NearSeamAlong(y, seams.tile_height, height, seams.margin));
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
  JxlButteraugliResult* computed = Jxl().ButteraugliCompute(
      butteraugli.api, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
      a.linear ? &linear_format : &bytes_format, a.data, a.linear ? values * sizeof(float) : values,
      b.linear ? &linear_format : &bytes_format, b.data, b.linear ? values * sizeof(float) : values);
  if (!computed) return false;
  take(computed);
  Jxl().ButteraugliResultDestroy(computed);
  return true;
}

// The distance map of a comparison of two 16 x 16 pictures; empty when libjxl fails.
std::vector<float> WarmUpMap(Butteraugli& butteraugli, Side a, Side b) {
  std::vector<float> map;
  ComputeButteraugli(butteraugli, a, b, kWarmUpSide, kWarmUpSide, [&](const JxlButteraugliResult* computed) {
    const float* rows = nullptr;
    uint32_t stride = 0;
    Jxl().ButteraugliResultGetDistmap(computed, &rows, &stride);
    if (!rows) return;
    for (int32_t y = 0; y < kWarmUpSide; ++y) map.insert(map.end(), rows + y * stride, rows + y * stride + kWarmUpSide);
  });
  return map;
}

// Whether `table` gives exactly the floats libjxl makes of the bytes: a picture holding every
// value in every channel, measured as bytes against a distorted copy's floats, gives the map it
// gives as floats. One conversion by libjxl, whose colour management costs a few milliseconds.
bool LinearTableExact(Butteraugli& butteraugli, const std::vector<uint8_t>& bytes,
                      const std::vector<uint8_t>& distorted, const LinearTable& table) {
  std::vector<float> linear;
  std::vector<float> linear_distorted;
  Linear(bytes.data(), kWarmUpSide, kWarmUpSide, kWarmUpSide * 3, table, linear);
  Linear(distorted.data(), kWarmUpSide, kWarmUpSide, kWarmUpSide * 3, table, linear_distorted);
  const std::vector<float> from_bytes = WarmUpMap(butteraugli, {bytes.data(), false}, {linear_distorted.data(), true});
  const std::vector<float> from_floats = WarmUpMap(butteraugli, {linear.data(), true}, {linear_distorted.data(), true});
  return !from_bytes.empty() && from_floats.size() == from_bytes.size() &&
         std::any_of(from_bytes.begin(), from_bytes.end(), [](float d) { return d > 0.0f; }) &&
         std::memcmp(from_floats.data(), from_bytes.data(), from_bytes.size() * sizeof(float)) == 0;
}

// The first measurement of the process, on a small picture, and the choice of linear table.
void WarmUpButteraugli() {
  static_assert(kWarmUpSide * kWarmUpSide >= 256, "the warm-up picture holds every 8-bit value");
  std::vector<uint8_t> bytes(static_cast<size_t>(kWarmUpSide) * kWarmUpSide * 3);
  std::vector<uint8_t> distorted(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t pixel = i / 3;
    const size_t channel = i % 3;
    bytes[i] = static_cast<uint8_t>((pixel * (1 + 2 * channel) + 85 * channel) & 0xFF);
    distorted[i] = static_cast<uint8_t>(bytes[i] ^ (i % 5));
  }
  Butteraugli& butteraugli = ThreadButteraugli();
  for (int fused = 1; fused >= 0; --fused) {
    g_linear_tables[fused] = MakeLinearTable(fused != 0);
    if (LinearTableExact(butteraugli, bytes, distorted, g_linear_tables[fused])) {
      g_linear = &g_linear_tables[fused];
      return;
    }
  }
}

// Makes the warm-up unless it is made; it may throw (out of memory).
void EnsureWarmedUp() { std::call_once(g_butteraugli_ready, WarmUpButteraugli); }

// After the warm-up: whether measurements go as the table's floats.
bool LinearTableInUse() { return g_linear && g_linear_allowed.load(std::memory_order_relaxed); }

bool Measurable(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height, int32_t pitch) {
  return original && distorted && width >= kPerceptualDistanceMinSide && height >= kPerceptualDistanceMinSide &&
         pitch >= width * 3;
}

// Runs butteraugli on the two pictures and hands the result to `take`; false when it cannot.
template <typename Take>
bool RunButteraugli(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height, int32_t pitch,
                    Take take) {
  if (!Measurable(original, distorted, width, height, pitch)) return false;
  try {
    EnsureWarmedUp();
    Butteraugli& butteraugli = ThreadButteraugli();
    bool computed = false;
    if (LinearTableInUse()) {
      const float* a = Linear(original, width, height, pitch, *g_linear, butteraugli.original);
      const float* b = Linear(distorted, width, height, pitch, *g_linear, butteraugli.distorted);
      computed = ComputeButteraugli(butteraugli, {a, true}, {b, true}, width, height, take);
    } else {
      butteraugli.UseRunnerForBytes();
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
        result.norm3 = Jxl().ButteraugliResultGetDistance(computed, kNorm);
        result.maximum = Jxl().ButteraugliResultGetMaxDistance(computed);
      })) {
    return {};
  }
  return result;
}

namespace {

// The maps of the last comparisons of small pictures, found again by their exact bytes: a
// level's goal measures the JPEG of the level, which the JPEG search has just measured as the
// trial it chose (image/quality_search.h), only away from the seams of another mosaic.
constexpr size_t kRecentMaps = 8;

struct RecentMap {
  bool linear = false;  // measured from the table's floats (tests compare with the bytes' maps)
  int32_t width = 0;
  int32_t height = 0;
  std::shared_ptr<const std::vector<uint8_t>> original;  // packed rows
  std::vector<uint8_t> distorted;                        // packed rows
  std::vector<float> map;                                // packed rows
};

std::mutex g_recent_mutex;
std::deque<RecentMap> g_recent_maps;  // the newest first

bool SameRows(const uint8_t* rows, int32_t width, int32_t height, int32_t pitch, const std::vector<uint8_t>& packed) {
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  if (packed.size() != row_bytes * static_cast<size_t>(height)) return false;
  for (int32_t y = 0; y < height; ++y) {
    if (std::memcmp(rows + static_cast<ptrdiff_t>(y) * pitch, packed.data() + row_bytes * static_cast<size_t>(y),
                    row_bytes) != 0) {
      return false;
    }
  }
  return true;
}

bool FindRecentMap(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height, int32_t pitch,
                   std::vector<float>& map) {
  const bool linear = LinearTableInUse();
  const std::lock_guard<std::mutex> lock(g_recent_mutex);
  for (const RecentMap& recent : g_recent_maps) {
    if (recent.linear == linear && recent.width == width && recent.height == height &&
        SameRows(distorted, width, height, pitch, recent.distorted) &&
        SameRows(original, width, height, pitch, *recent.original)) {
      map = recent.map;
      return true;
    }
  }
  return false;
}

void KeepRecentMap(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height, int32_t pitch,
                   const float* map, size_t stride) {
  if (static_cast<size_t>(width) * 3 * static_cast<size_t>(height) > kKeptValues) return;
  const std::lock_guard<std::mutex> lock(g_recent_mutex);
  RecentMap recent;
  if (g_recent_maps.size() >= kRecentMaps) {  // the oldest entry's buffers are reused
    recent = std::move(g_recent_maps.back());
    g_recent_maps.pop_back();
  }
  recent.linear = LinearTableInUse();
  recent.width = width;
  recent.height = height;
  // A search's trials share one original.
  const RecentMap* newest = g_recent_maps.empty() ? nullptr : &g_recent_maps.front();
  if (newest && newest->width == width && newest->height == height &&
      SameRows(original, width, height, pitch, *newest->original)) {
    recent.original = newest->original;
  } else {
    auto copy = std::make_shared<std::vector<uint8_t>>();
    CopyPacked(original, width, height, pitch, *copy);
    recent.original = std::move(copy);
  }
  CopyPacked(distorted, width, height, pitch, recent.distorted);
  recent.map.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(recent.map.data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                map + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * sizeof(float));
  }
  g_recent_maps.push_front(std::move(recent));
}

// Both figures from a map, away from the seams.
PerceptualDistances FiguresAwayFromSeams(const float* map, size_t stride, int32_t width, int32_t height,
                                         const MosaicSeams& seams) {
  PerceptualDistances result;
  double sums[3] = {};
  double count = 0;
  float maximum = 0;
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
  if (count == 0) return result;
  double norm = 0;
  for (int i = 0; i < 3; ++i) norm += std::pow(sums[i] / count, 1.0 / (kNorm * (1 << i)));
  result.norm3 = static_cast<float>(norm / 3);
  result.maximum = maximum;
  return result;
}

}  // namespace

PerceptualDistances PerceptualDistancesAwayFromSeams(const uint8_t* original, const uint8_t* distorted, int32_t width,
                                                     int32_t height, int32_t pitch, const MosaicSeams& seams) {
  if (!Measurable(original, distorted, width, height, pitch)) return {};
  try {
    EnsureWarmedUp();
    std::vector<float> recent;
    if (FindRecentMap(original, distorted, width, height, pitch, recent)) {
      return FiguresAwayFromSeams(recent.data(), static_cast<size_t>(width), width, height, seams);
    }
  } catch (...) {
    // measured afresh
  }
  PerceptualDistances result;
  RunButteraugli(original, distorted, width, height, pitch, [&](const JxlButteraugliResult* computed) {
    const float* map = nullptr;
    uint32_t stride = 0;
    Jxl().ButteraugliResultGetDistmap(computed, &map, &stride);
    if (!map) return;
    result = FiguresAwayFromSeams(map, stride, width, height, seams);
    try {
      KeepRecentMap(original, distorted, width, height, pitch, map, stride);
    } catch (...) {
      // not kept
    }
  });
  return result;
}

namespace {

constexpr int32_t kSsimRadius = 5;

// Working rows of the SSIM passes, made once for the three channels.
struct SsimScratch {
  std::vector<float> sums;   // 5 planes of out_w x height: the horizontal pass
  std::vector<float> row_a;  // one row of a channel as floats
  std::vector<float> row_b;
  std::vector<double> window;   // 5 x out_w: the vertical pass of one output row
  std::vector<uint8_t> seam_x;  // per output column and row: within a seam's margin
  std::vector<uint8_t> seam_y;
};

// Mean SSIM of one channel: a horizontal pass of the window for x, y, x², y² and xy into
// `sums`, then a vertical pass per output row. Each sum adds its terms in the window's order
// (the same figures to the last bit however the loops run); the loops run along rows so that
// the compiler can take several pixels at once.
double ChannelSsim(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height, int32_t pitch, int32_t channel,
                   const float* taps, SsimScratch& scratch) {
  const int32_t out_w = width - 2 * kSsimRadius;
  const int32_t out_h = height - 2 * kSsimRadius;
  const auto columns = static_cast<size_t>(out_w);
  const size_t plane = columns * static_cast<size_t>(height);
  float* const row_a = scratch.row_a.data();
  float* const row_b = scratch.row_b.data();
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* pa = a + static_cast<ptrdiff_t>(y) * pitch + channel;
    const uint8_t* pb = b + static_cast<ptrdiff_t>(y) * pitch + channel;
    for (int32_t x = 0; x < width; ++x) {
      row_a[x] = pa[x * 3];
      row_b[x] = pb[x * 3];
    }
    float* s0 = scratch.sums.data() + static_cast<size_t>(y) * columns;
    float* s1 = s0 + plane;
    float* s2 = s1 + plane;
    float* s3 = s2 + plane;
    float* s4 = s3 + plane;
    for (size_t x = 0; x < columns; ++x) s0[x] = s1[x] = s2[x] = s3[x] = s4[x] = 0.0f;
    for (int32_t k = 0; k <= 2 * kSsimRadius; ++k) {
      const float tap = taps[k];
      const float* u = row_a + k;
      const float* v = row_b + k;
      for (size_t x = 0; x < columns; ++x) {
        s0[x] += tap * u[x];
        s1[x] += tap * v[x];
        s2[x] += tap * u[x] * u[x];
        s3[x] += tap * v[x] * v[x];
        s4[x] += tap * u[x] * v[x];
      }
    }
  }
  constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
  constexpr double kC2 = (0.03 * 255) * (0.03 * 255);
  double total = 0;
  double count = 0;
  double* const w0 = scratch.window.data();
  double* const w1 = w0 + columns;
  double* const w2 = w1 + columns;
  double* const w3 = w2 + columns;
  double* const w4 = w3 + columns;
  for (int32_t y = 0; y < out_h; ++y) {
    if (scratch.seam_y[static_cast<size_t>(y)]) continue;
    for (size_t x = 0; x < 5 * columns; ++x) w0[x] = 0.0;
    for (int32_t k = 0; k <= 2 * kSsimRadius; ++k) {
      const float tap = taps[k];
      const float* s0 = scratch.sums.data() + static_cast<size_t>(y + k) * columns;
      const float* s1 = s0 + plane;
      const float* s2 = s1 + plane;
      const float* s3 = s2 + plane;
      const float* s4 = s3 + plane;
      for (size_t x = 0; x < columns; ++x) {
        w0[x] += tap * s0[x];
        w1[x] += tap * s1[x];
        w2[x] += tap * s2[x];
        w3[x] += tap * s3[x];
        w4[x] += tap * s4[x];
      }
    }
    for (size_t x = 0; x < columns; ++x) {
      if (scratch.seam_x[x]) continue;
      count += 1;
      const double var_a = w2[x] - w0[x] * w0[x];
      const double var_b = w3[x] - w1[x] * w1[x];
      const double cov = w4[x] - w0[x] * w1[x];
      total += ((2 * w0[x] * w1[x] + kC1) * (2 * cov + kC2)) /
               ((w0[x] * w0[x] + w1[x] * w1[x] + kC1) * (var_a + var_b + kC2));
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
    const int32_t out_w = width - 2 * kSsimRadius;
    const int32_t out_h = height - 2 * kSsimRadius;
    SsimScratch scratch;
    scratch.sums.resize(static_cast<size_t>(5) * static_cast<size_t>(out_w) * static_cast<size_t>(height));
    scratch.row_a.resize(static_cast<size_t>(width));
    scratch.row_b.resize(static_cast<size_t>(width));
    scratch.window.resize(static_cast<size_t>(5) * static_cast<size_t>(out_w));
    // A pixel is left out where its column or its row lies near a seam.
    const bool seamed = HasSeams(seams);
    for (int32_t x = 0; x < out_w; ++x) {
      scratch.seam_x.push_back(seamed && NearSeamAlong(x + kSsimRadius, seams.tile_width, width, seams.margin));
    }
    for (int32_t y = 0; y < out_h; ++y) {
      scratch.seam_y.push_back(seamed && NearSeamAlong(y + kSsimRadius, seams.tile_height, height, seams.margin));
    }
    double total = 0;
    for (int32_t channel = 0; channel < 3; ++channel) {
      total += ChannelSsim(original, distorted, width, height, pitch, channel, taps, scratch);
    }
    return total / 3;
  } catch (...) {
    return -1;
  }
}

namespace {

// The thread that opens libjxl and makes the process's first measurement ahead of need; joined
// when the process ends.
struct Preparation {
  std::once_flag once;
  std::thread thread;
  ~Preparation() {
    if (thread.joinable()) thread.join();
  }
};
Preparation g_preparation;

}  // namespace

void PreparePerceptualDistance() {
  std::call_once(g_preparation.once, [] {
    try {
      g_preparation.thread = std::thread([] {
        try {
          EnsureWarmedUp();
        } catch (...) {
          // the first measurement tries again
        }
      });
    } catch (...) {
      // no thread to spare: the first measurement does it
    }
  });
}

bool PerceptualDistanceUsesLinearTable() {
  EnsureWarmedUp();
  return LinearTableInUse();
}

void AllowPerceptualDistanceLinearTable(bool allowed) { g_linear_allowed.store(allowed, std::memory_order_relaxed); }

float PerceptualDistance(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height,
                         int32_t pitch) {
  return PerceptualDistancesOf(original, distorted, width, height, pitch).norm3;
}

}  // namespace pixolind
