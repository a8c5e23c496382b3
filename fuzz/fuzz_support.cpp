// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/memory_budget.h"

// libheif's AV1 decoder (dav1d) loses a 40-byte block on some damaged AVIF data, inside the
// library (libheif alone does the same on the same file); the leak check passes over blocks
// dav1d allocated, and only those.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdav1d.so\n"; }

namespace pixolind::fuzz {

void LoadFromBytes(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    InitImageCore();
    SetLoadMemoryBudget(kFuzzMemoryBudget);
    SetImagePixelLimit(kFuzzPixelLimit);
    SetLoadChecksumsIgnored(true);
    return "/tmp/pixolind-fuzz-" + std::to_string(getpid());
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return;
  if (size) std::fwrite(data, 1, size, file);
  std::fclose(file);
  const intptr_t handle = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  if (handle) ReleaseImage(handle);
}

}  // namespace pixolind::fuzz
