// SPDX-License-Identifier: GPL-3.0-or-later
// Allocator settings for the codecs' large working blocks. OpenJPEG allocates and frees some
// 50 MB per encode of a 2000 x 1333 picture; by default glibc maps large blocks afresh and
// hands freed memory back, so every encode faults its pages in again (about 14000 faults for
// the first save, 1600 for each later one). The heap is not advised for transparent huge
// pages: on fragmented memory that advice makes each fault compact memory first.
#include "image/allocator_tuning.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pixolind {

void TuneAllocatorForLargeBlocks() {
#if defined(__GLIBC__)
  // Blocks up to the largest threshold glibc accepts come from the heap, not from mmap.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Freed memory stays in the heap for the next encode instead of going back to the kernel.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // One heap for every thread, so that the folder job's lanes reuse the same freed blocks
  // (the codec threads allocate little on their own).
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace pixolind
