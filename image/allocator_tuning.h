// SPDX-License-Identifier: GPL-3.0-or-later
// Allocator settings for the codecs' large working blocks, and transparent huge pages where the
// kernel has them free.
#pragma once

#include <cstddef>

namespace pixolind {

// The size of a transparent huge page (x86-64): blocks aligned to it can be backed by one.
inline constexpr size_t kHugePage = size_t{2} << 20;

// Keeps large freed blocks in the C library's heap between encodes so that their pages are
// not faulted in again for every picture, and, where huge pages are free, reserves a stretch of
// heap advised for them (see allocator_tuning.cpp). Called once at start-up, before any thread
// starts.
void TuneAllocatorForLargeBlocks();

// Advises [memory, memory + bytes) for transparent huge pages if the kernel has several times
// that much free in blocks of a huge page or more (/proc/buddyinfo), so that faults there take
// free huge pages and never wait for memory to be compacted; does nothing otherwise.
void AdviseHugePagesWhereFree(void* memory, size_t bytes);

}  // namespace pixolind
