// Allocator settings for the codecs' large working blocks: OpenJPEG allocates and frees tens
// of megabytes per encode; by default glibc maps each large block afresh and unmaps it on
// free, so every encode pays the page faults again.
#include "image/allocator_tuning.h"

#include <malloc.h>

namespace pixolind {

void TuneAllocatorForLargeBlocks() {
#if defined(__GLIBC__)
  // Blocks up to the largest threshold glibc accepts come from the heap, not from mmap.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Freed memory at the heap's top stays mapped for the next encode.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

}  // namespace pixolind
