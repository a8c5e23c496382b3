// SPDX-License-Identifier: GPL-3.0-or-later
// A plain, line-by-line reading of the resize rules, kept deliberately simple: the fast
// resize must give the same bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace pixolind::test {

struct ReferenceContribution {
  int first = 0;
  int last = -1;
  std::vector<double> weights;  // one per source index first ... last
};

// Smooth-mode weights of one axis.
std::vector<ReferenceContribution> ReferenceContributions(int out_count, int in_count);

// RGBA pixels with pitch 4 x width in, RGBA pixels with pitch 4 x new width out.
std::vector<uint8_t> ReferenceResizeSmooth(const uint8_t* src, int width, int height, int new_width, int new_height);
std::vector<uint8_t> ReferenceResizeRaw(const uint8_t* src, int width, int height, int new_width, int new_height);

}  // namespace pixolind::test
