// Small pictures written by the libraries' own writers, for tests that need real files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixolind::test {

// RGBA pixels, rows top-down, pitch 4 x width.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  uint8_t* Pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* Pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// A smooth photograph-like picture (gradients and a little deterministic noise), opaque.
Picture MakeTestPicture(int width, int height, uint32_t seed = 1);
Picture MakeSolidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

// The picture composited over white (CompositeOverWhite): the 24-bit rows an encoder
// receives, pitch 3 x width.
std::vector<uint8_t> CompositedRgb(const Picture& picture);

// 8-bit RGBA (colour type 6) or, with `alpha` false, RGB (colour type 2) PNG.
bool WritePngFile(const std::string& path, const Picture& picture, bool alpha = true);
// Baseline JFIF from the picture's RGB bytes.
bool WriteJpegFile(const std::string& path, const Picture& picture, int quality = 90);

}  // namespace pixolind::test
