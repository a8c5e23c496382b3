// SPDX-License-Identifier: GPL-3.0-or-later
// Large, zero-filled pixel buffers backed by huge pages where the kernel allows them.
// Freed blocks are kept for reuse (a folder job allocates the same sizes picture after
// picture), so their pages are not faulted in again for every file. Under a sanitizer every
// buffer is a plain calloc and free, so the sanitizer sees each overrun and use after free.
#pragma once

#include <cstddef>

namespace pixolind {

// Returns zero-filled memory of at least `bytes` bytes, or nullptr. Thread-safe.
void* AllocatePixelMemory(size_t bytes);
// Frees memory from AllocatePixelMemory; `bytes` must be the size asked for. Thread-safe.
void FreePixelMemory(void* memory, size_t bytes);
// Returns every kept block to the system (called when a job ends and at exit).
void TrimPixelMemory();
// Gives the whole pages within [memory, memory + bytes) back to the system while the buffer
// stays allocated: for a part of a buffer whose contents are no longer needed. Those pages read
// as zero afterwards; the bytes on partial pages at the ends are kept.
void ReleasePixelPages(void* memory, size_t bytes);

// Bytes handed out and not yet freed, and the most at any time since the last reset: the
// image core's own account of its pictures, for tests and benchmarks.
size_t PixelMemoryInUse();
size_t PixelMemoryPeak();
void ResetPixelMemoryPeak();

// Overflow-checked products for sizes computed from file data.
bool MultiplySizes(size_t a, size_t b, size_t* out);
bool MultiplySizes(size_t a, size_t b, size_t c, size_t* out);

}  // namespace pixolind
