// SPDX-License-Identifier: GPL-3.0-or-later
// Outputs read back by the formats' own libraries (libjpeg, libwebp, libavif), independent of the
// program's decoders: what any viewer would see.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixolind::test {

struct DecodedRgb {
  bool ok = false;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top-down

  const uint8_t* Pixel(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

DecodedRgb DecodeJpegWithLibjpeg(const std::string& path);
DecodedRgb DecodeWebpWithLibwebp(const std::string& path);
// Also fills `avif_yuv444` (true when chroma is not subsampled) when given.
DecodedRgb DecodeAvifWithLibavif(const std::string& path, bool* avif_yuv444 = nullptr);

}  // namespace pixolind::test
