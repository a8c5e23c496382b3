// SPDX-License-Identifier: GPL-3.0-or-later
// Colour network: learning by a prime-stride walk through the picture, unbias into a
// colour map, selection sort by green, green index, and the nearest-entry search. Every
// double operation is the one the plain order of the rules gives; the vector loops only
// carry several neurons, or several colour-map entries, side by side.
#include "image/colour_network.h"

#if PIXOLIND_X86_VECTORS
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "image/core_share.h"

namespace pixolind {

namespace {

constexpr int32_t kMaxNeurons = 256;
constexpr int32_t kNeighbourCentre = 40;  // room for rad (32) and a vector's overhang
constexpr double kGamma = 1.8;
constexpr double kStartDistance = 1073741824.0;  // 2^30
constexpr int16_t kPaddingColour = 1000;         // unused map slots: far from every colour
constexpr int32_t kWindowBlocks = 4;             // blocks of sixteen entries searched first

std::atomic<int32_t> g_max_threads{0};
std::atomic<VectorLevel> g_max_level{VectorLevel::kAvx512};

}  // namespace

struct ColourNetwork {
  int32_t size = 0;
  bool vector = false;       // AVX2
  bool wide_vector = false;  // AVX-512 (F and BW), for networks of 16 neurons and more
  double gamma_table[256] = {};
  // Neurons as one array per component, so that a vector holds one component of 4 neurons.
  alignas(64) double na[kMaxNeurons] = {};
  alignas(64) double nb[kMaxNeurons] = {};
  alignas(64) double ng[kMaxNeurons] = {};
  alignas(64) double nr[kMaxNeurons] = {};
  alignas(64) double bias[kMaxNeurons] = {};
  alignas(64) double freq[kMaxNeurons] = {};
  double radius_power[33] = {};
  // radius_power[|d|] at neighbour_weight[kNeighbourCentre + d] for 1 <= |d| <= rad, else 0.
  alignas(32) double neighbour_weight[2 * kNeighbourCentre + 8] = {};
  int32_t index[256] = {};
  uint8_t colour_map[kMaxNeurons][4] = {};  // R, G, B, A in gamma space
  // Search tables: the colour map as 16-bit (R, G) and (B, A) pairs, and green bounds.
  alignas(64) int16_t map_rg[2 * kMaxNeurons] = {};
  alignas(64) int16_t map_ba[2 * kMaxNeurons] = {};
  alignas(64) int32_t twice_position[kMaxNeurons] = {};
  int32_t first_at_least[256] = {};  // first position whose green is >= v, size if none
  int32_t last_at_most[256] = {};    // last position whose green is <= v, -1 if none
  uint8_t gamma_byte[256] = {};
  // Sixteen-entry blocks of the map, and for a window of window_blocks blocks starting at
  // block k, the greens just outside it (far below 0 and far above 255 when none).
  int32_t blocks = 0;
  int32_t window_blocks = 0;
  int32_t window_first_block[kMaxNeurons] = {};  // by start position
  int32_t green_below_window[kMaxNeurons / 16] = {};
  int32_t green_above_window[kMaxNeurons / 16] = {};
};

namespace {

// ---- Contest: the nearest neuron and the nearest after bias; frequency and bias decay ----

int32_t ContestScalar(ColourNetwork& net, const double s[4], double w) {
  double best = kStartDistance;
  double best_biased = kStartDistance;
  int32_t best_position = 0;
  int32_t best_biased_position = 0;
  for (int32_t j = 0; j < net.size; ++j) {
    double dist = std::fabs(net.nb[j] - s[1]) + std::fabs(net.nr[j] - s[3]);
    dist = dist + std::fabs(net.ng[j] - s[2]);
    dist = w * dist + std::fabs(net.na[j] - s[0]);
    if (dist < best) {
      best = dist;
      best_position = j;
    }
    const double biased = dist - net.bias[j];
    if (biased < best_biased) {
      best_biased = biased;
      best_biased_position = j;
    }
    const double beta_freq = net.freq[j] / 1024.0;
    net.freq[j] -= beta_freq;
    net.bias[j] += beta_freq * 1024.0;
  }
  net.freq[best_position] += 1.0 / 1024.0;
  net.bias[best_position] -= 1.0;
  return best_biased_position;
}

#if PIXOLIND_X86_VECTORS
// Four neurons per step; each lane keeps its first minimum, and the lanes are merged by
// value, then by position, which gives the first minimum of the whole run.
__attribute__((target("avx2"))) int32_t ContestAvx2(ColourNetwork& net, const double s[4], double w) {
  const __m256d sa = _mm256_set1_pd(s[0]);
  const __m256d sb = _mm256_set1_pd(s[1]);
  const __m256d sg = _mm256_set1_pd(s[2]);
  const __m256d sr = _mm256_set1_pd(s[3]);
  const __m256d weight = _mm256_set1_pd(w);
  const __m256d sign = _mm256_set1_pd(-0.0);
  // x / 1024 and x * 2^-10 are the same correctly rounded number.
  const __m256d scale_down = _mm256_set1_pd(1.0 / 1024.0);
  const __m256d scale_up = _mm256_set1_pd(1024.0);
  const __m256d four = _mm256_set1_pd(4.0);
  __m256d best = _mm256_set1_pd(kStartDistance);
  __m256d best_biased = best;
  __m256d best_position = _mm256_setzero_pd();
  __m256d best_biased_position = best_position;
  __m256d position = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  for (int32_t j = 0; j < net.size; j += 4) {
    const __m256d db = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_load_pd(net.nb + j), sb));
    const __m256d dr = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_load_pd(net.nr + j), sr));
    const __m256d dg = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_load_pd(net.ng + j), sg));
    const __m256d da = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_load_pd(net.na + j), sa));
    const __m256d dist = _mm256_add_pd(_mm256_mul_pd(weight, _mm256_add_pd(_mm256_add_pd(db, dr), dg)), da);
    const __m256d closer = _mm256_cmp_pd(dist, best, _CMP_LT_OQ);
    best = _mm256_blendv_pd(best, dist, closer);
    best_position = _mm256_blendv_pd(best_position, position, closer);
    const __m256d bias = _mm256_load_pd(net.bias + j);
    const __m256d biased = _mm256_sub_pd(dist, bias);
    const __m256d closer_biased = _mm256_cmp_pd(biased, best_biased, _CMP_LT_OQ);
    best_biased = _mm256_blendv_pd(best_biased, biased, closer_biased);
    best_biased_position = _mm256_blendv_pd(best_biased_position, position, closer_biased);
    const __m256d freq = _mm256_load_pd(net.freq + j);
    const __m256d beta_freq = _mm256_mul_pd(freq, scale_down);
    _mm256_store_pd(net.freq + j, _mm256_sub_pd(freq, beta_freq));
    _mm256_store_pd(net.bias + j, _mm256_add_pd(bias, _mm256_mul_pd(beta_freq, scale_up)));
    position = _mm256_add_pd(position, four);
  }
  alignas(32) double lane_best[4], lane_position[4], lane_biased[4], lane_biased_position[4];
  _mm256_store_pd(lane_best, best);
  _mm256_store_pd(lane_position, best_position);
  _mm256_store_pd(lane_biased, best_biased);
  _mm256_store_pd(lane_biased_position, best_biased_position);
  int32_t plain = 0;
  int32_t biased = 0;
  for (int32_t lane = 1; lane < 4; ++lane) {
    if (lane_best[lane] < lane_best[plain] ||
        (lane_best[lane] == lane_best[plain] && lane_position[lane] < lane_position[plain])) {
      plain = lane;
    }
    if (lane_biased[lane] < lane_biased[biased] ||
        (lane_biased[lane] == lane_biased[biased] && lane_biased_position[lane] < lane_biased_position[biased])) {
      biased = lane;
    }
  }
  const auto winner = static_cast<int32_t>(lane_position[plain]);
  net.freq[winner] += 1.0 / 1024.0;
  net.bias[winner] -= 1.0;
  return static_cast<int32_t>(lane_biased_position[biased]);
}

