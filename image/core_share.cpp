// SPDX-License-Identifier: GPL-3.0-or-later
// The cores a job may use (processors, affinity mask, cgroup CPU quota) and their share per
// picture, carried to the stages by a thread-local pointer set on each of the job's lanes.
#include "image/core_share.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace pixolind {

namespace {

thread_local const CoreShare* t_share = nullptr;

// The first line of a small /sys file, without its line end; empty when it cannot be read.
std::string ReadLine(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return {};
  char text[128] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return {};
  text[std::strcspn(text, "\n")] = '\0';
  return text;
}

// Whole cores for `quota` microseconds of CPU time in every `period`, rounded up; 0 for none.
uint32_t QuotaCores(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;  // v1 writes "no limit" as -1
  return static_cast<uint32_t>(std::min<long long>((quota + period - 1) / period, UINT32_MAX));
}

// The quota of one cgroup folder, v2 ("max 100000" or "150000 100000") or v1; 0 for none.
uint32_t FolderQuotaCores(const std::string& folder, bool v2) {
  if (v2) {
    const std::string line = ReadLine(folder + "/cpu.max");
    long long quota = 0, period = 0;
    if (std::sscanf(line.c_str(), "%lld %lld", &quota, &period) != 2) return 0;
    return QuotaCores(quota, period);
  }
  const std::string quota = ReadLine(folder + "/cpu.cfs_quota_us");
  const std::string period = ReadLine(folder + "/cpu.cfs_period_us");
  if (quota.empty() || period.empty()) return 0;
  return QuotaCores(std::atoll(quota.c_str()), std::atoll(period.c_str()));
}

// The least quota from `own` up to `mount` (a limit of a group above holds for those below);
// inside a container the own path may not exist below the mount, and the mount's root is
// read then. 0 for none.
uint32_t QuotaUpTo(const std::string& mount, std::string own, bool v2) {
  uint32_t least = 0;
  const auto take = [&least](uint32_t cores) {
    if (cores != 0) least = least == 0 ? cores : std::min(least, cores);
  };
  for (;;) {
    take(FolderQuotaCores(own, v2));
    if (own.size() <= mount.size()) break;
    own.erase(own.rfind('/'));
  }
  take(FolderQuotaCores(mount, v2));
  return least;
}

// The process's cgroup from /proc/self/cgroup: "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1).
uint32_t CgroupQuotaCores() {
  FILE* file = std::fopen("/proc/self/cgroup", "re");
  if (!file) return 0;
  char line[512];
  uint32_t least = 0;
  while (std::fgets(line, sizeof line, file)) {
    line[std::strcspn(line, "\n")] = '\0';
    const char* first = std::strchr(line, ':');
    const char* second = first ? std::strchr(first + 1, ':') : nullptr;
    if (!second) continue;
    const std::string controllers(first + 1, second);
    const std::string path = std::strcmp(second + 1, "/") == 0 ? "" : second + 1;
    uint32_t cores = 0;
    if (std::strncmp(line, "0::", 3) == 0) {
      cores = QuotaUpTo("/sys/fs/cgroup", "/sys/fs/cgroup" + path, true);
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        cores = QuotaUpTo(mount, mount + path, false);
        if (cores != 0) break;
      }
    }
    if (cores != 0) least = least == 0 ? cores : std::min(least, cores);
  }
  std::fclose(file);
  return least;
}

}  // namespace

uint32_t UsableCores() {
  uint32_t cores = std::max(std::thread::hardware_concurrency(), 1u);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0) {
    cores = std::min(cores, static_cast<uint32_t>(CPU_COUNT(&mask)));
  }
  const uint32_t quota = CgroupQuotaCores();
  if (quota != 0) cores = std::min(cores, quota);
  return cores;
}

uint32_t CoreShare::Threads() const {
  const uint64_t busy = std::max(busy_.load(std::memory_order_relaxed), 1u);
  return static_cast<uint32_t>(std::min<uint64_t>((2 * uint64_t{cores_} + busy - 1) / busy, cores_));
}

uint32_t CoreShare::EvenPart() const {
  const uint32_t busy = std::max(busy_.load(std::memory_order_relaxed), 1u);
  return std::max(cores_ / busy, 1u);
}

ScopedCoreShare::ScopedCoreShare(const CoreShare* share) : outer_(t_share) { t_share = share; }
ScopedCoreShare::~ScopedCoreShare() { t_share = outer_; }

uint32_t ThreadCoreShare() { return t_share ? t_share->Threads() : 0; }

const CoreShare* CurrentCoreShare() { return t_share; }

bool PictureHasSpareCore() { return (t_share ? t_share->EvenPart() : UsableCores()) >= 2; }

uint32_t StageCores() { return t_share ? t_share->Threads() : std::thread::hardware_concurrency(); }

}  // namespace pixolind
