// The HEVC decoder that libheif uses for HEIC pictures: libde265 on worker threads (libheif's
// own plug-in runs it on one). The coded planes are copied out as libheif's plug-in does, so
// the pictures are the same, byte for byte.
#pragma once

namespace pixolind {

// Registers the decoder with libheif (once; later calls do nothing).
void RegisterHevcDecoderPlugin();

// Worker threads of each HEVC decode; 0 leaves HEVC pictures to libheif's own decoder. The
// default is the number of cores, at most 4. Returns the previous setting.
int SetHevcDecodeThreads(int threads);

}  // namespace pixolind