// GCC 12 reports the undefined source operand inside its own AVX-512 intrinsics as used
// uninitialized; the lanes it means are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Eight neurons per step in two interleaved sets of lanes, so that the two running minima
// do not wait for each other; lanes and sets are merged by value, then by position.
struct LaneBest {
  __m512d value;
  __m512d position;
};

__attribute__((target("avx512f"))) inline void ContestBlock(ColourNetwork& net, int32_t j, __m512d position,
                                                            const __m512d* sample, __m512d weight, LaneBest& plain,
                                                            LaneBest& biased) {
  const __m512d scale_down = _mm512_set1_pd(1.0 / 1024.0);
  const __m512d scale_up = _mm512_set1_pd(1024.0);
  const __m512d db = _mm512_abs_pd(_mm512_sub_pd(_mm512_load_pd(net.nb + j), sample[1]));
  const __m512d dr = _mm512_abs_pd(_mm512_sub_pd(_mm512_load_pd(net.nr + j), sample[3]));
  const __m512d dg = _mm512_abs_pd(_mm512_sub_pd(_mm512_load_pd(net.ng + j), sample[2]));
  const __m512d da = _mm512_abs_pd(_mm512_sub_pd(_mm512_load_pd(net.na + j), sample[0]));
  const __m512d dist = _mm512_add_pd(_mm512_mul_pd(weight, _mm512_add_pd(_mm512_add_pd(db, dr), dg)), da);
  const __mmask8 closer = _mm512_cmp_pd_mask(dist, plain.value, _CMP_LT_OQ);
  plain.value = _mm512_mask_mov_pd(plain.value, closer, dist);
  plain.position = _mm512_mask_mov_pd(plain.position, closer, position);
  const __m512d bias = _mm512_load_pd(net.bias + j);
  const __m512d biased_dist = _mm512_sub_pd(dist, bias);
  const __mmask8 closer_biased = _mm512_cmp_pd_mask(biased_dist, biased.value, _CMP_LT_OQ);
  biased.value = _mm512_mask_mov_pd(biased.value, closer_biased, biased_dist);
  biased.position = _mm512_mask_mov_pd(biased.position, closer_biased, position);
  const __m512d freq = _mm512_load_pd(net.freq + j);
  const __m512d beta_freq = _mm512_mul_pd(freq, scale_down);
  _mm512_store_pd(net.freq + j, _mm512_sub_pd(freq, beta_freq));
  _mm512_store_pd(net.bias + j, _mm512_add_pd(bias, _mm512_mul_pd(beta_freq, scale_up)));
}

