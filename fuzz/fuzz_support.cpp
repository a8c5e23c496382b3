// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/memory_budget.h"
#include "image/resized_load.h"

// libheif's AV1 decoder (dav1d) loses a 40-byte block on some damaged AVIF data, inside the
// library (libheif alone does the same on the same file); the leak check passes over blocks
// dav1d allocated, and only those.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdav1d.so\n"; }

namespace pixolind::fuzz {

namespace {

const SizeRule kHalveSides = [](int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
  *new_width = (width + 1) / 2;
  *new_height = (height + 1) / 2;
};

}  // namespace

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
  // Inputs ending in an odd byte go the shrink's way (rows streamed into the resize where the
  // decoder delivers them), the others are loaded whole; mutations of the last byte switch.
  const bool shrink = size > 0 && (data[size - 1] & 1) != 0;
  const intptr_t handle =
      shrink ? LoadResizedImage(path.c_str(), kHalveSides, nullptr) : LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  if (handle) ReleaseImage(handle);
}

}  // namespace pixolind::fuzz
