// SPDX-License-Identifier: GPL-3.0-or-later
// In-place resize: a separable cubic with the Mitchell-Netravali filter, B = C = 1/3
// (D. Mitchell, A. Netravali, "Reconstruction Filters in Computer Graphics", SIGGRAPH 1988),
// in double precision with rounding to bytes after each pass; or the nearest pixel in 16.16
// fixed point. Weights are made once per axis; every output line is independent, so lines
// are spread over the cores, and each channel's sum runs in ascending source order however
// many channels a vector instruction carries, so the bytes never depend on the code path.
#include "image/scale_image.h"

#include "image/core_share.h"
#include "image/memory_budget.h"
#include "image/resample_internal.h"
#include "image/save_image.h"

#if PIXOLIND_X86_VECTORS
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pixolind {

namespace {

// Zero or below leaves the thread count to the estimate in ThreadCount; a positive value replaces
// that estimate.
std::atomic<int32_t> g_max_threads{0};
// An upper limit on the instruction set, joined with the CPU's own level in ResampleVectorLevel.
// It changes speed, not the resulting bytes.
std::atomic<VectorLevel> g_max_level{VectorLevel::kAvx512};

// x is a distance and must not be negative. The two cubics meet at x = 1 with the value 1/18, and
// the second reaches 0 at x = 2. Between 8/7 and 2 the weights are negative, so a weighted sum can
// fall below 0 or above 255 and has to be clamped when it is stored.
double MitchellKernel(double x) {
  if (x < 1.0) return (7.0 / 6.0 * x - 2.0) * (x * x) + 8.0 / 9.0;
  if (x < 2.0) return ((-7.0 / 18.0 * x + 2.0) * x - 10.0 / 3.0) * x + 16.0 / 9.0;
  return 0.0;
}

}  // namespace

// Builds, for each output sample, the run of source samples it reads and their weights, packed one
// run after another. For 8 samples shrunk to 4, sample 0 has its centre at 0.5 and reaches 4
// samples to either side: the window clipped to the row is 0..5, and sample 5 has weight zero and
// is trimmed, which leaves first 0 and count 5. Both counts must be at least 1. After a false
// return the axis is half filled and must not be used.
bool ComputeAxisWeights(int32_t out_count, int32_t in_count, AxisWeights* axis) {
  const double scale = static_cast<double>(out_count) / static_cast<double>(in_count);
  double support = 2.0;
  double filter_scale = 1.0;
  // When shrinking, the kernel is stretched over the source so that each source sample counts
  // somewhere; at half size it reaches 4 samples instead of 2. When enlarging it keeps its width
  // of 2 source samples.
  if (scale < 1.0) {
    support = 2.0 / scale;
    filter_scale = scale;
  }
  const int32_t room = 2 * static_cast<int32_t>(std::ceil(support)) + 1;
  try {
    axis->first.resize(static_cast<size_t>(out_count));
    axis->count.resize(static_cast<size_t>(out_count));
    axis->offset.resize(static_cast<size_t>(out_count));
    axis->weights.clear();
    std::vector<double> window(static_cast<size_t>(room));
    for (int32_t i = 0; i < out_count; ++i) {
      // Sample centres, not left edges, are lined up: at half size output 0 covers source 0 and 1,
      // so its centre is 0.5. Without the half-sample terms the picture would shift.
      const double centre = static_cast<double>(i) / scale + (0.5 / scale - 0.5);
      int32_t first = static_cast<int32_t>(std::floor(centre - support));
      int32_t last = static_cast<int32_t>(std::ceil(centre + support));
      first = std::max(first, 0);
      last = std::min(last, in_count - 1);
      // Floor and ceil can together take in one sample more than the room. At half size from 16
      // samples, output 2 has its centre at 4.5 and a window of 0..9, ten samples where the room
      // is 9. The first one lies 4.5 away, beyond the support of 4, so its weight is zero and it
      // can be dropped.
      if (last - first >= room) ++first;
      const int32_t taps = std::max(last - first + 1, 0);
      if (static_cast<size_t>(taps) > window.size()) window.resize(static_cast<size_t>(taps));
      double sum = 0.0;
      for (int32_t k = first; k <= last; ++k) {
        const double x = std::fabs((centre - static_cast<double>(k)) * filter_scale);
        const double weight = MitchellKernel(x) * filter_scale;
        window[static_cast<size_t>(k - first)] = weight;
        sum += weight;
      }
      // The weights are made to add up to 1. Near an edge the clipped window has lost part of the
      // kernel, and elsewhere the sampled kernel need not add up to exactly 1; undivided sums
      // would change the brightness of a flat area.
      if (sum != 1.0 && sum > 0.0) {
        for (int32_t t = 0; t < taps; ++t) window[static_cast<size_t>(t)] /= sum;
      }
      // Exact zeros at both ends are cut off so that the passes do not multiply by them. Zeros
      // inside the window stay, since the weights must follow consecutive source samples.
      int32_t begin = 0;
      int32_t end = taps;
      while (begin < end && window[static_cast<size_t>(begin)] == 0.0) ++begin;
      while (end > begin && window[static_cast<size_t>(end - 1)] == 0.0) --end;
      axis->first[static_cast<size_t>(i)] = first + begin;
      axis->count[static_cast<size_t>(i)] = end - begin;
      // Taken before the insert below, while the size of the packed weights is still the start of
      // this run.
      axis->offset[static_cast<size_t>(i)] = axis->weights.size();
      axis->weights.insert(axis->weights.end(), window.begin() + begin, window.begin() + end);
      // The widest window; EvenOutWindows makes it the common width, and PrepareScratch sizes the
      // row pointers and the ring from it.
      axis->max_count = std::max(axis->max_count, end - begin);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Pads every window to max_count weights, so that the weights of output i start at i * max_count
// and neighbouring outputs can be summed in step by the vector loops. The allocation comes first,
// so a false return leaves the axis as it was.
bool EvenOutWindows(int32_t in_count, AxisWeights* axis) {
  // A zero weight adds +0.0 to a sum that is never -0.0 (it starts at +0.0, and an exact zero
  // sum of two terms is +0.0), so a wider window gives the same sums.
  const int32_t count = axis->max_count;
  const size_t out_count = axis->first.size();
  std::vector<double> weights;
  try {
    weights.assign(out_count * static_cast<size_t>(count), 0.0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < out_count; ++i) {
    // A window too close to the end is moved left so that a full-width read stays inside the row.
    // For 8 samples shrunk to 4 the common width is 7: output 3 has first 3 and 5 weights, its
    // first becomes min(3, 8 - 7) = 1, and its weights go to places 2..6 behind two zeros.
    const int32_t first = std::max(std::min(axis->first[i], in_count - count), 0);
    std::copy_n(axis->weights.data() + axis->offset[i], axis->count[i],
                weights.data() + i * static_cast<size_t>(count) + (axis->first[i] - first));
    // The old first, count and offset are overwritten only after the copy above has read them.
    axis->first[i] = first;
    axis->count[i] = count;
    axis->offset[i] = i * static_cast<size_t>(count);
  }
  axis->weights.swap(weights);
  return true;
}

namespace {

// Rounds half up and clamps: 254.5 gives 255 and -3.2 gives 0. The cast truncates toward zero,
// which differs from rounding down only for negative values, and those end at 0 anyway. The vector
// stores must follow the same rule for their bytes to match.
inline uint8_t ToByte(double sum) {
  const int32_t value = static_cast<int32_t>(sum + 0.5);
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// ---- Plain loops (any CPU) ----

void HorizontalScalar(const uint8_t* src, uint8_t* dst, const AxisWeights& axis) {
  // Start, length and weight offset are read for each output pixel, so the uneven windows of
  // ComputeAxisWeights serve as they are. The vector forms need EvenOutWindows first.
  const size_t out_count = axis.first.size();
  for (size_t j = 0; j < out_count; ++j) {
    const uint8_t* p = src + 4 * static_cast<size_t>(axis.first[j]);
    const double* w = axis.weights.data() + axis.offset[j];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int32_t t = 0; t < axis.count[j]; ++t, p += 4) {
      s0 = s0 + p[0] * w[t];
      s1 = s1 + p[1] * w[t];
      s2 = s2 + p[2] * w[t];
      s3 = s3 + p[3] * w[t];
    }
    dst[4 * j] = ToByte(s0);
    dst[4 * j + 1] = ToByte(s1);
    dst[4 * j + 2] = ToByte(s2);
    dst[4 * j + 3] = ToByte(s3);
  }
}

// One output line from `count` source lines (each `width` pixels) and their weights.
void VerticalScalar(const uint8_t* const* rows, const double* w, int32_t count, uint8_t* dst, int32_t width) {
  // Alpha is filtered like the colour channels and is not multiplied into them, so the colour of a
  // transparent pixel weighs as much as that of an opaque one.
  const size_t bytes = 4 * static_cast<size_t>(width);
  for (size_t i = 0; i < bytes; i += 4) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int32_t t = 0; t < count; ++t) {
      const uint8_t* p = rows[t] + i;
      s0 = s0 + p[0] * w[t];
      s1 = s1 + p[1] * w[t];
      s2 = s2 + p[2] * w[t];
      s3 = s3 + p[3] * w[t];
    }
    dst[i] = ToByte(s0);
    dst[i + 1] = ToByte(s1);
    dst[i + 2] = ToByte(s2);
    dst[i + 3] = ToByte(s3);
  }
}

// ---- AVX2: one pixel's R, G, B, A in the four lanes of a register ----

#if PIXOLIND_X86_VECTORS

// Bytes become doubles exactly without a conversion instruction: a byte x in the low bits of
// the double 2^52 makes the double 2^52 + x, and subtracting 2^52 leaves x.
constexpr int64_t kTwoTo52Bits = 0x4330000000000000;

// Reads exactly four bytes, at any alignment, so the last pixel of a row can be loaded without
// touching what follows it. The OR acts as an addition because the low bits of 2^52 are zero.
__attribute__((target("avx2"))) inline __m256d LoadPixel(const uint8_t* p) {
  int32_t bits;
  std::memcpy(&bits, p, 4);
  const __m256i magic = _mm256_set1_epi64x(kTwoTo52Bits);
  const __m256i biased = _mm256_or_si256(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(bits)), magic);
  return _mm256_sub_pd(_mm256_castsi256_pd(biased), _mm256_castsi256_pd(magic));
}

__attribute__((target("avx2"))) inline void StorePixel(__m256d sum, uint8_t* dst) {
  // Truncation toward zero, then saturation to 0 ... 255 through the two packs.
  const __m128i whole = _mm256_cvttpd_epi32(_mm256_add_pd(sum, _mm256_set1_pd(0.5)));
  // The first pack limits to the signed 16-bit range and the second to 0 ... 255, so 300 becomes
  // 255 and -7 becomes 0. Each pack gets the same register twice because only the low four bytes
  // are kept.
  const __m128i shorts = _mm_packs_epi32(whole, whole);
  const int32_t bits = _mm_cvtsi128_si32(_mm_packus_epi16(shorts, shorts));
  std::memcpy(dst, &bits, 4);
}

// One output pixel of the along pass from its evened-out window.
__attribute__((target("avx2"))) inline void AlongPixelAvx2(const uint8_t* p, const double* w, int32_t count,
                                                           uint8_t* dst) {
  __m256d sum = _mm256_setzero_pd();
  for (int32_t t = 0; t < count; ++t) {
    // Multiply and add are two steps with a rounding each, as in the plain loop. A fused
    // multiply-add would round once and could push a sum over a rounding border, giving other
    // bytes than the other code paths.
    sum = _mm256_add_pd(sum, _mm256_mul_pd(LoadPixel(p + 4 * t), _mm256_broadcast_sd(w + t)));
  }
  StorePixel(sum, dst);
}

// Four output pixels in step: four independent sums instead of one chain of dependent adds.
__attribute__((target("avx2"))) void HorizontalAvx2(const uint8_t* src, uint8_t* dst, const AxisWeights& even) {
  const size_t out_count = even.first.size();
  const int32_t count = even.max_count;
  const int32_t* firsts = even.first.data();
  const double* weights = even.weights.data();
  size_t j = 0;
  for (; j + 4 <= out_count; j += 4) {
    const uint8_t* p0 = src + 4 * static_cast<size_t>(firsts[j]);
    const uint8_t* p1 = src + 4 * static_cast<size_t>(firsts[j + 1]);
    const uint8_t* p2 = src + 4 * static_cast<size_t>(firsts[j + 2]);
    const uint8_t* p3 = src + 4 * static_cast<size_t>(firsts[j + 3]);
    // Relies on the layout of EvenOutWindows: the weights of the four pixels lie one after
    // another, count apart, so offset and count of the axis are not read here.
    const double* w = weights + j * static_cast<size_t>(count);
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (int32_t t = 0; t < count; ++t) {
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(LoadPixel(p0 + 4 * t), _mm256_broadcast_sd(w + t)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(LoadPixel(p1 + 4 * t), _mm256_broadcast_sd(w + count + t)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(LoadPixel(p2 + 4 * t), _mm256_broadcast_sd(w + 2 * count + t)));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(LoadPixel(p3 + 4 * t), _mm256_broadcast_sd(w + 3 * count + t)));
    }
    StorePixel(s0, dst + 4 * j);
    StorePixel(s1, dst + 4 * j + 4);
    StorePixel(s2, dst + 4 * j + 8);
    StorePixel(s3, dst + 4 * j + 12);
  }
  // The up to three pixels left over are summed alone, in the same source order.
  for (; j < out_count; ++j) {
    AlongPixelAvx2(src + 4 * static_cast<size_t>(firsts[j]), weights + j * static_cast<size_t>(count), count,
                   dst + 4 * j);
  }
}

__attribute__((target("avx2"))) void VerticalAvx2(const uint8_t* const* rows, const double* w, int32_t count,
                                                  uint8_t* dst, int32_t width) {
  // Here count belongs to a single output line, so the across axis needs no evening out: all
  // pixels of the line share the same rows and weights.
  const size_t bytes = 4 * static_cast<size_t>(width);
  size_t i = 0;
  // Eight pixels at a time: eight independent sums keep the adder busy.
  for (; i + 32 <= bytes; i += 32) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (int32_t t = 0; t < count; ++t) {
      const uint8_t* p = rows[t] + i;
      const __m256d weight = _mm256_broadcast_sd(w + t);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(LoadPixel(p), weight));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(LoadPixel(p + 4), weight));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(LoadPixel(p + 8), weight));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(LoadPixel(p + 12), weight));
      s4 = _mm256_add_pd(s4, _mm256_mul_pd(LoadPixel(p + 16), weight));
      s5 = _mm256_add_pd(s5, _mm256_mul_pd(LoadPixel(p + 20), weight));
      s6 = _mm256_add_pd(s6, _mm256_mul_pd(LoadPixel(p + 24), weight));
      s7 = _mm256_add_pd(s7, _mm256_mul_pd(LoadPixel(p + 28), weight));
    }
    StorePixel(s0, dst + i);
    StorePixel(s1, dst + i + 4);
    StorePixel(s2, dst + i + 8);
    StorePixel(s3, dst + i + 12);
    StorePixel(s4, dst + i + 16);
    StorePixel(s5, dst + i + 20);
    StorePixel(s6, dst + i + 24);
    StorePixel(s7, dst + i + 28);
  }
  // The up to seven pixels left over go one at a time; another block of eight would read and write
  // past the end of the line.
  for (; i < bytes; i += 4) {
    __m256d sum = _mm256_setzero_pd();
    for (int32_t t = 0; t < count; ++t) {
      sum = _mm256_add_pd(sum, _mm256_mul_pd(LoadPixel(rows[t] + i), _mm256_broadcast_sd(w + t)));
    }
    StorePixel(sum, dst + i);
  }
}