// Keeps, lane by lane, the smaller value of x and y, on equal values the smaller position.
__attribute__((target("avx512f"))) inline void KeepFirstSmallest(LaneBest& x, const LaneBest& y) {
  const __mmask8 take =
      _mm512_cmp_pd_mask(y.value, x.value, _CMP_LT_OQ) |
      (_mm512_cmp_pd_mask(y.value, x.value, _CMP_EQ_OQ) & _mm512_cmp_pd_mask(y.position, x.position, _CMP_LT_OQ));
  x.value = _mm512_mask_mov_pd(x.value, take, y.value);
  x.position = _mm512_mask_mov_pd(x.position, take, y.position);
}

// The first position among the lanes holding the smallest value, without branches.
__attribute__((target("avx512f"))) inline int32_t FirstOfSmallest(LaneBest a, const LaneBest& b) {
  KeepFirstSmallest(a, b);
  // The masked forms (all lanes set) spare GCC 12 a false "used uninitialized" warning.
  KeepFirstSmallest(a, {_mm512_mask_shuffle_f64x2(a.value, 0xFF, a.value, a.value, _MM_SHUFFLE(1, 0, 3, 2)),
                        _mm512_mask_shuffle_f64x2(a.position, 0xFF, a.position, a.position, _MM_SHUFFLE(1, 0, 3, 2))});
  KeepFirstSmallest(a, {_mm512_mask_shuffle_f64x2(a.value, 0xFF, a.value, a.value, _MM_SHUFFLE(2, 3, 0, 1)),
                        _mm512_mask_shuffle_f64x2(a.position, 0xFF, a.position, a.position, _MM_SHUFFLE(2, 3, 0, 1))});
  KeepFirstSmallest(a, {_mm512_mask_permute_pd(a.value, 0xFF, a.value, 0x55),
                        _mm512_mask_permute_pd(a.position, 0xFF, a.position, 0x55)});
  return static_cast<int32_t>(_mm512_cvtsd_f64(a.position));
}

__attribute__((target("avx512f"))) int32_t ContestAvx512(ColourNetwork& net, const double s[4], double w) {
  const __m512d sample[4] = {_mm512_set1_pd(s[0]), _mm512_set1_pd(s[1]), _mm512_set1_pd(s[2]), _mm512_set1_pd(s[3])};
  const __m512d weight = _mm512_set1_pd(w);
  const __m512d start = _mm512_set1_pd(kStartDistance);
  LaneBest plain[2] = {{start, _mm512_setzero_pd()}, {start, _mm512_setzero_pd()}};
  LaneBest biased[2] = {plain[0], plain[1]};
  __m512d position = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);
  const __m512d eight = _mm512_set1_pd(8.0);
  const __m512d sixteen = _mm512_set1_pd(16.0);
  for (int32_t j = 0; j < net.size; j += 16) {
    ContestBlock(net, j, position, sample, weight, plain[0], biased[0]);
    ContestBlock(net, j + 8, _mm512_add_pd(position, eight), sample, weight, plain[1], biased[1]);
    position = _mm512_add_pd(position, sixteen);
  }
  const int32_t winner = FirstOfSmallest(plain[0], plain[1]);
  net.freq[winner] += 1.0 / 1024.0;
  net.bias[winner] -= 1.0;
  return FirstOfSmallest(biased[0], biased[1]);
}

