// SPDX-License-Identifier: GPL-3.0-or-later
// The colour network behind the palette quantiser: a self-organising map of up to 256
// neurons trained on the picture in gamma space (A. Dekker, "Kohonen neural networks for
// optimal colour quantization", Network: Computation in Neural Systems 5, 1994), here in
// double precision with an alpha channel, and the nearest-entry search over its colour map.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/vector_level.h"

namespace pixolind {

// A colour component v (0 ... 255) in gamma space: 255 x (v / 255)^(1 / 1.8), rounded.
double GammaSpace(int32_t v);

// How the learning walks a picture of width x height pixels.
struct LearningPlan {
  int32_t sample_factor = 0;   // 1 below 262144 pixels, up to 10
  int32_t rate_decrement = 0;  // 30 + (sample factor - 1) / 3
  uint32_t byte_count = 0;     // 4 x width x height
  uint32_t samples = 0;
  uint32_t delta = 0;  // samples between two decays of rate and radius
  uint32_t step = 0;   // bytes from one sample to the next (4 x a prime)
};
LearningPlan MakeLearningPlan(int32_t width, int32_t height);

struct ColourNetwork;

// Trains a network of `size` (4, 16 or 256) neurons on RGBA pixels (pitch 4 x width) and
// fills `palette` (4 bytes R, G, B, A per entry, ascending gamma-space green). Null when
// memory runs out.
ColourNetwork* BuildColourNetwork(const uint8_t* pixels, int32_t width, int32_t height, int32_t size, uint8_t* palette);
void DestroyColourNetwork(ColourNetwork* network);

// Remembers the last colours looked up on one thread; results never depend on it.
struct SearchMemory {
  static constexpr int kSlots = 4096;
  uint64_t slots[kSlots];
  SearchMemory();
};

// The entry nearest to (R, G, B, A): minimum distance in gamma space, on a tie the entry
// met first walking up and down from the index of the pixel's green. `guess` (an entry
// likely to be near, or 256 for none) only speeds the search up.
int32_t SearchColourNetwork(const ColourNetwork& network, SearchMemory& memory, const uint8_t* rgba, int32_t guess);

// Indices of `count` pixels (rows of `width`), spread over the cores for large runs.
void MapPixels(const ColourNetwork& network, const uint8_t* rgba, uint8_t* indices, size_t count, size_t width);

// 0 threads means one per core. `max_level` caps the vector code of the networks built from
// then on (scalar, AVX2 or AVX-512); the CPU caps it further.
void SetQuantizerTuning(int32_t max_threads, VectorLevel max_level);
// The level networks are built with: the tuned cap within what the CPU runs.
VectorLevel QuantizerVectorLevel();

}  // namespace pixolind