// ---- AVX-512: two pixels' channels in the eight lanes of a register ----

// GCC 12 reports the undefined source operand inside its own AVX-512 intrinsics as used
// uninitialized; the lanes it means are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Two adjacent pixels (8 bytes) as eight doubles, biased by 2^52 as in LoadPixel: byte q of
// the eight, in every 128-bit lane, is shuffled into the low byte of 2^52's lane q.
__attribute__((target("avx512f,avx512bw"))) inline __m512d LoadTwoPixels(const uint8_t* p) {
  const __m512i magic = _mm512_set1_epi64(kTwoTo52Bits);
  int64_t bits;
  std::memcpy(&bits, p, 8);
  // The byte shuffle cannot cross 128-bit lanes, so the eight bytes are repeated in each of them.
  // The mask replaces only the lowest byte of every double and leaves the exponent bits of 2^52 in
  // place.
  const __m512i biased = _mm512_mask_shuffle_epi8(magic, 0x0101010101010101, _mm512_set1_epi64(bits),
                                                  _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  return _mm512_sub_pd(_mm512_castsi512_pd(biased), _mm512_castsi512_pd(magic));
}

// Pixel a in the low four lanes, pixel b in the high four.
__attribute__((target("avx512f,avx512bw"))) inline __m512d LoadPixelPair(const uint8_t* a, const uint8_t* b) {
  // Two addresses are needed because in the along pass the windows of neighbouring output pixels
  // start at different source pixels.
  int32_t low, high;
  std::memcpy(&low, a, 4);
  std::memcpy(&high, b, 4);
  // Whole numbers from 0 to 255 convert exactly, so this gives the same doubles as the 2^52
  // method.
  return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(low), high, 1)));
}

