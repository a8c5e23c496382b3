// Buffer-level entry of the resize, for the benchmarks and for tests that pin the code
// path (vector width, thread count) whose output must not depend on either.
#pragma once

#include <cstdint>

namespace pixolind {

// Resizes RGBA pixels (pitch 4 x width) into `dst` (pitch 4 x new width) by the smooth or
// the raw rule; false when a scratch buffer cannot be allocated or a size is below 1.
bool ResamplePixels(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, int32_t new_width,
                    int32_t new_height, int32_t mode);

// 0 threads means one per core; `allow_vector` false forces the plain scalar loops.
void SetResampleTuning(int32_t max_threads, bool allow_vector);

}  // namespace pixolind
