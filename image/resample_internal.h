// SPDX-License-Identifier: GPL-3.0-or-later
// Buffer-level entry of the resize and its weights, for the benchmarks and for tests that pin
// the code path (vector level, thread count) whose output must not depend on either.
#pragma once

#include <cstdint>
#include <vector>

#include "image/vector_level.h"

namespace pixolind {

// Resizes RGBA pixels (pitch 4 x width) into `dst` (pitch 4 x new width) by the smooth or
// the raw rule; false when a scratch buffer cannot be allocated or a size is below 1.
bool ResamplePixels(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, int32_t new_width,
                    int32_t new_height, int32_t mode);

// The smooth rule's weights for output sample `sample` of an axis of `out_count` samples made
// from `in_count`: the first source sample read and one weight for each sample read from
// there (zero weights at the window's ends are left out). No weights on a bad argument.
struct SampleWeights {
  int32_t first = 0;
  std::vector<double> weights;
};
SampleWeights SmoothSampleWeights(int32_t out_count, int32_t in_count, int32_t sample);

// 0 threads means one per core. `max_level` caps the vector code (the resize has scalar and
// AVX2 paths); the CPU caps it further.
void SetResampleTuning(int32_t max_threads, VectorLevel max_level);
// The level resizes run with: the tuned cap within what the resize has and the CPU runs.
VectorLevel ResampleVectorLevel();

}  // namespace pixolind