// The weight at a fills the four low lanes and the weight at b the four high ones, matching the
// pixel order of LoadPixelPair.
__attribute__((target("avx512f,avx512bw"))) inline __m512d BroadcastPair(const double* a, const double* b) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_broadcast_sd(a)), _mm256_broadcast_sd(b), 1);
}

// Sums rounded half up and truncated toward zero, then clamped to 0 ... 255, as ToByte does.
__attribute__((target("avx512f,avx512bw"))) inline __m256i RoundSums(__m512d sum) {
  return _mm512_cvttpd_epi32(_mm512_add_pd(sum, _mm512_set1_pd(0.5)));
}

// Writes exactly eight bytes. Negative values are raised to 0 first because the narrowing step
// reads its input as unsigned: -1 would otherwise saturate to 255. The upper half of the widened
// register is undefined, but its bytes are not stored.
__attribute__((target("avx512f,avx512bw"))) inline void StoreTwoPixels(__m512d sum, uint8_t* dst) {
  const __m512i whole = _mm512_max_epi32(_mm512_castsi256_si512(RoundSums(sum)), _mm512_setzero_si512());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm512_cvtusepi32_epi8(whole));
}

// As StoreTwoPixels for sixteen bytes: the two pixels of low come first in memory, then the two of
// high.
__attribute__((target("avx512f,avx512bw"))) inline void StoreFourPixels(__m512d low, __m512d high, uint8_t* dst) {
  const __m512i whole = _mm512_max_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(RoundSums(low)), RoundSums(high), 1),
                                         _mm512_setzero_si512());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm512_cvtusepi32_epi8(whole));
}

