// The decoders that libheif uses for the coded pictures of HEIF files: libde265 on worker
// threads for HEVC (libheif's own plug-in runs it on one) and dav1d without its console log
// for AV1. The planes are copied out as libheif's own plug-ins do, so the pictures are the
// same, byte for byte.
#pragma once

namespace pixolind {

// Registers both decoders with libheif (once; later calls do nothing).
void RegisterHeifDecoderPlugins();

// Worker threads of each HEVC decode; 0 leaves HEVC pictures to libheif's own decoder. The
// default is the number of cores, at most 4. Returns the previous setting.
int SetHevcDecodeThreads(int threads);

}  // namespace pixolind