#pragma GCC diagnostic pop
#endif  // PIXOLIND_X86_VECTORS

int32_t Contest(ColourNetwork& net, const double s[4], double w) {
#if PIXOLIND_X86_VECTORS
  if (net.wide_vector) return ContestAvx512(net, s, w);
  if (net.vector) return ContestAvx2(net, s, w);
#endif
  return ContestScalar(net, s, w);
}

// ---- Moving neurons towards a sample ----

void SetNeighbourWeights(ColourNetwork& net, int32_t rad) {
  std::fill(std::begin(net.neighbour_weight), std::end(net.neighbour_weight), 0.0);
  for (int32_t d = 1; d <= rad; ++d) {
    net.neighbour_weight[kNeighbourCentre + d] = net.radius_power[d];
    net.neighbour_weight[kNeighbourCentre - d] = net.radius_power[d];
  }
}

void MoveNeighboursScalar(ColourNetwork& net, int32_t j, int32_t rad, const double s[4]) {
  for (int32_t d = 1; d <= rad; ++d) {
    const double power = net.radius_power[d];
    for (int32_t k : {j + d, j - d}) {
      if (k < 0 || k >= net.size) continue;
      net.na[k] = net.na[k] - (net.na[k] - s[0]) * power / 262144.0;
      net.nb[k] = net.nb[k] - (net.nb[k] - s[1]) * power / 262144.0;
      net.ng[k] = net.ng[k] - (net.ng[k] - s[2]) * power / 262144.0;
      net.nr[k] = net.nr[k] - (net.nr[k] - s[3]) * power / 262144.0;
    }
  }
}

#if PIXOLIND_X86_VECTORS
// Whole vectors of neighbours; a lane outside the radius (the centre included) has weight 0
// and keeps its value, since n - (n - s) x 0 / 2^18 is n.
__attribute__((target("avx2"))) void MoveNeighboursAvx2(ColourNetwork& net, int32_t j, int32_t rad, const double s[4]) {
  const int32_t lo = std::max(j - rad, 0);
  const int32_t hi = std::min(j + rad, net.size - 1);
  const __m256d scale = _mm256_set1_pd(1.0 / 262144.0);
  double* const arrays[4] = {net.na, net.nb, net.ng, net.nr};
  for (int32_t k = lo & ~3; k <= hi; k += 4) {
    const __m256d power = _mm256_loadu_pd(net.neighbour_weight + kNeighbourCentre + k - j);
    for (int32_t c = 0; c < 4; ++c) {
      const __m256d n = _mm256_load_pd(arrays[c] + k);
      const __m256d moved = _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(n, _mm256_set1_pd(s[c])), power), scale);
      _mm256_store_pd(arrays[c] + k, _mm256_sub_pd(n, moved));
    }
  }
}
#endif  // PIXOLIND_X86_VECTORS

void MoveNeighbours(ColourNetwork& net, int32_t j, int32_t rad, const double s[4]) {
#if PIXOLIND_X86_VECTORS
  if (net.vector) {
    MoveNeighboursAvx2(net, j, rad, s);
    return;
  }
#endif
  MoveNeighboursScalar(net, j, rad, s);
}

void Learn(ColourNetwork& net, const uint8_t* pixels, const LearningPlan& plan) {
  double* power = net.radius_power;
  for (int32_t i = 0; i < 32; ++i) power[i] = 1024.0 * ((1024 - i * i) / 4);
  power[32] = 0.0;
  double radius = 32.0;
  int32_t rad = 32;
  double rate = 1024.0;
  uint32_t position = 0;
  SetNeighbourWeights(net, rad);
  const double* g = net.gamma_table;
  for (uint32_t i = 1; i <= plan.samples; ++i) {
    const uint8_t* p = pixels + position;
    double s[4] = {0.0, 0.0, 0.0, 0.0};  // A, B, G, R
    if (p[3] != 0) {
      s[0] = p[3];
      s[1] = g[p[2]];
      s[2] = g[p[1]];
      s[3] = g[p[0]];
    }
    const double t = 1.0 - s[0] / 255.0;
    const double w = 1.0 - t * t;
    const int32_t j = Contest(net, s, w);
    net.na[j] = net.na[j] - (net.na[j] - s[0]) * rate / 1024.0;
    net.nb[j] = net.nb[j] - (net.nb[j] - s[1]) * rate / 1024.0;
    net.ng[j] = net.ng[j] - (net.ng[j] - s[2]) * rate / 1024.0;
    net.nr[j] = net.nr[j] - (net.nr[j] - s[3]) * rate / 1024.0;
    if (rad > 0) MoveNeighbours(net, j, rad, s);
    position += plan.step;
    while (position >= plan.byte_count) position -= plan.byte_count;
    if (i % plan.delta == 0) {
      rate -= rate / plan.rate_decrement;
      radius -= radius / 30.0;
      rad = static_cast<int32_t>(std::floor(radius));
      if (rad < 2) rad = 0;
      // Entries from rad upward keep their earlier values: the neighbour at distance rad
      // still moves by its old power.
      for (int32_t k = 0; k < rad; ++k) {
        power[k] = std::floor(rate * static_cast<double>((256 * (rad * rad - k * k)) / (rad * rad)));
      }
      SetNeighbourWeights(net, rad);
    }
  }
}