// Eight output pixels in step, two to a register.
__attribute__((target("avx512f,avx512bw"))) void HorizontalAvx512(const uint8_t* src, uint8_t* dst,
                                                                  const AxisWeights& even) {
  const size_t out_count = even.first.size();
  const int32_t count = even.max_count;
  // The distance between the weights of neighbouring output pixels. As in HorizontalAvx2, this
  // holds only for an axis that went through EvenOutWindows.
  const auto stride = static_cast<size_t>(count);
  const int32_t* firsts = even.first.data();
  const double* weights = even.weights.data();
  size_t j = 0;
  for (; j + 8 <= out_count; j += 8) {
    const uint8_t* p[8];
    for (int k = 0; k < 8; ++k) p[k] = src + 4 * static_cast<size_t>(firsts[j + static_cast<size_t>(k)]);
    const double* w = weights + j * stride;
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (int32_t t = 0; t < count; ++t) {
      const size_t o = 4 * static_cast<size_t>(t);
      s0 = _mm512_add_pd(s0, _mm512_mul_pd(LoadPixelPair(p[0] + o, p[1] + o), BroadcastPair(w + t, w + stride + t)));
      s1 = _mm512_add_pd(
          s1, _mm512_mul_pd(LoadPixelPair(p[2] + o, p[3] + o), BroadcastPair(w + 2 * stride + t, w + 3 * stride + t)));
      s2 = _mm512_add_pd(
          s2, _mm512_mul_pd(LoadPixelPair(p[4] + o, p[5] + o), BroadcastPair(w + 4 * stride + t, w + 5 * stride + t)));
      s3 = _mm512_add_pd(
          s3, _mm512_mul_pd(LoadPixelPair(p[6] + o, p[7] + o), BroadcastPair(w + 6 * stride + t, w + 7 * stride + t)));
    }
    StoreFourPixels(s0, s1, dst + 4 * j);
    StoreFourPixels(s2, s3, dst + 4 * j + 16);
  }
  // The up to seven pixels left over use the AVX2 form, which adds in the same order and so gives
  // the same bytes.
  for (; j < out_count; ++j) {
    AlongPixelAvx2(src + 4 * static_cast<size_t>(firsts[j]), weights + j * stride, count, dst + 4 * j);
  }
}

