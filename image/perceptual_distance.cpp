// SPDX-License-Identifier: GPL-3.0-or-later
// Perceptual distance through libjxl's butteraugli (the only user of libjxl).
#include "image/perceptual_distance.h"

#include <jxl/butteraugli.h>
#include <jxl/thread_parallel_runner.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace pixolind {

namespace {

constexpr float kNorm = 3.0f;
constexpr size_t kThreads = 2;

// One measurement at a time: libjxl keeps state shared between its calls that it does not
// guard, so two lanes measuring at once race inside it. Each measurement uses both cores.
std::mutex g_butteraugli_mutex;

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

}  // namespace

PerceptualDistances PerceptualDistancesOf(const uint8_t* original, const uint8_t* distorted, int32_t width,
                                          int32_t height, int32_t pitch) {
  PerceptualDistances result;
  if (!original || !distorted || width < kPerceptualDistanceMinSide || height < kPerceptualDistanceMinSide ||
      pitch < width * 3) {
    return result;
  }
  try {
    std::vector<uint8_t> copy_a;
    std::vector<uint8_t> copy_b;
    const uint8_t* a = Packed(original, width, height, pitch, copy_a);
    const uint8_t* b = Packed(distorted, width, height, pitch, copy_b);
    const std::lock_guard lock(g_butteraugli_mutex);
    JxlButteraugliApi* api = JxlButteraugliApiCreate(nullptr);
    if (!api) return result;
    void* runner = JxlThreadParallelRunnerCreate(nullptr, kThreads);
    if (runner) JxlButteraugliApiSetParallelRunner(api, JxlThreadParallelRunner, runner);
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    const size_t bytes = static_cast<size_t>(width) * 3 * static_cast<size_t>(height);
    JxlButteraugliResult* computed = JxlButteraugliCompute(
        api, static_cast<uint32_t>(width), static_cast<uint32_t>(height), &format, a, bytes, &format, b, bytes);
    if (computed) {
      result.norm3 = JxlButteraugliResultGetDistance(computed, kNorm);
      result.maximum = JxlButteraugliResultGetMaxDistance(computed);
      JxlButteraugliResultDestroy(computed);
    }
    if (runner) JxlThreadParallelRunnerDestroy(runner);
    JxlButteraugliApiDestroy(api);
  } catch (...) {
    return {};
  }
  return result;
}

float PerceptualDistance(const uint8_t* original, const uint8_t* distorted, int32_t width, int32_t height,
                         int32_t pitch) {
  return PerceptualDistancesOf(original, distorted, width, height, pitch).norm3;
}

}  // namespace pixolind
