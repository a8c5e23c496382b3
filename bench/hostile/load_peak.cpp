// SPDX-License-Identifier: GPL-3.0-or-later
// Loads one file through the image core with the machine's own budget and prints one line:
// file bytes, result, the budget, the load's last estimate, the process's peak resident memory and the load's wall and
// CPU time (getrusage and a steady clock).
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/memory_budget.h"

namespace {

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pixolind;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  struct stat status {};
  if (stat(argv[1], &status) != 0) return 2;
  InitImageCore();
  const uint64_t budget = LoadMemoryBudget();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const intptr_t handle = LoadImageFile(kNewDynamicImage, argv[1], 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  char result[64] = "refused";
  if (handle) std::snprintf(result, sizeof result, "%dx%d", GetImageWidth(handle), GetImageHeight(handle));
  // bytes, result, budget MB, the load's estimate MB, peak MB, wall s, CPU s
  std::printf("%lld %s %.0f %.1f %.1f %.3f %.3f\n", static_cast<long long>(status.st_size), result,
              static_cast<double>(budget) / 1048576.0,
              static_cast<double>(CurrentImageLoadContext()->estimated_peak) / 1048576.0,
              static_cast<double>(after.ru_maxrss) / 1024.0, seconds, CpuSeconds(after) - CpuSeconds(before));
  if (handle) ReleaseImage(handle);
  return 0;
}
