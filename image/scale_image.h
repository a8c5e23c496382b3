// SPDX-License-Identifier: GPL-3.0-or-later
// In-place resize of an image: smooth (separable Mitchell-Netravali, B = C = 1/3) or raw
// (nearest pixel in 16.16 fixed point).
#pragma once

#include <cstdint>

#include "image/image_store.h"

namespace pixolind {

inline constexpr int32_t kKeepSide = -65535;
inline constexpr int32_t kScaleRaw = 1;

// 1 on success (also when the size does not change), 0 on failure with the image unchanged.
int32_t ScaleImage(ImageId id, int32_t new_width, int32_t new_height, int32_t mode = 0);

}  // namespace pixolind
