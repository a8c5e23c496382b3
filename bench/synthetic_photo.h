// SPDX-License-Identifier: GPL-3.0-or-later
// A seeded photograph-like RGBA picture for the benchmarks: smooth gradients and soft shapes,
// a few hard edges, fine texture and sensor-like noise, all opaque.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace pixolind::bench {

inline std::vector<uint8_t> MakeSyntheticPhoto(int width, int height, uint32_t seed = 7) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  uint32_t state = seed * 2654435761u + 1;
  auto noise = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state % 9) - 4;
  };
  auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  for (int y = 0; y < height; ++y) {
    const double v = static_cast<double>(y) / height;
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      const double hills = 0.55 + 0.08 * std::sin(9.0 * u + 1.3) + 0.04 * std::sin(23.0 * u);
      double r, g, b;
      if (v < hills) {  // sky with soft clouds
        const double cloud = 0.5 + 0.5 * std::sin(7.0 * u + 3.0 * v) * std::sin(5.0 * v - 4.0 * u);
        r = 90 + 120 * v + 60 * cloud;
        g = 140 + 80 * v + 55 * cloud;
        b = 230 - 30 * v + 20 * cloud;
      } else {  // textured ground
        const double texture = std::sin(140.0 * u + 11.0 * std::sin(60.0 * v)) * std::sin(90.0 * v);
        r = 80 + 60 * u + 25 * texture;
        g = 110 + 40 * (1 - v) + 30 * texture;
        b = 50 + 30 * u + 15 * texture;
      }
      if (u > 0.62 && u < 0.7 && v > 0.35 && v < 0.75) {  // a building with windows
        const bool window = std::fmod(u * 400.0, 4.0) < 2.0 && std::fmod(v * 300.0, 5.0) < 2.5;
        r = window ? 240 : 150;
        g = window ? 220 : 120;
        b = window ? 150 : 110;
      }
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = clamp(r + noise());
      p[1] = clamp(g + noise());
      p[2] = clamp(b + noise());
      p[3] = 255;
    }
  }
  return rgba;
}

}  // namespace pixolind::bench
