// SPDX-License-Identifier: GPL-3.0-or-later
// The decoders that libheif uses for the coded pictures of HEIF files: libde265 on worker
// threads for HEVC (libheif's own plug-in runs it on one) and dav1d without its console log
// for AV1. The planes are copied out as libheif's own plug-ins do, so the pictures are the
// same, byte for byte. libheif and both decoders are opened on the first HEIF load.
#pragma once

#include <libheif/heif.h>

#include <cstdint>

namespace pixolind {

// The libheif functions that the HEIF decoder and these plug-ins call, one line each: libheif is
// opened on the first HEIF load, not linked.
#define PIXOLIND_LIBHEIF_FUNCTIONS(X)        \
  X(context_alloc)                           \
  X(context_free)                            \
  X(context_get_primary_image_handle)        \
  X(context_read_from_memory_without_copy)   \
  X(context_set_max_decoding_threads)        \
  X(context_set_maximum_image_size_limit)    \
  X(decode_image)                            \
  X(decoding_options_alloc)                  \
  X(decoding_options_free)                   \
  X(image_add_plane)                         \
  X(image_create)                            \
  X(image_get_bits_per_pixel_range)          \
  X(image_get_chroma_format)                 \
  X(image_get_height)                        \
  X(image_get_plane)                         \
  X(image_get_plane_readonly)                \
  X(image_get_width)                         \
  X(image_handle_get_color_profile_type)     \
  X(image_handle_get_height)                 \
  X(image_handle_get_ispe_height)            \
  X(image_handle_get_ispe_width)             \
  X(image_handle_get_raw_color_profile)      \
  X(image_handle_get_raw_color_profile_size) \
  X(image_handle_get_width)                  \
  X(image_handle_has_alpha_channel)          \
  X(image_handle_is_premultiplied_alpha)     \
  X(image_handle_release)                    \
  X(image_release)                           \
  X(image_set_nclx_color_profile)            \
  X(nclx_color_profile_alloc)                \
  X(nclx_color_profile_free)                 \
  X(register_decoder_plugin)

// libheif's functions, each named without its "heif_" prefix.
struct HeifFunctions {
#define PIXOLIND_HEIF_FUNCTION(name) decltype(&::heif_##name) name = nullptr;
  PIXOLIND_LIBHEIF_FUNCTIONS(PIXOLIND_HEIF_FUNCTION)
#undef PIXOLIND_HEIF_FUNCTION
};

// Opens libheif and the decoders it is given here (libde265, dav1d) and registers both plug-ins
// with libheif, on the first call from any thread. False, on every call, when one of the
// libraries or one of their functions is missing.
bool LoadHeifLibraries();

// libheif's functions; only once LoadHeifLibraries() has returned true.
const HeifFunctions& Heif();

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
