// SPDX-License-Identifier: GPL-3.0-or-later
// Hand-made files that declare far more picture than they hold (tests/support/hostile_files):
// every one is refused before anything of its declared size is allocated, at every size, with
// the machine's own budget. The peak is measured in a child process (its resident high-water
// mark before and after the load) and by the image core's pixel accounting.
#include "support/hostile_files.h"

#include <gtest/gtest.h>

#include <string>

#include "support/child_load.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

// No hostile load may grow the process by more than this (the file copy and the libraries'
// small state; the declared pictures run to gigabytes).
constexpr uint64_t kPeakBound = uint64_t{32} << 20;

TEST(HostileFilesTest, EveryHostileFileIsRefusedWithoutAllocatingItsPicture) {
  test::InitCodecsOnce();
  test::TempDir dir;
  for (int scale = 1; scale <= 3; ++scale) {
    for (const test::HostileFile& file : test::HostileFileSet(scale)) {
      SCOPED_TRACE(file.name + " at scale " + std::to_string(scale));
      EXPECT_LT(file.bytes.size(), 1024u);
      const std::string path = dir.File(file.name + std::to_string(scale));
      test::WriteFileBytes(path, file.bytes);
      const test::ChildLoad load = test::LoadInChild(path);
      ASSERT_TRUE(load.ran);
      EXPECT_FALSE(load.loaded);
      EXPECT_EQ(load.pixel_peak, 0u);
      EXPECT_LE(load.growth, kPeakBound);
    }
  }
}

TEST(HostileFilesTest, FilesAtTheLargestSizeTheRulesAllowLoadWithin64MB) {
  constexpr uint64_t kSmallFileBound = uint64_t{64} << 20;
  test::InitCodecsOnce();
  test::TempDir dir;
  for (const test::HostileFile& file : test::BoundaryFileSet()) {
    SCOPED_TRACE(file.name);
    EXPECT_LT(file.bytes.size(), 1024u);
    const std::string path = dir.File(file.name);
    test::WriteFileBytes(path, file.bytes);
    const test::ChildLoad load = test::LoadInChild(path);
    ASSERT_TRUE(load.ran);
    EXPECT_TRUE(load.loaded);
    EXPECT_LE(load.estimated_peak, kSmallFileBound);
    EXPECT_LE(load.growth, kSmallFileBound);
  }
}

}  // namespace
}  // namespace pixolind