// ---- Unbias, sort, index ----

int32_t Unbias(double v) {
  if (v < 0) return 0;
  const auto value = static_cast<int32_t>(std::floor(std::pow(v / 255.0, kGamma) * 255.0 / 255.0 * 256.0));
  return std::min(value, 255);
}

int32_t UnbiasAlpha(double v) {
  if (v < 0) return 0;
  return std::min(static_cast<int32_t>(std::floor(v / 255.0 * 256.0)), 255);
}

void UnbiasSortIndex(ColourNetwork& net, uint8_t* palette) {
  const int32_t size = net.size;
  uint8_t plain[kMaxNeurons][4];
  for (int32_t j = 0; j < size; ++j) {
    plain[j][0] = static_cast<uint8_t>(Unbias(net.nr[j]));
    plain[j][1] = static_cast<uint8_t>(Unbias(net.ng[j]));
    plain[j][2] = static_cast<uint8_t>(Unbias(net.nb[j]));
    plain[j][3] = static_cast<uint8_t>(UnbiasAlpha(net.na[j]));
    for (int32_t c = 0; c < 3; ++c) net.colour_map[j][c] = net.gamma_byte[plain[j][c]];
    net.colour_map[j][3] = plain[j][3];
  }
  // Selection sort by gamma-space green: the first smallest of the rest moves forward.
  for (int32_t i = 0; i < size; ++i) {
    int32_t smallest = i;
    for (int32_t j = i + 1; j < size; ++j) {
      if (net.colour_map[j][1] < net.colour_map[smallest][1]) smallest = j;
    }
    for (int32_t c = 0; c < 4; ++c) {
      std::swap(net.colour_map[i][c], net.colour_map[smallest][c]);
      std::swap(plain[i][c], plain[smallest][c]);
    }
    std::swap(net.na[i], net.na[smallest]);
    std::swap(net.nb[i], net.nb[smallest]);
    std::swap(net.ng[i], net.ng[smallest]);
    std::swap(net.nr[i], net.nr[smallest]);
  }
  std::memcpy(palette, plain, static_cast<size_t>(size) * 4);

  int32_t previous = 0;
  int32_t start = 0;
  for (int32_t i = 0; i < size; ++i) {
    const int32_t green = net.colour_map[i][1];
    if (green != previous) {
      net.index[previous] = (start + i) >> 1;
      for (int32_t v = previous + 1; v < green; ++v) net.index[v] = i;
      previous = green;
      start = i;
    }
  }
  net.index[previous] = (start + size - 1) >> 1;
  for (int32_t v = previous + 1; v < 256; ++v) net.index[v] = size - 1;

  for (int32_t v = 0, k = 0; v < 256; ++v) {
    while (k < size && net.colour_map[k][1] < v) ++k;
    net.first_at_least[v] = k;
  }
  for (int32_t v = 0, k = -1; v < 256; ++v) {
    while (k + 1 < size && net.colour_map[k + 1][1] <= v) ++k;
    net.last_at_most[v] = k;
  }
  for (int32_t j = 0; j < kMaxNeurons; ++j) {
    const bool real = j < size;
    for (int32_t c = 0; c < 2; ++c) {
      net.map_rg[2 * j + c] = real ? net.colour_map[j][c] : kPaddingColour;
      net.map_ba[2 * j + c] = real ? net.colour_map[j][2 + c] : kPaddingColour;
    }
    net.twice_position[j] = 2 * j;
  }
  net.blocks = (size + 15) / 16;
  net.window_blocks = std::min(net.blocks, kWindowBlocks);
  for (int32_t p = 0; p < size; ++p) {
    net.window_first_block[p] = std::clamp((p - 8 * net.window_blocks + 8) >> 4, 0, net.blocks - net.window_blocks);
  }
  for (int32_t k = 0; k + net.window_blocks <= net.blocks; ++k) {
    const int32_t below = 16 * k - 1;
    const int32_t above = 16 * (k + net.window_blocks);
    net.green_below_window[k] = below >= 0 ? net.colour_map[below][1] : -1000;
    net.green_above_window[k] = above < size ? net.colour_map[above][1] : 1000;
  }
}

