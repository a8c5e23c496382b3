// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/vector_levels.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pixolind {

// Names vector levels for test output and decides which of them this build and processor can run.
// WhyVectorLevelIsSkipped compares a level with the detected one, while ExpectedCpuVectorLevel
// reads the wanted one from the environment.
void PrintTo(VectorLevel level, std::ostream* os) { *os << VectorLevelName(level); }

}  // namespace pixolind

namespace pixolind::test {

std::string VectorLevelTestName(VectorLevel level) {
  switch (level) {
    case VectorLevel::kScalar: return "Scalar";
    case VectorLevel::kAvx2: return "Avx2";
    case VectorLevel::kAvx512: return "Avx512";
  }
  return "Unknown";
}

std::string WhyVectorLevelIsSkipped(VectorLevel level) {
  // Relies on the enumerators growing with capability: a processor at one level is taken to run
  // the lower ones too.
  if (level <= CpuVectorLevel()) return {};
  const std::string path = std::string(VectorLevelName(level)) + " path not checked: ";
  if (!PIXOLIND_X86_VECTORS) return path + "built without the x86-64 vector code";
  if (level == VectorLevel::kAvx2) return path + "this CPU has no AVX2";
  return path + "this CPU has no AVX-512 F and BW";
}

bool ExpectedCpuVectorLevel(VectorLevel* level) {
  const char* name = std::getenv("PIXOLIND_EXPECT_CPU_LEVEL");
  if (!name) return false;
  const std::string text = name;
  if (text == "scalar") {
    *level = VectorLevel::kScalar;
  } else if (text == "avx2") {
    *level = VectorLevel::kAvx2;
  } else if (text == "avx512") {
    *level = VectorLevel::kAvx512;
  } else {
    // The failure is recorded without stopping the test; the caller sees false and an untouched
    // level.
    ADD_FAILURE() << "PIXOLIND_EXPECT_CPU_LEVEL is \"" << text << "\", not scalar, avx2 or avx512";
    return false;
  }
  return true;
}

}  // namespace pixolind::test
