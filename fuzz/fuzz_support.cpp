// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

// The scratch file's name; the core is set up on the first call.
const std::string& ScratchPath() {
  static const std::string path = [] {
    InitImageCore();
    SetLoadMemoryBudget(kFuzzMemoryBudget);
    SetImagePixelLimit(kFuzzPixelLimit);
    SetLoadChecksumsIgnored(true);
    return "/tmp/pixolind-fuzz-" + std::to_string(getpid());
  }();
  return path;
}

// Writes the input to the scratch file; false when it cannot.
bool WriteScratch(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(ScratchPath().c_str(), "wb");
  if (!file) return false;
  if (size) std::fwrite(data, 1, size, file);
  return std::fclose(file) == 0;
}

// The shrink's load of the scratch file, streamed or whole: the picture's bytes, empty when
// nothing was loaded.
std::vector<uint8_t> ShrinkLoad(bool streamed) {
  SetRowStreaming(streamed);
  const intptr_t handle = LoadResizedImage(ScratchPath().c_str(), kHalveSides, nullptr);
  SetRowStreaming(true);
  const Image* image = ImageExists(handle);
  std::vector<uint8_t> bytes;
  if (image) {
    const uint8_t* pixels = ImagePixels(image);
    bytes.assign(pixels, pixels + static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4);
    bytes.push_back(static_cast<uint8_t>(image->width));  // the sides too
    bytes.push_back(static_cast<uint8_t>(image->height));
  }
  if (handle) ReleaseImage(handle);
  return bytes;
}

}  // namespace

void LoadFromBytes(const uint8_t* data, size_t size) {
  const std::string& path = ScratchPath();
  if (!WriteScratch(data, size)) return;
  // Inputs ending in an odd byte go the shrink's way (rows streamed into the resize where the
  // decoder delivers them), the others are loaded whole; mutations of the last byte switch.
  const bool shrink = size > 0 && (data[size - 1] & 1) != 0;
  const intptr_t handle =
      shrink ? LoadResizedImage(path.c_str(), kHalveSides, nullptr) : LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  if (handle) ReleaseImage(handle);
}

bool CompareStreamedWithWhole(const uint8_t* data, size_t size) {
  if (size == 0 || (data[size - 1] & 1) == 0 || !WriteScratch(data, size)) return false;
  if (ShrinkLoad(true) != ShrinkLoad(false)) __builtin_trap();
  return true;
}

}  // namespace pixolind::fuzz