// ---- Search ----

// Walks up and down from the index of the pixel's green, one entry each way in turn. A
// direction ends at an entry whose green part alone exceeds the best distance: every entry
// past it lies further off in green. The other direction goes on, so the result is always
// an entry at minimum distance.
int32_t SearchWalk(const ColourNetwork& net, const uint8_t* rgba) {
  const int32_t a = rgba[3];
  int32_t r = 0, g = 0, b = 0;
  if (a != 0) {
    r = net.gamma_byte[rgba[0]];
    g = net.gamma_byte[rgba[1]];
    b = net.gamma_byte[rgba[2]];
  }
  const double t = 1.0 - a / 255.0;
  const double w = 1.0 - t * t;
  double best_distance = kStartDistance;
  int32_t best = 0;
  int32_t up = net.index[g];
  int32_t down = up - 1;
  bool up_open = true;
  bool down_open = true;
  auto visit = [&](int32_t k, bool* open) {
    const uint8_t* e = net.colour_map[k];
    const double green_part = w * ((e[1] - g) * (e[1] - g));
    if (green_part > best_distance) {
      *open = false;
      return;
    }
    const double dist = green_part + w * ((e[0] - r) * (e[0] - r)) + w * ((e[2] - b) * (e[2] - b)) +
                        static_cast<double>((e[3] - a) * (e[3] - a));
    if (dist < best_distance) {
      best_distance = dist;
      best = k;
    }
  };
  while ((up_open && up < net.size) || (down_open && down >= 0)) {
    if (up_open && up < net.size) {
      visit(up, &up_open);
      ++up;
    }
    if (down_open && down >= 0) {
      visit(down, &down_open);
      --down;
    }
  }
  return best;
}

#if PIXOLIND_X86_VECTORS
// The entry at walk rank `rank` from `start`: 2i is the i-th entry up, 2i + 1 the i-th down.
inline int32_t EntryOfRank(int32_t start, int32_t rank) { return start + ((rank >> 1) ^ -(rank & 1)); }

inline int32_t OpaqueDistance(const ColourNetwork& net, int32_t k, int32_t r, int32_t g, int32_t b) {
  const uint8_t* e = net.colour_map[k];
  return (e[1] - g) * (e[1] - g) + (e[0] - r) * (e[0] - r) + (e[2] - b) * (e[2] - b) + (e[3] - 255) * (e[3] - 255);
}

