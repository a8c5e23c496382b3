// SPDX-License-Identifier: GPL-3.0-or-later
// Loading a file through LoadImageFile and copying out what the decoder tests compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pixolind::test {

// What a load gave: the record's fields and the RGBA pixels, rows top-down.
struct LoadedImage {
  bool ok = false;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t format = 0;
  int32_t file_depth = 0;
  int32_t frame_count = 0;
  std::vector<uint8_t> rgba;
  // The record's frame list (animations; empty when it has none): every frame's RGBA pixels
  // (empty without a bitmap) and delay in milliseconds.
  struct Frame {
    std::vector<uint8_t> rgba;
    int32_t delay = 0;
  };
  std::vector<Frame> frames;

  const uint8_t* Pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  std::array<int, 4> At(int x, int y) const {
    const uint8_t* p = Pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
  }
};

// Loads the file at `path` into a new dynamic image, copies it out and releases it.
LoadedImage LoadImagePath(const std::string& path);
// Writes `bytes` as `name` in a temporary folder and loads that file.
LoadedImage LoadImageBytes(const std::vector<uint8_t>& bytes, const std::string& name);

// tests/fixtures in the source tree.
std::filesystem::path FixtureFolder();
// Every file in tests/fixtures/seeds/<folder> (the fuzz targets' seeds) loads as `format`,
// and there is at least one.
void ExpectSeedsLoadAs(const std::string& folder, uint32_t format);

}  // namespace pixolind::test
