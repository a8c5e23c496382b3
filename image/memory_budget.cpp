// SPDX-License-Identifier: GPL-3.0-or-later
// Load memory budget: what the machine can give now (MemAvailable, the address-space limit
// less what the process maps, the cgroup's limit less its use, v2 or v1), less a margin for
// everything else the machine runs; or a budget set by tests and fuzz targets. One reading is
// shared by the loads that run at the same time and by a whole job, and each load reserves its
// estimate from it: memory already taken by another load is counted by its reservation only.
#include "image/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "image/codec_registry.h"

namespace pixolind {

namespace {

std::atomic<uint64_t> g_budget{0};

// The reading the running loads share and what they reserved from it.
struct SharedReading {
  std::mutex mutex;
  std::condition_variable given_back;
  uint64_t reading = 0;
  bool read = false;
  uint64_t reserved = 0;  // loads running now and pictures still worked on after their load
  uint32_t jobs = 0;      // SharedLoadBudget scopes holding the reading
  uint32_t waiting = 0;
};

// Never destroyed: a worker may still release memory while the program exits.
SharedReading& Shared() {
  static SharedReading* const shared = new SharedReading;
  return *shared;
}

// What this thread keeps reserved for pictures it still works on (KeptLoadMemory).
thread_local uint64_t t_kept = 0;

constexpr uint64_t kFixedMargin = uint64_t{64} << 20;

// The first unsigned number in a small file (a /proc or /sys entry), or false.
bool ReadNumberFile(const char* path, uint64_t* value) {
  FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char text[64] = {};
  const size_t read = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  if (read == 0 || text[0] < '0' || text[0] > '9') return false;  // "max" means no limit
  *value = std::strtoull(text, nullptr, 10);
  return true;
}

uint64_t MemAvailable() {
  FILE* file = std::fopen("/proc/meminfo", "re");
  if (!file) return UINT64_MAX;
  char line[128];
  uint64_t result = UINT64_MAX;
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "MemAvailable:", 13) == 0) {
      result = MultiplyBytes(std::strtoull(line + 13, nullptr, 10), 1024);
      break;
    }
  }
  std::fclose(file);
  return result;
}

uint64_t AddressSpaceRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  uint64_t pages = 0;
  if (!ReadNumberFile("/proc/self/statm", &pages)) return limit.rlim_cur;
  const uint64_t mapped = MultiplyBytes(pages, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

// Room under one cgroup limit: `folder` holds the limit and usage files named.
uint64_t CgroupRoom(const std::string& folder, const char* limit_name, const char* usage_name) {
  uint64_t limit = 0, usage = 0;
  if (!ReadNumberFile((folder + limit_name).c_str(), &limit)) return UINT64_MAX;
  if (limit >= (uint64_t{1} << 62)) return UINT64_MAX;  // v1 writes "no limit" as a huge number
  if (!ReadNumberFile((folder + usage_name).c_str(), &usage)) usage = 0;
  return limit > usage ? limit - usage : 0;
}

// The process's cgroup from /proc/self/cgroup: "0::/path" (v2) or "N:memory:/path" (v1).
// Inside a container the path may not exist below the mount; the mount's root is tried then.
uint64_t CgroupMemoryRoom() {
  FILE* file = std::fopen("/proc/self/cgroup", "re");
  if (!file) return UINT64_MAX;
  char line[512];
  uint64_t room = UINT64_MAX;
  while (std::fgets(line, sizeof line, file)) {
    line[std::strcspn(line, "\n")] = '\0';
    const char* path = nullptr;
    bool v2 = false;
    if (std::strncmp(line, "0::", 3) == 0) {
      path = line + 3;
      v2 = true;
    } else if (const char* memory = std::strstr(line, ":memory:")) {
      path = memory + 8;
    }
    if (!path) continue;
    const std::string mount = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const char* limit_name = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usage_name = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    const std::string own = mount + (std::strcmp(path, "/") == 0 ? "" : path);
    uint64_t found = CgroupRoom(own, limit_name, usage_name);
    if (found == UINT64_MAX && own != mount) found = CgroupRoom(mount, limit_name, usage_name);
    room = std::min(room, found);
  }
  std::fclose(file);
  return room;
}

}  // namespace

void SetLoadMemoryBudget(uint64_t bytes) { g_budget.store(bytes); }

uint64_t AvailableMemoryNow() { return std::min({MemAvailable(), AddressSpaceRoom(), CgroupMemoryRoom()}); }

