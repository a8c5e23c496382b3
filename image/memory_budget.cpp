// Load memory budget: what the machine can give now (MemAvailable, the address-space limit
// less what the process maps, the cgroup's limit less its use, v2 or v1), less a margin for
// everything else the machine runs; or a budget set by tests and fuzz targets.
#include "image/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/codec_registry.h"

namespace pixolind {

namespace {

std::atomic<uint64_t> g_budget{0};
std::atomic<uint64_t> g_reserved{0};  // the estimates of the loads running now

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

uint64_t LoadMemoryBudget() {
  const uint64_t set = g_budget.load();
  if (set != 0) return set;
  const uint64_t available = AvailableMemoryNow();
  if (available == UINT64_MAX) return UINT64_MAX;
  // Room for the rest of the machine and for the work after the load (resize, encode).
  const uint64_t margin = kFixedMargin + available / 8;
  return available > margin ? available - margin : 0;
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
  const uint64_t peak = AddBytes(working_bytes, MultiplyBytes(PictureBytes(width, height), pictures));
  context->estimated_peak = peak;
  if (peak > context->memory_budget) return false;
  // The budget less what the other running loads reserved; this load's own reservation is
  // replaced by the new estimate.
  uint64_t reserved = g_reserved.load();
  for (;;) {
    const uint64_t others = reserved - context->reserved_bytes;
    if (others > context->memory_budget - peak) return false;
    if (g_reserved.compare_exchange_weak(reserved, others + peak)) break;
  }
  context->reserved_bytes = peak;
  return true;
}

void ReleaseLoadMemory(ImageLoadContext* context) {
  if (!context || context->reserved_bytes == 0) return;
  g_reserved.fetch_sub(context->reserved_bytes);
  context->reserved_bytes = 0;
}

}  // namespace pixolind
