// SPDX-License-Identifier: GPL-3.0-or-later
// The instruction-set levels of the resize's and the quantiser's vector code, and the widest
// level this CPU runs. The x86 intrinsics are compiled only on x86-64; elsewhere (or when
// built with PIXOLIND_X86_VECTORS=0) every path is the plain loops.
#pragma once

#include <cstdint>

#if !defined(PIXOLIND_X86_VECTORS)
#if defined(__x86_64__)
#define PIXOLIND_X86_VECTORS 1
#else
#define PIXOLIND_X86_VECTORS 0
#endif
#endif

namespace pixolind {

// Ordered: each level's CPU also runs the levels below it.
enum class VectorLevel : int32_t {
  kScalar = 0,  // plain loops
  kAvx2 = 1,    // AVX2
  kAvx512 = 2,  // AVX-512 F and BW
};

// The widest level the CPU runs; kScalar where the x86 paths are not compiled.
VectorLevel CpuVectorLevel();

inline VectorLevel LowerVectorLevel(VectorLevel a, VectorLevel b) { return a < b ? a : b; }

// "scalar", "AVX2" or "AVX-512".
const char* VectorLevelName(VectorLevel level);

}  // namespace pixolind