namespace {

uint64_t FreshBudget() {
  const uint64_t set = g_budget.load();
  if (set != 0) return set;
  const uint64_t available = AvailableMemoryNow();
  if (available == UINT64_MAX) return UINT64_MAX;
  // Room for the rest of the machine and for the encoder's working memory after the load.
  const uint64_t margin = kFixedMargin + available / 8;
  return available > margin ? available - margin : 0;
}

// A new reading unless a job or a load holds the last one (the caller holds the lock).
void RefreshReadingIfIdle(SharedReading& shared) {
  if (shared.read && (shared.jobs != 0 || shared.reserved != 0)) return;
  shared.reading = FreshBudget();
  shared.read = true;
}

}  // namespace

uint64_t LoadMemoryBudget() {
  const uint64_t set = g_budget.load();
  if (set != 0) return set;
  SharedReading& shared = Shared();
  std::lock_guard lock(shared.mutex);
  RefreshReadingIfIdle(shared);
  return shared.reading;
}

SharedLoadBudget::SharedLoadBudget() {
  SharedReading& shared = Shared();
  std::lock_guard lock(shared.mutex);
  RefreshReadingIfIdle(shared);
  ++shared.jobs;
}

SharedLoadBudget::~SharedLoadBudget() {
  SharedReading& shared = Shared();
  std::lock_guard lock(shared.mutex);
  --shared.jobs;
}

uint64_t AddBytes(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t MultiplyBytes(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t PictureBytes(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  return MultiplyBytes(MultiplyBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height)), 4);
}

bool InProportion(uint64_t amount, uint64_t data_bytes, uint64_t per_byte, uint64_t floor) {
  return amount <= floor || amount <= MultiplyBytes(data_bytes, per_byte);
}

bool LoadFitsBudget(ImageLoadContext* context, uint64_t working_bytes, int64_t width, int64_t height,
                    uint64_t pictures) {
  if (!context) return false;
  context->working_bytes = working_bytes;
  const LoadConsumer* consumer = context->consumer;
  const uint64_t streamed =
      consumer && context->streams && width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX
          ? consumer->StreamedBytes(static_cast<int32_t>(width), static_cast<int32_t>(height))
          : 0;
  uint64_t peak = 0;
  if (streamed != 0) {
    peak = AddBytes(working_bytes, streamed);
  } else {
    peak = AddBytes(working_bytes, MultiplyBytes(PictureBytes(width, height), pictures));
    if (consumer && width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX) {
      peak = AddBytes(peak, consumer->BytesBeside(static_cast<int32_t>(width), static_cast<int32_t>(height)));
    }
  }
  context->estimated_peak = peak;
  if (peak > context->memory_budget) return false;
  SharedReading& shared = Shared();
  std::unique_lock lock(shared.mutex);
  // The load's own reservation is replaced by the new estimate; a load that waits holds none,
  // so two waiting loads never wait for each other.
  if (context->reserved_bytes != 0) {
    shared.reserved -= context->reserved_bytes;
    context->reserved_bytes = 0;
    shared.given_back.notify_all();
  }
  while (shared.reserved > context->memory_budget - peak) {
    if (t_kept != 0) return false;
    ++shared.waiting;
    shared.given_back.wait(lock);
    --shared.waiting;
  }
  shared.reserved += peak;
  context->reserved_bytes = peak;
  return true;
}

void ReleaseLoadMemory(ImageLoadContext* context) {
  if (!context || context->reserved_bytes == 0) return;
  SharedReading& shared = Shared();
  std::lock_guard lock(shared.mutex);
  shared.reserved -= context->reserved_bytes;
  context->reserved_bytes = 0;
  shared.given_back.notify_all();
}

void KeptLoadMemory::Take(ImageLoadContext* context) {
  if (!context || context->reserved_bytes == 0) return;
  SharedReading& shared = Shared();
  std::lock_guard lock(shared.mutex);
  if (bytes_ == 0) owner_ = std::this_thread::get_id();
  bytes_ += context->reserved_bytes;
  if (owner_ == std::this_thread::get_id()) t_kept += context->reserved_bytes;
  context->reserved_bytes = 0;
}

void KeptLoadMemory::Release() {
  if (bytes_ == 0) return;
  SharedReading& shared = Shared();
  std::lock_guard lock(shared.mutex);
  shared.reserved -= bytes_;
  // Released on another thread, the owner's count stays up: that thread's later loads are then
  // refused rather than wait, which is safe.
  if (owner_ == std::this_thread::get_id()) t_kept -= std::min(t_kept, bytes_);
  bytes_ = 0;
  shared.given_back.notify_all();
}

uint32_t LoadsWaitingForMemory() {
  SharedReading& shared = Shared();
  std::lock_guard lock(shared.mutex);
  return shared.waiting;
}

}  // namespace pixolind
