// Allocator settings for the codecs' large working blocks. OpenJPEG allocates and frees some
// 50 MB per encode of a 2000 x 1333 picture; by default glibc maps large blocks afresh and
// hands freed memory back, so every encode faults its pages in again (about 14000 faults for
// the first save, 1600 for each later one), and the heap's small pages cost TLB misses.
#include "image/allocator_tuning.h"

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace pixolind {

#if defined(__GLIBC__)
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kReserveBlock = size_t{16} << 20;  // below the mmap threshold: taken from the heap
constexpr int kReserveBlocks = 16;                  // 256 MiB of address space, touched only when used

// Grows the heap once and asks for transparent huge pages on the new part; the pages are
// faulted in 2 MiB at a time only when an encode first uses them. Later growth (a picture
// that needs more) falls back to ordinary pages.
void ReserveHugePageHeap() {
  const auto heap_start = reinterpret_cast<uintptr_t>(sbrk(0));
  void* blocks[kReserveBlocks] = {};
  for (void*& block : blocks) block = std::malloc(kReserveBlock);
  const auto heap_end = reinterpret_cast<uintptr_t>(sbrk(0));
  for (int i = kReserveBlocks - 1; i >= 0; --i) std::free(blocks[i]);
  const uintptr_t start = (heap_start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = heap_end & ~(kHugePage - 1);
  if (heap_start != static_cast<uintptr_t>(-1) && end > start) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
}

}  // namespace
#endif

void TuneAllocatorForLargeBlocks() {
#if defined(__GLIBC__)
  // Blocks up to the largest threshold glibc accepts come from the heap, not from mmap.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Freed memory stays in the heap for the next encode instead of going back to the kernel.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // One heap for every thread, so that the folder job's worker thread encodes in the
  // huge-page heap too (the codec threads allocate little on their own).
  mallopt(M_ARENA_MAX, 1);
  ReserveHugePageHeap();
#endif
}

}  // namespace pixolind
