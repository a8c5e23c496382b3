// SPDX-License-Identifier: GPL-3.0-or-later
// The decoders that libheif uses for the coded pictures of HEIF files: libde265 on worker
// threads for HEVC (libheif's own plug-in runs it on one) and dav1d without its console log
// for AV1. The planes are copied out as libheif's own plug-ins do, so the pictures are the
// same, byte for byte.
#pragma once

#include <cstdint>

namespace pixolind {

// Registers both decoders with libheif (once; later calls do nothing).
void RegisterHeifDecoderPlugins();

// While alive, lets coded pictures of about `width` x `height` (the size judged before the
// decode) through the plug-ins for the load on this thread: a stream whose own header declares
// a larger picture than the file's size boxes is refused before its codec allocates for it.
// Loads on other threads are held to their own limits. Only one load at a time may let libheif
// decode its grid tiles on threads of its own (their decodes are held to its limit);
// TileThreads() says whether it is this one, and the others decode their tiles on their own
// thread. With none alive, the plug-ins take any size.
class CodedPictureLimit {
 public:
  CodedPictureLimit(uint32_t width, uint32_t height);
  ~CodedPictureLimit();
  CodedPictureLimit(const CodedPictureLimit&) = delete;
  CodedPictureLimit& operator=(const CodedPictureLimit&) = delete;

  bool TileThreads() const { return tile_threads_; }

 private:
  uint64_t pixels_;
  uint64_t outer_;  // the limit this one replaced on its thread
  bool tile_threads_ = false;
};

// Worker threads of each HEVC decode; 0 leaves HEVC pictures to libheif's own decoder. The
// default is the number of cores, at most 4; a folder lane uses at most its share of the cores.
// Returns the previous setting.
int SetHevcDecodeThreads(int threads);

}  // namespace pixolind
