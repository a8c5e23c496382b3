// SPDX-License-Identifier: GPL-3.0-or-later
// A picture loaded for a shrink: flattened over white and resized as it is decoded, without
// the full-size picture, where the decoder delivers rows; loaded whole and then resized
// otherwise. Either way the bytes are those of LoadImageFile, FlattenImageOverWhite and
// ScaleImage.
#pragma once

#include <cstdint>
#include <functional>

#include "image/image_store.h"
#include "image/memory_budget.h"

namespace pixolind {

// The new size of an upright picture of the size given (the same size: not resized).
using SizeRule = std::function<void(int32_t width, int32_t height, int32_t* new_width, int32_t* new_height)>;

// Loads the file at `path` into a new dynamic image, flattened over white and resized by `rule`
// (smooth); a multi-frame picture or a size outside 1..32767 keeps the loaded size. 0 when the
// file cannot be loaded. The load's share of the memory budget moves into `kept` (when given),
// which holds it until the caller is done with the picture.
ImageId LoadResizedImage(const char* path, const SizeRule& rule, KeptLoadMemory* kept);

// Rows streamed from the decoder where it can (the default), or every picture loaded whole
// first (tests and benchmarks compare the two). `slack_bytes` (0: the default, 16 MiB) caps how
// far the decoder runs ahead of the stages; tests make it small so that the ring of rows is
// reused within small pictures.
void SetRowStreaming(bool enabled, uint64_t slack_bytes = 0);

}  // namespace pixolind