// Opaque pixels: w is 1 and every distance a small integer. A first guess bounds the green
// difference of any entry that can win, which bounds a run of the green-sorted map; that run
// is searched whole, eight entries at a time. Ties go to the entry the walk meets first: the
// key is distance x 512 + walk rank, rank 2i for the i-th entry up, 2i + 1 for the i-th down.
__attribute__((target("avx2"))) int32_t SearchOpaqueAvx2(const ColourNetwork& net, int32_t guess, const uint8_t* rgba) {
  const int32_t r = net.gamma_byte[rgba[0]];
  const int32_t g = net.gamma_byte[rgba[1]];
  const int32_t b = net.gamma_byte[rgba[2]];
  const int32_t start = net.index[g];
  int32_t bound = OpaqueDistance(net, start, r, g, b);
  if (guess < net.size) bound = std::min(bound, OpaqueDistance(net, guess, r, g, b));
  const auto reach = static_cast<int32_t>(std::sqrt(static_cast<double>(bound)));
  const int32_t lo = net.first_at_least[std::max(g - reach, 0)];
  const int32_t hi = net.last_at_most[std::min(g + reach, 255)];

  const __m256i pixel_rg = _mm256_set1_epi32(g << 16 | r);
  const __m256i pixel_ba = _mm256_set1_epi32(255 << 16 | b);
  const __m256i twice_start = _mm256_set1_epi32(2 * start);
  __m256i smallest = _mm256_set1_epi32(0x7FFFFFFF);
  for (int32_t block = lo >> 3; block <= hi >> 3; ++block) {
    const __m256i rg =
        _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(net.map_rg) + block), pixel_rg);
    const __m256i ba =
        _mm256_sub_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(net.map_ba) + block), pixel_ba);
    const __m256i dist = _mm256_add_epi32(_mm256_madd_epi16(rg, rg), _mm256_madd_epi16(ba, ba));
    const __m256i offset =
        _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(net.twice_position) + block), twice_start);
    const __m256i rank = _mm256_xor_si256(offset, _mm256_srai_epi32(offset, 31));
    smallest = _mm256_min_epi32(smallest, _mm256_or_si256(_mm256_slli_epi32(dist, 9), rank));
  }
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(smallest), _mm256_extracti128_si256(smallest, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return EntryOfRank(start, _mm_cvtsi128_si32(m) & 511);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sixteen entries at a time, in a fixed window of blocks around the start of the walk. An
// entry outside the window lies beyond the window's neighbouring entries in green, so when
// those greens are further off than the best distance found, nothing outside can match it
// (ties included); otherwise every entry is searched.
__attribute__((target("avx512f,avx512bw"))) inline __m512i BlockKeys(const ColourNetwork& net, int32_t block,
                                                                     __m512i pixel_rg, __m512i pixel_ba,
                                                                     __m512i twice_start) {
  const __m512i rg = _mm512_sub_epi16(_mm512_load_si512(net.map_rg + 32 * block), pixel_rg);
  const __m512i ba = _mm512_sub_epi16(_mm512_load_si512(net.map_ba + 32 * block), pixel_ba);
  const __m512i dist = _mm512_add_epi32(_mm512_madd_epi16(rg, rg), _mm512_madd_epi16(ba, ba));
  const __m512i offset = _mm512_sub_epi32(_mm512_load_si512(net.twice_position + 16 * block), twice_start);
  const __m512i rank = _mm512_xor_si512(offset, _mm512_srai_epi32(offset, 31));
  return _mm512_or_si512(_mm512_slli_epi32(dist, 9), rank);
}

__attribute__((target("avx512f,avx512bw"))) inline int32_t SmallestKey(__m512i keys) {
  const __m256i low = _mm512_castsi512_si256(keys);
  const __m256i halves = _mm256_min_epi32(low, _mm512_extracti64x4_epi64(keys, 1));
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

__attribute__((target("avx512f,avx512bw"))) int32_t SearchOpaqueAvx512(const ColourNetwork& net, const uint8_t* rgba) {
  const int32_t r = net.gamma_byte[rgba[0]];
  const int32_t g = net.gamma_byte[rgba[1]];
  const int32_t b = net.gamma_byte[rgba[2]];
  const int32_t start = net.index[g];
  const __m512i pixel_rg = _mm512_set1_epi32(g << 16 | r);
  const __m512i pixel_ba = _mm512_set1_epi32(255 << 16 | b);
  const __m512i twice_start = _mm512_set1_epi32(2 * start);
  const int32_t first = net.window_first_block[start];
  __m512i smallest = BlockKeys(net, first, pixel_rg, pixel_ba, twice_start);
  for (int32_t k = 1; k < net.window_blocks; ++k) {
    smallest = _mm512_min_epi32(smallest, BlockKeys(net, first + k, pixel_rg, pixel_ba, twice_start));
  }
  int32_t key = SmallestKey(smallest);
  const int32_t best = key >> 9;
  const int32_t below = g - net.green_below_window[first];  // at least this far off in green
  const int32_t above = net.green_above_window[first] - g;
  if (below <= 0 || below * below <= best || above <= 0 || above * above <= best) {
    smallest = _mm512_set1_epi32(0x7FFFFFFF);
    for (int32_t block = 0; block < net.blocks; ++block) {
      smallest = _mm512_min_epi32(smallest, BlockKeys(net, block, pixel_rg, pixel_ba, twice_start));
    }
    key = SmallestKey(smallest);
  }
  return EntryOfRank(start, key & 511);
}

#pragma GCC diagnostic pop
#endif  // PIXOLIND_X86_VECTORS

int32_t SearchUncached(const ColourNetwork& net, [[maybe_unused]] int32_t guess, const uint8_t* rgba) {
#if PIXOLIND_X86_VECTORS
  if (rgba[3] == 255 && net.wide_vector) return SearchOpaqueAvx512(net, rgba);
  if (rgba[3] == 255 && net.vector) return SearchOpaqueAvx2(net, guess, rgba);
#endif
  return SearchWalk(net, rgba);
}

// The first guess of each search is the result of the pixel above, not of the pixel to the
// left: the searches of one row then do not wait for each other.
void MapRun(const ColourNetwork* net, const uint8_t* rgba, uint8_t* indices, size_t count, size_t width) {
  SearchMemory memory;
  const size_t first_row = std::min(width, count);
  for (size_t i = 0; i < first_row; ++i) {
    indices[i] = static_cast<uint8_t>(SearchColourNetwork(*net, memory, rgba + 4 * i, kMaxNeurons));
  }
  for (size_t i = first_row; i < count; ++i) {
    indices[i] = static_cast<uint8_t>(SearchColourNetwork(*net, memory, rgba + 4 * i, indices[i - width]));
  }
}

}  // namespace

double GammaSpace(int32_t v) { return std::round(255.0 * std::pow(v / 255.0, 1.0 / kGamma)); }

LearningPlan MakeLearningPlan(int32_t width, int32_t height) {
  LearningPlan plan;
  const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  plan.sample_factor = static_cast<int32_t>(std::min<uint32_t>(pixels / 262144 + 1, 10));
  plan.rate_decrement = 30 + (plan.sample_factor - 1) / 3;
  plan.byte_count = 4 * pixels;
  plan.samples = plan.byte_count / (4 * static_cast<uint32_t>(plan.sample_factor));
  plan.delta = plan.samples >= 100 ? plan.samples / 100 : 1;
  plan.step = 4 * 503;
  for (uint32_t prime : {499u, 491u, 487u}) {
    if (plan.byte_count % prime != 0) {
      plan.step = 4 * prime;
      break;
    }
  }
  return plan;
}

ColourNetwork* BuildColourNetwork(const uint8_t* pixels, int32_t width, int32_t height, int32_t size,
                                  uint8_t* palette) {
  auto* net = new (std::nothrow) ColourNetwork;
  if (!net) return nullptr;
  net->size = size;
  const VectorLevel level = QuantizerVectorLevel();
  net->vector = level >= VectorLevel::kAvx2;
  // The AVX-512 contest takes sixteen neurons a step.
  net->wide_vector = level >= VectorLevel::kAvx512 && size >= 16;
  for (int32_t i = 0; i < 256; ++i) {
    net->gamma_table[i] = GammaSpace(i);
    net->gamma_byte[i] = static_cast<uint8_t>(net->gamma_table[i]);
  }
  for (int32_t j = 0; j < size; ++j) {
    const double grey = net->gamma_table[256 * j / size];
    net->nr[j] = net->ng[j] = net->nb[j] = grey;
    net->na[j] = j <= 15 ? 16.0 * j : 255.0;
    net->freq[j] = 1.0 / size;
    net->bias[j] = 0.0;
  }
  Learn(*net, pixels, MakeLearningPlan(width, height));
  UnbiasSortIndex(*net, palette);
  return net;
}

void DestroyColourNetwork(ColourNetwork* network) { delete network; }

SearchMemory::SearchMemory() { std::fill(std::begin(slots), std::end(slots), ~uint64_t{0}); }

int32_t SearchColourNetwork(const ColourNetwork& network, SearchMemory& memory, const uint8_t* rgba, int32_t guess) {
  uint32_t colour;
  std::memcpy(&colour, rgba, 4);
  uint64_t& slot = memory.slots[(colour * 0x9E3779B1u) >> 20];
  if (slot >> 8 == colour) return static_cast<int32_t>(slot & 0xFF);
  const int32_t found = SearchUncached(network, guess, rgba);
  slot = uint64_t{colour} << 8 | static_cast<uint32_t>(found);
  return found;
}

void MapPixels(const ColourNetwork& network, const uint8_t* rgba, uint8_t* indices, size_t count, size_t width) {
  int32_t threads = g_max_threads.load(std::memory_order_relaxed);
  if (threads <= 0) {
    // Below about 100000 pixels a thread costs more than it saves.
    const auto cores = static_cast<int32_t>(std::min(std::max(StageCores(), 1u), 64u));
    threads = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(cores), count / 100000 + 1));
  }
  threads = static_cast<int32_t>(std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(threads), count)));
  // Parts of whole rows, so that every row but a part's first has the row above at hand.
  const size_t rows = (count + width - 1) / width;
  auto part = [&](int32_t k) {
    return std::min(count, rows * static_cast<size_t>(k) / static_cast<size_t>(threads) * width);
  };
  std::vector<std::thread> workers;
  int32_t k = 1;
  try {
    workers.reserve(static_cast<size_t>(threads));
    for (; k < threads; ++k) {
      workers.emplace_back(MapRun, &network, rgba + 4 * part(k), indices + part(k), part(k + 1) - part(k), width);
    }
  } catch (const std::exception&) {
    // No more threads: the caller's thread maps the remaining parts itself.
  }
  MapRun(&network, rgba, indices, part(1), width);
  for (int32_t rest = k; rest < threads; ++rest) {
    MapRun(&network, rgba + 4 * part(rest), indices + part(rest), part(rest + 1) - part(rest), width);
  }
  for (std::thread& worker : workers) worker.join();
}

void SetQuantizerTuning(int32_t max_threads, VectorLevel max_level) {
  g_max_threads.store(max_threads, std::memory_order_relaxed);
  g_max_level.store(max_level, std::memory_order_relaxed);
}

VectorLevel QuantizerVectorLevel() {
  return LowerVectorLevel(g_max_level.load(std::memory_order_relaxed), CpuVectorLevel());
}

}  // namespace pixolind
