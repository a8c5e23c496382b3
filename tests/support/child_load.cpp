// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/child_load.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/pixel_memory.h"

namespace pixolind::test {

namespace {

// Measures the memory one image load needs by running it in a forked child, so the parent's own
// memory use doesn't blur the result. The child reads its peaks around the load and sends four
// numbers through a pipe; the parent reads them, waits for the child and fills a ChildLoad.
uint64_t HighWaterMark() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return 0;
  char line[256];
  uint64_t kilobytes = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kilobytes = std::strtoull(line + 6, nullptr, 10);
  }
  std::fclose(status);
  return kilobytes * 1024;
}

ChildLoad RunInChild(const std::function<intptr_t()>& load) {
  ChildLoad result;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // Heap the parent freed but kept resident would hide the load's own growth, and so would the
    // parent's high-water mark: the heap is trimmed and the mark reset to what is resident now.
    malloc_trim(0);
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "we")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    const uint64_t pixels_before = PixelMemoryInUse();
    ResetPixelMemoryPeak();
    const uint64_t before = HighWaterMark();
    const intptr_t handle = load();
    const uint64_t report[4] = {handle != 0, HighWaterMark() - before, PixelMemoryPeak() - pixels_before,
                                CurrentImageLoadContext()->estimated_peak};
    // The 32 bytes are far below the size up to which a pipe write is atomic, so the report
    // arrives whole or not at all.
    const bool sent = write(pipe_ends[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(sent ? 0 : 2);
  }
  // With its own write end closed, the parent's read ends when a child dies without reporting,
  // instead of waiting forever.
  close(pipe_ends[1]);
  uint64_t report[4] = {};
  const bool received = child > 0 && read(pipe_ends[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
  close(pipe_ends[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  result.ran = received && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.loaded = report[0] != 0;
  result.growth = report[1];
  result.pixel_peak = report[2];
  result.estimated_peak = report[3];
  return result;
}

}  // namespace

ChildLoad LoadInChild(const std::string& path) {
  return RunInChild([&] { return LoadImageFile(kNewDynamicImage, path.c_str(), 0); });
}

ChildLoad LoadResizedInChild(const std::string& path, const SizeRule& rule) {
  return RunInChild([&] {
    KeptLoadMemory kept;
    return LoadResizedImage(path.c_str(), rule, &kept);
  });
}

}  // namespace pixolind::test
