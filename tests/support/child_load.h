// SPDX-License-Identifier: GPL-3.0-or-later
// A load in a child process, so that the process's resident high-water mark belongs to that
// load alone: the memory tests compare it with the load's budget estimate and bounds.
#pragma once

#include <cstdint>
#include <string>

#include "image/resized_load.h"

namespace pixolind::test {

struct ChildLoad {
  bool ran = false;  // the child reported back and exited normally
  bool loaded = false;
  uint64_t growth = 0;          // resident high-water mark after the load less before it
  uint64_t pixel_peak = 0;      // the image core's pixel accounting, at most during the load
  uint64_t estimated_peak = 0;  // the last estimate judged against the budget
};

ChildLoad LoadInChild(const std::string& path);
// The shrink's load (LoadResizedImage) in a child process.
ChildLoad LoadResizedInChild(const std::string& path, const SizeRule& rule);

}  // namespace pixolind::test