__attribute__((target("avx512f,avx512bw"))) void VerticalAvx512(const uint8_t* const* rows, const double* w,
                                                                int32_t count, uint8_t* dst, int32_t width) {
  // The line is done in three steps: blocks of 32 pixels, then pairs, then a single pixel. A width
  // of 35 is 140 bytes: 128, then 8, then 4.
  const size_t bytes = 4 * static_cast<size_t>(width);
  size_t i = 0;
  // Thirty-two pixels at a time in sixteen independent sums.
  for (; i + 128 <= bytes; i += 128) {
    __m512d sums[16];
    for (__m512d& sum : sums) sum = _mm512_setzero_pd();
    for (int32_t t = 0; t < count; ++t) {
      const uint8_t* p = rows[t] + i;
      const __m512d weight = _mm512_set1_pd(w[t]);
      for (int k = 0; k < 16; ++k) sums[k] = _mm512_add_pd(sums[k], _mm512_mul_pd(LoadTwoPixels(p + 8 * k), weight));
    }
    // Sums k and k + 1 hold four adjacent pixels, and each sum stands for 8 bytes of the line,
    // hence the offset 8 * k.
    for (int k = 0; k < 16; k += 2) StoreFourPixels(sums[k], sums[k + 1], dst + i + 8 * k);
  }
  for (; i + 8 <= bytes; i += 8) {
    __m512d sum = _mm512_setzero_pd();
    for (int32_t t = 0; t < count; ++t) {
      sum = _mm512_add_pd(sum, _mm512_mul_pd(LoadTwoPixels(rows[t] + i), _mm512_set1_pd(w[t])));
    }
    StoreTwoPixels(sum, dst + i);
  }
  // Reached only with an odd width. LoadTwoPixels would read four bytes past the end of the row
  // here, so the last pixel is loaded alone.
  if (i < bytes) {
    __m256d sum = _mm256_setzero_pd();
    for (int32_t t = 0; t < count; ++t) {
      sum = _mm256_add_pd(sum, _mm256_mul_pd(LoadPixel(rows[t] + i), _mm256_broadcast_sd(w + t)));
    }
    StorePixel(sum, dst + i);
  }
}
#pragma GCC diagnostic pop
#endif  // PIXOLIND_X86_VECTORS

// ---- Smooth resize: passes fused line by line ----

void AlongScalarOrVector(const PassPlan& plan, const uint8_t* row, uint8_t* out) {
#if PIXOLIND_X86_VECTORS
  // The highest level is tried first. The vector forms may be called here because MakePassPlan has
  // evened out plan.along for every level but the scalar one.
  if (plan.level >= VectorLevel::kAvx512) {
    HorizontalAvx512(row, out, plan.along);
    return;
  }
  if (plan.level >= VectorLevel::kAvx2) {
    HorizontalAvx2(row, out, plan.along);
    return;
  }
#endif
  HorizontalScalar(row, out, plan.along);
}

void AcrossScalarOrVector([[maybe_unused]] const PassPlan& plan, const uint8_t* const* rows, const double* w,
                          int32_t count, uint8_t* out, int32_t width) {
#if PIXOLIND_X86_VECTORS
  if (plan.level >= VectorLevel::kAvx512) {
    VerticalAvx512(rows, w, count, out, width);
    return;
  }
  if (plan.level >= VectorLevel::kAvx2) {
    VerticalAvx2(rows, w, count, out, width);
    return;
  }
#endif
  VerticalScalar(rows, w, count, out, width);
}

}  // namespace

