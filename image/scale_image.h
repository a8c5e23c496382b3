// SPDX-License-Identifier: GPL-3.0-or-later
// In-place resize of an image: smooth (separable Mitchell-Netravali, B = C = 1/3) or raw
// (nearest pixel in 16.16 fixed point).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "image/codec_registry.h"
#include "image/image_store.h"

namespace pixolind {

inline constexpr int32_t kKeepSide = -65535;
inline constexpr int32_t kScaleRaw = 1;

// 1 on success (also when the size does not change), 0 on failure with the image unchanged.
int32_t ScaleImage(ImageId id, int32_t new_width, int32_t new_height, int32_t mode = 0);

// The smooth resize of a picture made while it is decoded (given to LoadImageFile): a thread
// flattens each final row over white (FlattenPixelsOverWhite) and makes every output line
// whose source rows are final; Finish makes the rest on every core. The bytes are those of
// FlattenImageOverWhite and ScaleImage after the load.
class ResizeWhileDecoding : public RowFollower {
 public:
  // The new size of a picture of the size given (the same size: nothing to follow).
  using SizeRule = std::function<void(int32_t width, int32_t height, int32_t* new_width, int32_t* new_height)>;

  explicit ResizeWhileDecoding(SizeRule rule);
  ~ResizeWhileDecoding() override;
  ResizeWhileDecoding(const ResizeWhileDecoding&) = delete;
  ResizeWhileDecoding& operator=(const ResizeWhileDecoding&) = delete;

  bool Begin(uint8_t* pixels, int32_t width, int32_t height) override;
  // The resized picture, made during the load or after it.
  uint64_t BytesBeside(int32_t width, int32_t height) const override;
  // After the load: true when the image (the one loaded) now holds the flattened, resized
  // picture. False when the follower never began or could not end; the picture is then as
  // loaded, except that rows may already be flattened.
  bool Finish(ImageId id);

 private:
  struct Work;
  void Follow(Work* work);
  void Stop();

  SizeRule rule_;
  std::unique_ptr<Work> work_;
};

}  // namespace pixolind
