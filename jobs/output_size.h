// SPDX-License-Identifier: GPL-3.0-or-later
// The output's pixel size by the size choice: the program's rule (jobs/shrink_image.h), the
// longest side, a box or a percentage. No choice enlarges a picture.
#pragma once

#include <cstdint>

#include "image/resized_load.h"
#include "jobs/shrink_image.h"
#include "jobs/shrink_settings.h"

namespace pixolind {

// The size a picture of `width` x `height` is shrunk to. The rule's result may hold a side of 0
// (the resize then refuses it, as it always has); the other choices keep every side at least 1
// and at most the picture's own. Sides the choices compute are rounded to the nearest pixel
// (halves up); a side a choice limits comes out exactly at that limit.
ShrunkSize OutputSizeOf(int32_t width, int32_t height, const ShrinkSettings& settings);

// OutputSizeOf as the rule a shrink's load resizes by (the settings are copied into it).
SizeRule OutputSizeRule(const ShrinkSettings& settings);

}  // namespace pixolind
