// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG files written by libjpeg's own encoder in the layouts the tests need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// After <cstdio>: the library header uses FILE and size_t without declaring them.
#include <jpeglib.h>

namespace pixolind::test {

struct JpegOptions {
  J_COLOR_SPACE in_space = JCS_RGB;
  int components = 3;
  bool set_space = false;  // write the file in `file_space` instead of libjpeg's default
  J_COLOR_SPACE file_space = JCS_YCbCr;
  bool progressive = false;
  const uint8_t* app1 = nullptr;  // APP1 payload written after the JFIF/Adobe marker
  size_t app1_length = 0;
  int quality = 95;
  bool full_chroma = false;      // 4:4:4 instead of libjpeg's 4:2:0 (YCbCr files)
  const uint8_t* icc = nullptr;  // an ICC profile written in APP2 chunks
  size_t icc_length = 0;
};

// The file of `samples` (rows of width x components bytes, top-down); empty on failure.
std::vector<uint8_t> MakeJpeg(const JpegOptions& options, int width, int height, const std::vector<uint8_t>& samples);

}  // namespace pixolind::test
