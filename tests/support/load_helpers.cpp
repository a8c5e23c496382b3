// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/load_helpers.h"

#include <gtest/gtest.h>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "support/test_support.h"

namespace pixolind::test {

// Copies the fields, pixels and frames out before releasing the handle, so the result does not
// depend on the image's lifetime. A failed load returns the default record with ok false.
LoadedImage LoadImagePath(const std::string& path) {
  InitCodecsOnce();
  LoadedImage loaded;
  const intptr_t handle = LoadImageFile(kNewDynamicImage, path.c_str(), 0);
  Image* image = ImageExists(handle);
  if (!handle || !image) return loaded;
  loaded.ok = true;
  loaded.width = image->width;
  loaded.height = image->height;
  loaded.format = image->format_id;
  loaded.file_depth = image->file_depth;
  loaded.frame_count = image->frame_count;
  const uint8_t* pixels = ImagePixels(image);
  // Without pixels the load still counts as ok and rgba stays empty, so tests must check its size
  // before calling Pixel or At.
  if (pixels) loaded.rgba.assign(pixels, pixels + static_cast<size_t>(loaded.width) * loaded.height * 4);
  if (image->frames) {
    for (const ImageFrame& frame : *image->frames) {
      LoadedImage::Frame& copy = loaded.frames.emplace_back();
      copy.delay = frame.delay;
      if (frame.bitmap && frame.bitmap->pixels) {
        copy.rgba.assign(frame.bitmap->pixels, frame.bitmap->pixels + frame.bitmap->bytes);
      }
    }
  }
  ReleaseImage(handle);
  return loaded;
}

// The temporary folder lives until the return, after LoadImagePath has finished with the file.
LoadedImage LoadImageBytes(const std::vector<uint8_t>& bytes, const std::string& name) {
  TempDir dir;
  const std::string path = dir.File(name);
  WriteFileBytes(path, bytes);
  return LoadImagePath(path);
}

std::filesystem::path FixtureFolder() { return PIXOLIND_FIXTURE_FOLDER; }

// The EXPECT checks let the loop go on after a bad seed, and the trace names the file that failed.
// The count makes an empty folder fail instead of passing with nothing tested.
void ExpectSeedsLoadAs(const std::string& folder, uint32_t format) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FixtureFolder() / "seeds" / folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    const LoadedImage loaded = LoadImagePath(entry.path().string());
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.format, format);
    ++count;
  }
  EXPECT_GT(count, 0) << folder;
}

}  // namespace pixolind::test