// Fixes all that the passes need before a line is made; afterwards the plan is only read, which
// lets threads share it. After a false return it must not be used.
bool MakePassPlan(int32_t row_width, int32_t rows, int32_t along_out, int32_t lines, bool along_first, PassPlan* plan) {
  plan->row_width = row_width;
  plan->rows = rows;
  plan->along_out = along_out;
  plan->lines = lines;
  plan->along_first = along_first;
  // The level is read once and kept in the plan. If it were read again for each line, a call of
  // SetResampleTuning in between could send an axis that was not evened out to a vector loop.
  plan->level = ResampleVectorLevel();
  return ComputeAxisWeights(along_out, row_width, &plan->along) && ComputeAxisWeights(lines, rows, &plan->across) &&
         (plan->level == VectorLevel::kScalar || EvenOutWindows(row_width, &plan->along));
}

// Shrinking 4000 x 3000 to 1000 x 1500 leaves 1000 x 3000 pixels between the passes when going
// along first, against 4000 x 1500 when going across first, so the answer is true. The order also
// affects the result, because bytes are rounded after each pass. The products are made in 64 bits
// as they can exceed 32.
bool UprightAlongFirst(int32_t width, int32_t height, int32_t new_width, int32_t new_height) {
  // The order that keeps the intermediate picture the smaller one (along the rows first on a tie).
  return static_cast<int64_t>(new_width) * height <= static_cast<int64_t>(width) * new_height;
}

void AlongPass(const PassPlan& plan, const uint8_t* row, uint8_t* out) { AlongScalarOrVector(plan, row, out); }

// Makes one output line. window[t] must be the row across.first[line] + t, for across.count[line]
// rows. With along first these are rows AlongPass has already brought to along_out pixels, and
// scratch is not touched; otherwise they are source rows, blended into scratch, which must hold
// row_width pixels, before the along pass.
void MakeLine(const PassPlan& plan, int32_t line, const uint8_t* const* window, uint8_t* scratch, uint8_t* out) {
  const AxisWeights& across = plan.across;
  const auto i = static_cast<size_t>(line);
  const double* w = across.weights.data() + across.offset[i];
  if (plan.along_first) {
    AcrossScalarOrVector(plan, window, w, across.count[i], out, plan.along_out);
  } else {
    AcrossScalarOrVector(plan, window, w, across.count[i], scratch, plan.row_width);
    AlongScalarOrVector(plan, scratch, out);
  }
}

