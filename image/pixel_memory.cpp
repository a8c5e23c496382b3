// SPDX-License-Identifier: GPL-3.0-or-later
// Pixel memory: 2 MiB-aligned blocks (huge pages where the kernel has them free), with a
// small cache of freed blocks up to 64 MB each. A fresh block comes zero-filled from the kernel; a
// reused one is cleared with memset, which costs a fraction of faulting its pages in again.
#include "image/pixel_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "image/allocator_tuning.h"

// PIXOLIND_SANITIZED comes from the build when any sanitizer is on (UBSan has no macro).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PIXOLIND_PLAIN_PIXEL_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PIXOLIND_PLAIN_PIXEL_MEMORY 1
#endif
#endif
#if defined(PIXOLIND_SANITIZED) && !defined(PIXOLIND_PLAIN_PIXEL_MEMORY)
#define PIXOLIND_PLAIN_PIXEL_MEMORY 1
#endif

namespace pixolind {

namespace {

std::atomic<size_t> g_in_use{0};
std::atomic<size_t> g_peak{0};

void CountAllocated(size_t bytes) {
  const size_t now = g_in_use.fetch_add(bytes) + bytes;
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void CountFreed(size_t bytes) { g_in_use.fetch_sub(bytes); }

}  // namespace

bool MultiplySizes(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

bool MultiplySizes(size_t a, size_t b, size_t c, size_t* out) {
  size_t ab = 0;
  return MultiplySizes(a, b, &ab) && MultiplySizes(ab, c, out);
}

void ReleasePixelPages(void* memory, size_t bytes) {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (!memory || page == 0) return;
  const auto start = reinterpret_cast<uintptr_t>(memory);
  if (bytes > UINTPTR_MAX - start) return;
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t end = (start + bytes) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

size_t PixelMemoryInUse() { return g_in_use.load(); }
size_t PixelMemoryPeak() { return g_peak.load(); }
void ResetPixelMemoryPeak() { g_peak.store(g_in_use.load()); }

#if defined(PIXOLIND_PLAIN_PIXEL_MEMORY)

void* AllocatePixelMemory(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* memory = std::calloc(1, bytes);
  if (memory) CountAllocated(bytes);
  return memory;
}

void FreePixelMemory(void* memory, size_t bytes) {
  if (!memory) return;
  CountFreed(bytes == 0 ? 1 : bytes);
  std::free(memory);
}

void TrimPixelMemory() {}

#else

namespace {

constexpr size_t kLargeBlock = size_t{1} << 20;  // smaller blocks go to calloc
constexpr size_t kMaxCachedBlocks = 4;
constexpr size_t kMaxCachedBytes = size_t{160} << 20;
// A decoded 24-megapixel picture (96 MB) is freed before the encoder allocates its own
// working memory: keeping such a block would raise the peak of every shrink, while faulting
// it in again costs only a few milliseconds.
constexpr size_t kMaxCachedBlock = size_t{64} << 20;

struct CachedBlock {
  void* memory;
  size_t capacity;
};

std::mutex g_cache_mutex;
std::vector<CachedBlock> g_cache;
size_t g_cached_bytes = 0;

size_t RoundToHugePage(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void* MapBlock(size_t capacity) {
  void* memory = mmap(nullptr, capacity + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Trim to a 2 MiB boundary so that the kernel can back the block with transparent huge
  // pages; it is advised for them only where they are free (image/allocator_tuning.h).
  auto start = reinterpret_cast<uintptr_t>(memory);
  uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(memory, aligned - start);
  size_t tail = (start + capacity + kHugePage) - (aligned + capacity);
  if (tail) munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  AdviseHugePagesWhereFree(reinterpret_cast<void*>(aligned), capacity);
  return reinterpret_cast<void*>(aligned);
}

void* AllocateBlock(size_t bytes) {
  if (bytes < kLargeBlock) return std::calloc(1, bytes);
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  size_t capacity = RoundToHugePage(bytes);
  {
    std::lock_guard lock(g_cache_mutex);
    // Reuse the smallest kept block that fits without wasting more than a quarter of it.
    size_t best = g_cache.size();
    for (size_t i = 0; i < g_cache.size(); ++i) {
      const CachedBlock& block = g_cache[i];
      if (block.capacity >= capacity && block.capacity - capacity <= block.capacity / 4 &&
          (best == g_cache.size() || block.capacity < g_cache[best].capacity)) {
        best = i;
      }
    }
    if (best != g_cache.size()) {
      CachedBlock block = g_cache[best];
      g_cache.erase(g_cache.begin() + static_cast<ptrdiff_t>(best));
      g_cached_bytes -= block.capacity;
      // No size is stored with a block: FreePixelMemory derives it from the request again, so
      // a larger block is cut down to the request's rounded size.
      if (block.capacity != capacity) {
        munmap(static_cast<uint8_t*>(block.memory) + capacity, block.capacity - capacity);
      }
      std::memset(block.memory, 0, bytes);
      return block.memory;
    }
  }
  return MapBlock(capacity);
}

}  // namespace

void* AllocatePixelMemory(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* memory = AllocateBlock(bytes);
  if (memory) CountAllocated(bytes);
  return memory;
}

void FreePixelMemory(void* memory, size_t bytes) {
  if (!memory) return;
  if (bytes == 0) bytes = 1;
  CountFreed(bytes);
  if (bytes < kLargeBlock) {
    std::free(memory);
    return;
  }
  size_t capacity = RoundToHugePage(bytes);
  {
    std::lock_guard lock(g_cache_mutex);
    if (capacity <= kMaxCachedBlock) {
      while (!g_cache.empty() && (g_cache.size() >= kMaxCachedBlocks || g_cached_bytes + capacity > kMaxCachedBytes)) {
        munmap(g_cache.front().memory, g_cache.front().capacity);
        g_cached_bytes -= g_cache.front().capacity;
        g_cache.erase(g_cache.begin());
      }
      // A block the list has no room for goes back to the system.
      bool kept = true;
      try {
        g_cache.push_back({memory, capacity});
      } catch (const std::bad_alloc&) {
        kept = false;
      }
      if (kept) {
        g_cached_bytes += capacity;
        return;
      }
    }
  }
  munmap(memory, capacity);
}

void TrimPixelMemory() {
  std::lock_guard lock(g_cache_mutex);
  for (const CachedBlock& block : g_cache) munmap(block.memory, block.capacity);
  g_cache.clear();
  g_cached_bytes = 0;
}

#endif

}  // namespace pixolind
