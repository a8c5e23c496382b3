// SPDX-License-Identifier: GPL-3.0-or-later
// Allocator settings for the codecs' large working blocks. OpenJPEG allocates and frees some
// 50 MB per encode of a 2000 x 1333 picture; by default glibc maps large blocks afresh and
// hands freed memory back, so every encode faults its pages in again (about 14000 faults for
// the first save, 1600 for each later one).
//
// Each first touch of a 4 KiB page is a fault; where faults are expensive (virtual machines:
// about 10 us a page, a third of a 24-megapixel shrink) a 2 MiB huge page costs about as much
// as one of them. Memory is advised for huge pages only where the kernel has plenty of them
// free: on fragmented memory (a desktop with other programs open) the advice would make each
// fault compact memory first, which cost up to half a second of system time on a
// 24-megapixel shrink.
#include "image/allocator_tuning.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>  // defines __GLIBC__ on glibc systems
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pixolind {

namespace {

constexpr int kHugePageOrder = 9;  // kHugePage in 4 KiB pages, as /proc/buddyinfo counts orders
// Advice only where the free huge pages are this many times what is advised.
constexpr size_t kFreeHugePagesFactor = 4;
// The stretch of heap reserved and advised at start-up: a 96-megapixel shrink's working
// memory (row ring, libjpeg's coefficients, the quality search) fits in it.
constexpr size_t kHugeHeapBytes = size_t{96} << 20;
constexpr size_t kDefaultTopPad = size_t{128} << 10;  // glibc's own

// Bytes free in blocks of a huge page or larger, summed over every zone; 0 when unknown.
size_t FreeHugePageBytes() {
  std::FILE* file = std::fopen("/proc/buddyinfo", "re");
  if (!file) return 0;
  size_t bytes = 0;
  char line[512];
  while (std::fgets(line, sizeof line, file)) {
    // "Node 0, zone   Normal   4142  10989 ...": free blocks of order 0, 1, 2, ...
    const char* counts = std::strstr(line, "zone");
    if (!counts) continue;
    counts += 4;
    while (*counts == ' ') ++counts;
    while (*counts && *counts != ' ') ++counts;  // the zone's name
    char* end = nullptr;
    for (int order = 0;; ++order) {
      const unsigned long long count = std::strtoull(counts, &end, 10);
      if (end == counts) break;
      counts = end;
      if (order >= kHugePageOrder && order < 20)
        bytes += static_cast<size_t>(count) * (kHugePage << (order - kHugePageOrder));
    }
  }
  std::fclose(file);
  return bytes;
}

}  // namespace

void AdviseHugePagesWhereFree(void* memory, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (!memory || bytes > UINTPTR_MAX - start || start + bytes < first + kHugePage) return;
  const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (FreeHugePageBytes() / kFreeHugePagesFactor < end - first) return;
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void TuneAllocatorForLargeBlocks() {
#if defined(__GLIBC__)
  // Blocks up to the largest threshold glibc accepts come from the heap, not from mmap.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Freed memory stays in the heap for the next encode instead of going back to the kernel.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // One heap for every thread, so that the folder job's lanes reuse the same freed blocks
  // (the codec threads allocate little on their own).
  mallopt(M_ARENA_MAX, 1);
  // The heap grows by kHugeHeapBytes at once, and that stretch is advised for huge pages; later
  // growth is not (it lands in a mapping of its own). Under an address-space limit the
  // reservation could cost a load its room, and an allocator that does not grow the heap (a
  // sanitizer's) leaves nothing to advise.
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return;
  auto* before = static_cast<uint8_t*>(sbrk(0));
  mallopt(M_TOP_PAD, static_cast<int>(kHugeHeapBytes));
  // Volatile: the compiler may otherwise drop an allocation that nothing uses.
  void* volatile grow = std::malloc(kHugePage);
  std::free(grow);
  mallopt(M_TOP_PAD, static_cast<int>(kDefaultTopPad));
  auto* after = static_cast<uint8_t*>(sbrk(0));
  if (before == reinterpret_cast<uint8_t*>(-1) || after < before + kHugeHeapBytes) return;
  AdviseHugePagesWhereFree(before, static_cast<size_t>(after - before));
#endif
}

}  // namespace pixolind
