#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/memory_budget.h"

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
