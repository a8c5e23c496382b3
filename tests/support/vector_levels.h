// SPDX-License-Identifier: GPL-3.0-or-later
// Stepping the resize and quantiser tests through the vector levels: the levels as test
// parameters, why a level is skipped on this CPU, and the level CI expects the CPU to report
// when it runs the tests under an emulated CPU model.
#pragma once

#include <ostream>
#include <string>

#include "image/vector_level.h"

namespace pixolind {

// A level in GoogleTest's messages: "AVX2", not its bytes.
void PrintTo(VectorLevel level, std::ostream* os);

}  // namespace pixolind

namespace pixolind::test {

// "Scalar", "Avx2" or "Avx512": the parameter's part of a test name (and of --gtest_filter).
std::string VectorLevelTestName(VectorLevel level);

// Empty when this build and CPU run `level`; else the reason it is skipped, naming the level.
std::string WhyVectorLevelIsSkipped(VectorLevel level);

// The level named by PIXOLIND_EXPECT_CPU_LEVEL ("scalar", "avx2" or "avx512"); false when the
// variable is unset. A name it does not know fails the calling test.
bool ExpectedCpuVectorLevel(VectorLevel* level);

}  // namespace pixolind::test
