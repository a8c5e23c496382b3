// SPDX-License-Identifier: GPL-3.0-or-later
// The CPU's vector level, read once.
#include "image/vector_level.h"

namespace pixolind {

// Asks the CPU on the first call and keeps the answer in a static, whose initialisation is
// thread-safe.
VectorLevel CpuVectorLevel() {
#if PIXOLIND_X86_VECTORS
  static const VectorLevel level = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return VectorLevel::kScalar;
    // A CPU with AVX-512F but not BW falls through to kAvx2.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return VectorLevel::kAvx512;
    return VectorLevel::kAvx2;
  }();
  return level;
#else
  return VectorLevel::kScalar;
#endif
}

const char* VectorLevelName(VectorLevel level) {
  switch (level) {
    case VectorLevel::kScalar: return "scalar";
    case VectorLevel::kAvx2: return "AVX2";
    case VectorLevel::kAvx512: return "AVX-512";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "scalar";
}

}  // namespace pixolind