namespace {

// Per-thread scratch: the window's row pointers, and the intermediate line (across first) or a
// ring of along-pass results (along first), each made once and kept while windows need it.
struct BandScratch {
  std::vector<uint8_t> lines;
  // The source row held by each slot of the ring, or -1 for an empty slot. Left empty when the
  // across pass comes first.
  std::vector<int32_t> line_tags;
  std::vector<const uint8_t*> row_pointers;
};

// Makes all the memory a band needs in advance, so RunBand allocates nothing. An exception leaving
// a worker thread would end the program.
bool PrepareScratch(const PassPlan& plan, BandScratch* scratch) {
  try {
    scratch->row_pointers.resize(static_cast<size_t>(std::max(plan.across.max_count, 1)));
    if (!plan.along_first) {
      scratch->lines.resize(4 * static_cast<size_t>(plan.row_width));
    } else {
      // As many slots as the widest window has rows, so a whole window fits in the ring at once.
      const size_t ring = static_cast<size_t>(std::max(std::min(plan.across.max_count, plan.rows), 1));
      scratch->lines.resize(ring * 4 * static_cast<size_t>(plan.along_out));
      scratch->line_tags.assign(ring, -1);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Output lines [row_begin, row_end) of a picture held whole: its rows are the window.
void RunBand(const PassPlan& plan, const uint8_t* src, uint8_t* dst, BandScratch& scratch, int32_t row_begin,
             int32_t row_end) {
  const size_t src_pitch = 4 * static_cast<size_t>(plan.row_width);
  const size_t dst_pitch = 4 * static_cast<size_t>(plan.along_out);
  const AxisWeights& across = plan.across;
  for (int32_t r = row_begin; r < row_end; ++r) {
    const auto ri = static_cast<size_t>(r);
    const int32_t first = across.first[ri];
    const int32_t count = across.count[ri];
    if (!plan.along_first) {
      for (int32_t t = 0; t < count; ++t) {
        scratch.row_pointers[static_cast<size_t>(t)] = src + static_cast<size_t>(first + t) * src_pitch;
      }
    } else {
      const size_t ring = scratch.line_tags.size();
      for (int32_t t = 0; t < count; ++t) {
        const int32_t source_row = first + t;
        // Consecutive rows, no more of them than there are slots, fall into different slots, so no
        // row of the window displaces another. With 7 slots row 10 takes the place of row 3, which
        // a window containing row 10 can no longer need.
        const size_t slot = static_cast<size_t>(source_row) % ring;
        uint8_t* line = scratch.lines.data() + slot * dst_pitch;
        // Windows of neighbouring output lines overlap; a row already in its slot is not resized
        // again. Each band has its own ring, so rows shared by two bands are made once in each,
        // without any locking.
        if (scratch.line_tags[slot] != source_row) {
          AlongPass(plan, src + static_cast<size_t>(source_row) * src_pitch, line);
          scratch.line_tags[slot] = source_row;
        }
        scratch.row_pointers[static_cast<size_t>(t)] = line;
      }
    }
    // With along first the scratch argument points at the ring, which MakeLine leaves alone in
    // that case.
    MakeLine(plan, r, scratch.row_pointers.data(), scratch.lines.data(), dst + ri * dst_pitch);
  }
}

int32_t ThreadCount(const PassPlan& plan) {
  const int32_t forced = g_max_threads.load(std::memory_order_relaxed);
  // A forced count overrides both the core share and the estimate of the work, but there is never
  // more than one thread per line.
  if (forced > 0) return std::min(forced, plan.lines);
  const unsigned cores = std::max(StageCores(), 1u);  // a folder lane's share, or every core
  // Below about a million weighted pixel sums a thread costs more than it saves.
  const double work = (static_cast<double>(plan.along_out) * plan.rows * plan.along.max_count +
                       static_cast<double>(plan.along_out) * plan.lines * plan.across.max_count);
  // Work of 2.5 million gives 3.5 and so 3 threads. The limit of 64 is applied before the cast, as
  // a very large double would not fit an int32_t.
  const auto wanted = static_cast<int32_t>(std::min(work / 1.0e6 + 1.0, 64.0));
  return std::max(1, std::min({static_cast<int32_t>(std::min(cores, 64u)), wanted, plan.lines}));
}

// Output lines [begin, end), in bands spread over the cores.
bool RunLinesOnCores(const PassPlan& plan, const uint8_t* src, uint8_t* dst, int32_t begin, int32_t end) {
  // An empty range is a success. Leaving here also keeps the thread count at 1 or more, and
  // band_begin divides by it.
  if (begin >= end) return true;
  const int32_t threads = std::min(ThreadCount(plan), end - begin);
  std::vector<BandScratch> scratch;
  try {
    scratch.resize(static_cast<size_t>(threads));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (BandScratch& s : scratch) {
    // Memory runs out, if at all, before a thread is started or a line is written, so returning
    // here leaves nothing to join.
    if (!PrepareScratch(plan, &s)) return false;
  }

  // Neighbouring bands share their border value, so the lines are covered without gap or overlap:
  // 10 lines in 4 bands start at 0, 2, 5 and 7. The product is made in 64 bits.
  auto band_begin = [&](int32_t k) {
    return begin + static_cast<int32_t>(static_cast<int64_t>(end - begin) * k / threads);
  };
  std::vector<std::thread> workers;
  int32_t k = 1;
  try {
    // Reserved inside the try block, so a failure here also ends with the caller's thread doing
    // all the bands. k counts up only after a thread has started and therefore names the first
    // band without one.
    workers.reserve(static_cast<size_t>(threads));
    for (; k < threads; ++k) {
      workers.emplace_back(RunBand, std::cref(plan), src, dst, std::ref(scratch[static_cast<size_t>(k)]), band_begin(k),
                           band_begin(k + 1));
    }
  } catch (const std::exception&) {
    // No more threads: the caller's thread does the remaining bands itself.
  }
  RunBand(plan, src, dst, scratch[0], band_begin(0), band_begin(1));
  for (int32_t rest = k; rest < threads; ++rest) {
    RunBand(plan, src, dst, scratch[static_cast<size_t>(rest)], band_begin(rest), band_begin(rest + 1));
  }
  // The workers hold references to the plan and the scratch, so every one must be joined before
  // this function returns.
  for (std::thread& worker : workers) worker.join();
  return true;
}

bool ResampleSmooth(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, int32_t new_width,
                    int32_t new_height) {
  PassPlan plan;
  return MakePassPlan(width, height, new_width, new_height, UprightAlongFirst(width, height, new_width, new_height),
                      &plan) &&
         RunLinesOnCores(plan, src, dst, 0, new_height);
}

// 16.16 fixed point; the step's inner division is made in double. Sides up to 32767 keep
// every product within 32 bits.
void ResampleRaw(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, int32_t new_width,
                 int32_t new_height) {
  // Source pixels per output pixel in units of 1/65536. Going from 8 pixels to 4 gives 131072, a
  // step of 2.
  const auto x_step = static_cast<int32_t>(65536.0 / (static_cast<double>(new_width) / static_cast<double>(width)));
  const auto y_step = static_cast<int32_t>(65536.0 / (static_cast<double>(new_height) / static_cast<double>(height)));
  std::vector<int32_t> columns;
  try {
    columns.resize(static_cast<size_t>(new_width));
  } catch (const std::bad_alloc&) {
    // Without the table each column is worked out when it is needed: slower, but with the same
    // result, so this function has no failure to report.
    columns.clear();
  }
  auto column = [&](int32_t c) {
    // Half a step is added to aim at the middle of the output pixel. From 8 pixels to 4 this picks
    // columns 1, 3, 5 and 7; from 2 to 4 it picks 0, 0, 1 and 1.
    const int64_t x = (static_cast<int64_t>(x_step) / 2 + static_cast<int64_t>(c) * x_step) >> 16;
    return static_cast<int32_t>(std::min<int64_t>(x, width - 1));
  };
  for (int32_t c = 0; c < static_cast<int32_t>(columns.size()); ++c) columns[static_cast<size_t>(c)] = column(c);
  for (int32_t r = 0; r < new_height; ++r) {
    const int64_t y = (static_cast<int64_t>(r) * y_step + y_step / 2) >> 16;
    const uint8_t* row = src + static_cast<size_t>(std::min<int64_t>(y, height - 1)) * 4 * static_cast<size_t>(width);
    uint8_t* out = dst + static_cast<size_t>(r) * 4 * static_cast<size_t>(new_width);
    for (int32_t c = 0; c < new_width; ++c) {
      const int32_t x = columns.empty() ? column(c) : columns[static_cast<size_t>(c)];
      std::memcpy(out + 4 * static_cast<size_t>(c), row + 4 * static_cast<size_t>(x), 4);
    }
  }
}

}  // namespace

// Both pictures are packed RGBA rows without padding, in separate buffers: source rows are still
// read while output lines are being written. Sides below 1 are turned away here because the code
// behind divides by them. The raw mode is tested as a bit, so other bits of mode may be set along
// with it.
bool ResamplePixels(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, int32_t new_width,
                    int32_t new_height, int32_t mode) {
  if (width < 1 || height < 1 || new_width < 1 || new_height < 1) return false;
  if (mode & kScaleRaw) {
    ResampleRaw(src, width, height, dst, new_width, new_height);
    return true;
  }
  return ResampleSmooth(src, width, height, dst, new_width, new_height);
}

// Gives the window and weights the smooth resize uses for one output sample, by building the whole
// axis and copying one run. Bad arguments and a failed allocation both return the default result.
// The tests run in this order so that both counts are known to be at least 1 before
// ComputeAxisWeights divides by them.
SampleWeights SmoothSampleWeights(int32_t out_count, int32_t in_count, int32_t sample) {
  SampleWeights result;
  AxisWeights axis;
  if (in_count < 1 || sample < 0 || sample >= out_count || !ComputeAxisWeights(out_count, in_count, &axis)) {
    return result;
  }
  const auto i = static_cast<size_t>(sample);
  const double* w = axis.weights.data() + axis.offset[i];
  result.first = axis.first[i];
  result.weights.assign(w, w + axis.count[i]);
  return result;
}

// The two values are stored separately, so a resize starting at the same moment may see one new
// and one old. That affects only its speed, and a plan already made keeps its level.
void SetResampleTuning(int32_t max_threads, VectorLevel max_level) {
  g_max_threads.store(max_threads, std::memory_order_relaxed);
  g_max_level.store(max_level, std::memory_order_relaxed);
}

int32_t ResampleThreadLimit() { return g_max_threads.load(std::memory_order_relaxed); }

VectorLevel ResampleVectorLevel() {
  return LowerVectorLevel(g_max_level.load(std::memory_order_relaxed), CpuVectorLevel());
}

namespace {

// Puts a resized bitmap pair in the image's place, freeing the old one.
void AdoptResized(Image* image, DisplayObject* display, PixelBitmap* bitmap, int32_t new_width, int32_t new_height) {
  // Frees the old pixels, so pointers taken from ImagePixels before this call are dead afterwards.
  // The image takes over the new pair, and the record it came from must give it up.
  DestroyBitmapPair(image->display, image->bitmap);
  image->display = display;
  image->bitmap = bitmap;
  image->width = static_cast<int16_t>(new_width);
  image->height = static_cast<int16_t>(new_height);
}

}  // namespace

// Returns 1 on success and 0 on failure, and a failure leaves the image as it was. The id stays
// the same, since only the bitmap pair and the sides behind it change.
int32_t ScaleImage(ImageId id, int32_t new_width, int32_t new_height, int32_t mode) {
  Image* image = ImageExists(id);
  if (!image || image->frame_count != 1) return 0;  // multi-frame images are not resized
  const int32_t width = image->width;
  const int32_t height = image->height;
  // Replaced before the range check. Each side is kept by itself; the other one is not adjusted to
  // hold the proportions.
  if (new_width == kKeepSide) new_width = width;
  if (new_height == kKeepSide) new_height = height;
  if (new_width < 1 || new_height < 1 || new_width > kMaxImageSide || new_height > kMaxImageSide) return 0;
  // Nothing is resampled at equal size. The smooth filter would soften the picture even then,
  // because its weight one pixel away is 1/18 and not 0.
  if (new_width == width && new_height == height) return 1;

  // The result goes into a temporary image, since the source is read until the last line is done.
  Image* resized = AllocateImage(kNewDynamicImage, new_width, new_height, 0, 0);
  if (!resized) return 0;
  if (!ResamplePixels(ImagePixels(image), width, height, ImagePixels(resized), new_width, new_height, mode)) {
    ReleaseImage(ImageHandle(resized));
    return 0;
  }
  AdoptResized(image, resized->display, resized->bitmap, new_width, new_height);
  // Only the record goes: the bitmap pair now belongs to image, and releasing the temporary image
  // as on the failure path would destroy the pixels just adopted.
  FreeImageRecordOnly(resized);
  return 1;
}

}  // namespace pixolind
