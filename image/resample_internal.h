// SPDX-License-Identifier: GPL-3.0-or-later
// Buffer-level entry of the resize and its weights, for the benchmarks and for tests that pin
// the code path (vector level, thread count) whose output must not depend on either; and the
// two passes of the smooth resize, which the resize of a picture held whole and the resize of
// rows streamed from a decoder (image/resized_load.cpp) both run.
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

// 0 threads means one per core. `max_level` caps the vector code (the resize has scalar, AVX2
// and AVX-512 paths); the CPU caps it further.
void SetResampleTuning(int32_t max_threads, VectorLevel max_level);
// The thread count set by SetResampleTuning (0: one per core).
int32_t ResampleThreadLimit();
// The level resizes run with: the tuned cap within what the resize has and the CPU runs.
VectorLevel ResampleVectorLevel();

// Output sample i of an axis reads count[i] source samples from first[i] with the weights
// at weights[offset[i]]. ComputeAxisWeights leaves out zero weights at a window's ends, and
// EvenOutWindows adds some back: adding byte x 0.0 to a sum never changes it.
struct AxisWeights {
  std::vector<int32_t> first;
  std::vector<int32_t> count;
  std::vector<size_t> offset;
  std::vector<double> weights;
  int32_t max_count = 0;
};
bool ComputeAxisWeights(int32_t out_count, int32_t in_count, AxisWeights* axis);

// Widens every window to the longest (max_count samples, their weights at i x max_count) by
// zero weights at its ends, kept within the in_count samples, so that the vector code makes
// several output samples in step.
bool EvenOutWindows(int32_t in_count, AxisWeights* axis);

// The smooth resize of `rows` rows of `row_width` RGBA pixels into `lines` output lines of
// `along_out` pixels: a pass along each row and a pass across the rows, each rounded to bytes,
// in the order `along_first` gives. Each output line is made from a window of rows (its across
// weights' first .. first + count - 1), so it can be made as soon as those rows are at hand.
struct PassPlan {
  int32_t row_width = 0;
  int32_t rows = 0;
  int32_t along_out = 0;
  int32_t lines = 0;
  bool along_first = false;
  VectorLevel level = VectorLevel::kScalar;
  AxisWeights along;   // along_out samples from row_width; evened out at the vector levels
  AxisWeights across;  // lines from rows
};
bool MakePassPlan(int32_t row_width, int32_t rows, int32_t along_out, int32_t lines, bool along_first, PassPlan* plan);
// The pass order of an upright picture's resize: along its rows first unless the picture made
// by the pass across them first is smaller.
bool UprightAlongFirst(int32_t width, int32_t height, int32_t new_width, int32_t new_height);
// The along pass of one row (row_width pixels in, along_out pixels out).
void AlongPass(const PassPlan& plan, const uint8_t* row, uint8_t* out);
// Output line `line` from its window (count pointers, in ascending row order): along-pass
// results when along_first, else rows, which the across pass combines into `scratch`
// (row_width pixels) before the along pass. `out` takes along_out pixels.
void MakeLine(const PassPlan& plan, int32_t line, const uint8_t* const* window, uint8_t* scratch, uint8_t* out);

}  // namespace pixolind
