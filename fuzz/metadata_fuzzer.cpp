// SPDX-License-Identifier: GPL-3.0-or-later
// The metadata reader on any bytes: container blocks found, the TIFF structure checked, the
// blocks decoded, cleaned and encoded for each output container, then inserted into a minimal
// file of that container and found again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codecs/metadata.h"
#include "fuzz_support.h"
#include "image/memory_budget.h"

namespace {

// The smallest files the inserter takes: JPEG SOI and EOI; a PNG signature and IHDR; a RIFF
// WebP with an empty VP8 chunk.
std::string MinimalFile(pixolind::MetadataContainer container) {
  using pixolind::MetadataContainer;
  switch (container) {
    case MetadataContainer::kJpeg: return std::string("\xFF\xD8\xFF\xD9", 4);
    case MetadataContainer::kPng: return std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + std::string(13 + 4, '\0');
    case MetadataContainer::kWebp: return std::string("RIFF\x0C\0\0\0WEBPVP8 \0\0\0\0", 20);
    case MetadataContainer::kNone: break;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pixolind::MetadataContainer;
  using pixolind::MetadataMode;
  static const bool ready = [] {
    pixolind::SetLoadMemoryBudget(pixolind::fuzz::kFuzzMemoryBudget);
    return true;
  }();
  (void)ready;
  const struct {
    MetadataContainer container;
    MetadataMode mode;
  } outputs[] = {{MetadataContainer::kJpeg, MetadataMode::kAll},
                 {MetadataContainer::kPng, MetadataMode::kNoLocation},
                 {MetadataContainer::kWebp, MetadataMode::kAll}};
  for (const auto& output : outputs) {
    const pixolind::MetadataPayload payload =
        pixolind::CarriedMetadataOfBytes(data, size, output.mode, output.container, 64, 48);
    std::string file = MinimalFile(output.container);
    if (pixolind::InsertMetadata(&file, output.container, payload, 64, 48)) {
      pixolind::MetadataBlocks blocks;
      pixolind::FindMetadataBlocks(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &blocks);
    }
  }
  return 0;
}
