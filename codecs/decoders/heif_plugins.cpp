// SPDX-License-Identifier: GPL-3.0-or-later
// libde265 and dav1d as libheif decoder plug-ins. libheif hands over the coded data: for
// HEVC the hvcC parameter sets and the item's NAL units, each after a 4-byte length; for AV1
// the av1C configuration OBUs and the item's OBUs. The first picture that comes out is copied
// into a libheif image of its own chroma layout and bit depth, with the colour description of
// the stream, for libheif to convert as usual.
#include "codecs/decoders/heif_plugins.h"

#include <dav1d/dav1d.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "image/core_share.h"
#include "image/shared_library.h"

namespace pixolind {

namespace {

// The libde265 and dav1d functions these plug-ins call, each named without its prefix.
#define PIXOLIND_LIBDE265_FUNCTIONS(X)  \
  X(decode)                             \
  X(flush_data)                         \
  X(free_decoder)                       \
  X(get_bits_per_pixel)                 \
  X(get_chroma_format)                  \
  X(get_image_colour_primaries)         \
  X(get_image_full_range_flag)          \
  X(get_image_height)                   \
  X(get_image_matrix_coefficients)      \
  X(get_image_plane)                    \
  X(get_image_transfer_characteristics) \
  X(get_image_width)                    \
  X(get_next_picture)                   \
  X(new_decoder)                        \
  X(push_NAL)                           \
  X(release_next_picture)               \
  X(start_worker_threads)

#define PIXOLIND_DAV1D_FUNCTIONS(X) \
  X(close)                          \
  X(data_create)                    \
  X(data_unref)                     \
  X(default_settings)               \
  X(get_picture)                    \
  X(open)                           \
  X(picture_unref)                  \
  X(send_data)

struct De265Functions {
#define PIXOLIND_DE265_FUNCTION(name) decltype(&::de265_##name) name = nullptr;
  PIXOLIND_LIBDE265_FUNCTIONS(PIXOLIND_DE265_FUNCTION)
#undef PIXOLIND_DE265_FUNCTION
};

struct Dav1dFunctions {
#define PIXOLIND_DAV1D_FUNCTION(name) decltype(&::dav1d_##name) name = nullptr;
  PIXOLIND_DAV1D_FUNCTIONS(PIXOLIND_DAV1D_FUNCTION)
#undef PIXOLIND_DAV1D_FUNCTION
};

// Filled once, by LoadHeifLibraries(), before any HEIF load reaches libheif.
HeifFunctions g_heif;
De265Functions g_de265;
Dav1dFunctions g_dav1d;

const De265Functions& De265() { return g_de265; }
const Dav1dFunctions& Dav1d() { return g_dav1d; }

// Every function of each table found (the libraries' SONAMEs come from the build).
bool FindHeifLibraryFunctions() {
  const SharedLibrary heif(PIXOLIND_LIBHEIF_SONAME), de265(PIXOLIND_LIBDE265_SONAME), dav1d(PIXOLIND_DAV1D_SONAME);
#define PIXOLIND_FIND_HEIF(name) &&heif.Find("heif_" #name, &g_heif.name)
#define PIXOLIND_FIND_DE265(name) &&de265.Find("de265_" #name, &g_de265.name)
#define PIXOLIND_FIND_DAV1D(name) &&dav1d.Find("dav1d_" #name, &g_dav1d.name)
  return heif.Loaded() && de265.Loaded() &&
         dav1d.Loaded() PIXOLIND_LIBHEIF_FUNCTIONS(PIXOLIND_FIND_HEIF) PIXOLIND_LIBDE265_FUNCTIONS(PIXOLIND_FIND_DE265)
             PIXOLIND_DAV1D_FUNCTIONS(PIXOLIND_FIND_DAV1D);
#undef PIXOLIND_FIND_HEIF
#undef PIXOLIND_FIND_DE265
#undef PIXOLIND_FIND_DAV1D
}

constexpr int kMaxHevcThreads = 4;
// Above libheif's own plug-ins, so that libheif picks these while they are on.
constexpr int kPriority = 250;

int DefaultHevcThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(kMaxHevcThreads)));
}

std::atomic<int> g_hevc_threads{DefaultHevcThreads()};

// --- The coded picture size allowed --------------------------------------------------------

// A coded picture is its displayed part plus the codec's block padding (and a grid tile may
// reach past the canvas): this much is added to each side of the size judged.
constexpr uint64_t kSideSlack = 512;

// The limit of the load on this thread (0: none), and the limit of the one load whose grid tiles
// libheif may decode on threads of its own (0: no load has them). Every other load has its
// tiles decoded on its own thread, so each coded picture is held to its own load's limit.
thread_local uint64_t t_limit = 0;
std::atomic<uint64_t> g_tile_thread_limit{0};

// The largest coded picture (in pixels) the load that runs this decode allows; 0 for no limit.
uint64_t CodedPixelLimit() { return t_limit != 0 ? t_limit : g_tile_thread_limit.load(std::memory_order_acquire); }

bool CodedSizeAllowed(uint64_t width, uint64_t height) {
  const uint64_t limit = CodedPixelLimit();
  return width > 0 && height > 0 && (limit == 0 || width * height <= limit);
}

heif_error Ok() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }
heif_error Failure(const char* message) {
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
}

// --- The decoded picture as a libheif image --------------------------------------------------

enum class Layout { kMono, k420, k422, k444 };

struct Plane {
  const uint8_t* data = nullptr;
  ptrdiff_t stride = 0;
  int width = 0;
  int height = 0;
  int bits = 0;
};

struct ColourDescription {
  int matrix = 0, primaries = 0, transfer = 0;
  bool full_range = false;
};

// A libheif image of the planes (Y, or Y, Cb and Cr) and the stream's colour description;
// null when it cannot be made.
heif_image* MakeImage(Layout layout, const Plane* planes, const ColourDescription& colour) {
  const bool mono = layout == Layout::kMono;
  const heif_chroma chroma = mono                     ? heif_chroma_monochrome
                             : layout == Layout::k420 ? heif_chroma_420
                             : layout == Layout::k422 ? heif_chroma_422
                                                      : heif_chroma_444;
  heif_image* image = nullptr;
  if (Heif()
          .image_create(planes[0].width, planes[0].height, mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                        chroma, &image)
          .code != heif_error_Ok) {
    return nullptr;
  }
  static constexpr heif_channel kChannels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    const Plane& plane = planes[c];
    int out_stride = 0;
    if (!plane.data || plane.width <= 0 || plane.height <= 0 || plane.bits <= 0 || plane.bits > 16 ||
        Heif().image_add_plane(image, kChannels[c], plane.width, plane.height, plane.bits).code != heif_error_Ok) {
      Heif().image_release(image);
      return nullptr;
    }
    uint8_t* out = Heif().image_get_plane(image, kChannels[c], &out_stride);
    const size_t row_bytes = static_cast<size_t>(plane.width) * (plane.bits > 8 ? 2 : 1);
    for (int y = 0; y < plane.height; ++y) {
      std::memcpy(out + static_cast<ptrdiff_t>(y) * out_stride, plane.data + y * plane.stride, row_bytes);
    }
  }
  heif_color_profile_nclx* nclx = Heif().nclx_color_profile_alloc();
  if (nclx) {
    nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(colour.matrix);
    nclx->color_primaries = static_cast<heif_color_primaries>(colour.primaries);
    nclx->transfer_characteristics = static_cast<heif_transfer_characteristics>(colour.transfer);
    nclx->full_range_flag = colour.full_range ? 1 : 0;
    Heif().image_set_nclx_color_profile(image, nclx);
    Heif().nclx_color_profile_free(nclx);
  }
  return image;
}

// --- HEVC: libde265 ---------------------------------------------------------------------------

const char* HevcName() { return "Pixolind HEVC (libde265 on worker threads)"; }

int HevcSupports(heif_compression_format format) {
  return format == heif_compression_HEVC && g_hevc_threads.load(std::memory_order_relaxed) > 0 ? kPriority : 0;
}

heif_error HevcNew(void** decoder) {
  de265_decoder_context* context = De265().new_decoder();
  if (!context) return Failure("Cannot start the HEVC decoder");
  int threads = g_hevc_threads.load(std::memory_order_relaxed);
  // A folder lane keeps to its share of the cores (libheif's own tile threads have none).
  if (const uint32_t share = ThreadCoreShare()) threads = std::min(threads, static_cast<int>(share));
  if (threads > 1 && De265().start_worker_threads(context, threads) != DE265_OK) {
    De265().free_decoder(context);
    return Failure("Cannot start the HEVC decoder's threads");
  }
  *decoder = context;
  return Ok();
}

void HevcFree(void* decoder) { De265().free_decoder(static_cast<de265_decoder_context*>(decoder)); }

// Reads bits of an RBSP (emulation prevention bytes already removed).
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}
  bool Skip(size_t n) {
    if (n > bits_ - at_) return false;
    at_ += n;
    return true;
  }
  bool Read(int n, uint32_t* value) {
    if (static_cast<size_t>(n) > bits_ - at_) return false;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++at_) v = v << 1 | ((data_[at_ / 8] >> (7 - at_ % 8)) & 1);
    *value = v;
    return true;
  }
  // Exp-Golomb ue(v), up to 31 leading zeros.
  bool ReadUe(uint32_t* value) {
    int zeros = 0;
    uint32_t bit = 0;
    while (Read(1, &bit) && bit == 0) {
      if (++zeros > 31) return false;
    }
    if (bit != 1) return false;
    uint32_t rest = 0;
    if (!Read(zeros, &rest)) return false;
    *value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t at_ = 0;
};

// What an HEVC sequence parameter set says about the picture and its coding blocks, read as
// far as the transform hierarchy depths.
struct SpsFields {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t luma_bits_minus8 = 0;
  uint32_t chroma_bits_minus8 = 0;
  uint32_t min_cb_log2_minus3 = 0;
  uint32_t cb_log2_range = 0;
  uint32_t min_tb_log2_minus2 = 0;
  uint32_t tb_log2_range = 0;
  uint32_t depth_inter = 0;
  uint32_t depth_intra = 0;
};

// Reads an SPS NAL unit (with its 2-byte header); false when it ends before the fields.
bool ReadSps(const uint8_t* nal, size_t size, SpsFields* sps) {
  // The fields lie within the first few hundred bytes; emulation prevention bytes removed.
  uint8_t rbsp[512];
  size_t length = 0;
  for (size_t i = 2, zeros = 0; i < size && length < sizeof rbsp; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp[length++] = nal[i];
  }
  BitReader bits(rbsp, length);
  uint32_t sub_layers = 0, value = 0, flag = 0;
  if (!bits.Skip(4) || !bits.Read(3, &sub_layers) || !bits.Skip(1)) return false;
  // profile_tier_level: the general profile and level, then what each sub-layer has.
  if (!bits.Skip(88 + 8)) return false;
  uint32_t present[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) {
    if (!bits.Read(2, &present[i])) return false;
  }
  if (sub_layers > 0 && !bits.Skip(2 * (8 - sub_layers))) return false;
  for (uint32_t i = 0; i < sub_layers; ++i) {
    if (!bits.Skip(((present[i] & 2) ? 88 : 0) + ((present[i] & 1) ? 8 : 0))) return false;
  }
  if (!bits.ReadUe(&value) || !bits.ReadUe(&value)) return false;  // SPS id, chroma format
  if (value == 3 && !bits.Skip(1)) return false;                   // separate colour planes
  if (!bits.ReadUe(&sps->width) || !bits.ReadUe(&sps->height) || !bits.Read(1, &flag)) return false;
  for (int i = 0; flag && i < 4; ++i) {  // conformance window offsets
    if (!bits.ReadUe(&value)) return false;
  }
  if (!bits.ReadUe(&sps->luma_bits_minus8) || !bits.ReadUe(&sps->chroma_bits_minus8) || !bits.ReadUe(&value) ||
      !bits.Read(1, &flag)) {  // picture order count bits, ordering info
    return false;
  }
  for (uint32_t i = flag ? 0 : sub_layers; i <= sub_layers; ++i) {
    for (int field = 0; field < 3; ++field) {
      if (!bits.ReadUe(&value)) return false;
    }
  }
  return bits.ReadUe(&sps->min_cb_log2_minus3) && bits.ReadUe(&sps->cb_log2_range) &&
         bits.ReadUe(&sps->min_tb_log2_minus2) && bits.ReadUe(&sps->tb_log2_range) && bits.ReadUe(&sps->depth_inter) &&
         bits.ReadUe(&sps->depth_intra);
}

// The coding-block constraints of the HEVC standard. libde265 prints a line on stderr for an
// SPS that breaks them, so such an SPS never reaches it.
bool SpsIsSound(const SpsFields& sps) {
  if (sps.luma_bits_minus8 > 8 || sps.chroma_bits_minus8 > 8) return false;
  if (sps.min_cb_log2_minus3 > 3 || sps.cb_log2_range > 3 || sps.min_tb_log2_minus2 > 3 || sps.tb_log2_range > 3) {
    return false;
  }
  const uint32_t min_cb_log2 = sps.min_cb_log2_minus3 + 3;
  const uint32_t ctb_log2 = min_cb_log2 + sps.cb_log2_range;
  const uint32_t min_tb_log2 = sps.min_tb_log2_minus2 + 2;
  const uint32_t max_tb_log2 = min_tb_log2 + sps.tb_log2_range;
  const uint32_t min_cb = 1u << min_cb_log2;
  return ctb_log2 <= 6 && sps.width % min_cb == 0 && sps.height % min_cb == 0 && min_tb_log2 < min_cb_log2 &&
         max_tb_log2 <= std::min(ctb_log2, 5u) && sps.depth_inter <= ctb_log2 - min_tb_log2 &&
         sps.depth_intra <= ctb_log2 - min_tb_log2;
}

constexpr int kSpsNalType = 33;

heif_error HevcPush(void* decoder, const void* data, size_t size) {
  auto* context = static_cast<de265_decoder_context*>(decoder);
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t at = 0;
  while (size - at >= 4) {
    const size_t length =
        size_t{bytes[at]} << 24 | size_t{bytes[at + 1]} << 16 | size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    at += 4;
    if (length > size - at) return Failure("NAL unit runs past the data");
    if (length >= 2 && ((bytes[at] >> 1) & 0x3F) == kSpsNalType) {
      SpsFields sps;
      if (!ReadSps(bytes + at, length, &sps) || !SpsIsSound(sps)) {
        return Failure("HEVC sequence parameter set is damaged");
      }
      if (!CodedSizeAllowed(sps.width, sps.height)) return Failure("HEVC picture larger than the file declares");
    }
    if (De265().push_NAL(context, bytes + at, static_cast<int>(length), 0, nullptr) != DE265_OK) {
      return Failure("HEVC decoder refused a NAL unit");
    }
    at += length;
  }
  return Ok();
}

heif_error HevcDecode(void* decoder, heif_image** out) {
  auto* context = static_cast<de265_decoder_context*>(decoder);
  *out = nullptr;
  if (De265().flush_data(context) != DE265_OK) return Failure("HEVC decoder cannot take the end of the data");
  int more = 1;
  const de265_image* picture = nullptr;
  while (more && !picture) {
    const de265_error error = De265().decode(context, &more);
    if (error != DE265_OK && error != DE265_ERROR_WAITING_FOR_INPUT_DATA) return Failure("HEVC data is damaged");
    picture = De265().get_next_picture(context);
  }
  if (!picture) return Failure("HEVC data holds no picture");
  const de265_chroma chroma = De265().get_chroma_format(picture);
  const Layout layout = chroma == de265_chroma_mono  ? Layout::kMono
                        : chroma == de265_chroma_420 ? Layout::k420
                        : chroma == de265_chroma_422 ? Layout::k422
                                                     : Layout::k444;
  Plane planes[3];
  for (int c = 0; c < 3; ++c) {
    int stride = 0;
    planes[c].data = De265().get_image_plane(picture, c, &stride);
    planes[c].stride = stride;
    planes[c].width = De265().get_image_width(picture, c);
    planes[c].height = De265().get_image_height(picture, c);
    planes[c].bits = De265().get_bits_per_pixel(picture, c);
  }
  const ColourDescription colour{
      De265().get_image_matrix_coefficients(picture), De265().get_image_colour_primaries(picture),
      De265().get_image_transfer_characteristics(picture), De265().get_image_full_range_flag(picture) != 0};
  *out = MakeImage(layout, planes, colour);
  De265().release_next_picture(context);
  return *out ? Ok() : Failure("Cannot copy the HEVC picture");
}

const heif_decoder_plugin kHevcPlugin = {
    .plugin_api_version = 1,
    .get_plugin_name = HevcName,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = HevcSupports,
    .new_decoder = HevcNew,
    .free_decoder = HevcFree,
    .push_data = HevcPush,
    .decode_image = HevcDecode,
    .set_strict_decoding = nullptr,
    .id_name = nullptr,
};

// --- AV1: dav1d, with its log (which goes to the console by default) switched off ----------

const char* Av1Name() { return "Pixolind AV1 (dav1d, silent)"; }

int Av1Supports(heif_compression_format format) { return format == heif_compression_AV1 ? kPriority : 0; }

// The coded data gathered until the decode.
struct Av1Decoder {
  std::vector<uint8_t> data;
};

heif_error Av1New(void** decoder) {
  *decoder = new (std::nothrow) Av1Decoder;
  return *decoder ? Ok() : Failure("Cannot start the AV1 decoder");
}

void Av1Free(void* decoder) { delete static_cast<Av1Decoder*>(decoder); }

heif_error Av1Push(void* decoder, const void* data, size_t size) {
  auto* av1 = static_cast<Av1Decoder*>(decoder);
  const auto* bytes = static_cast<const uint8_t*>(data);
  try {
    av1->data.insert(av1->data.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return Failure("No memory for the AV1 data");
  }
  return Ok();
}

// The first picture of the data; false when dav1d gives none.
bool DecodeFirstPicture(Dav1dContext* context, const std::vector<uint8_t>& coded, Dav1dPicture* picture) {
  Dav1dData data{};
  uint8_t* buffer = Dav1d().data_create(&data, coded.size());
  if (!buffer) return false;
  std::memcpy(buffer, coded.data(), coded.size());
  bool got = false;
  // With frame threads, the first request after the last data only marks the decoder as
  // draining; the next one waits for the frames in flight.
  bool draining = false;
  for (;;) {
    if (data.sz > 0) {
      const int sent = Dav1d().send_data(context, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
    }
    const int result = Dav1d().get_picture(context, picture);
    if (result == 0) {
      got = true;
      break;
    }
    if (result != DAV1D_ERR(EAGAIN)) break;
    if (data.sz == 0) {
      if (draining) break;  // nothing more to send and nothing more to come out
      draining = true;
    }
  }
  Dav1d().data_unref(&data);
  return got;
}

heif_error Av1Decode(void* decoder, heif_image** out) {
  const auto* av1 = static_cast<Av1Decoder*>(decoder);
  *out = nullptr;
  if (av1->data.empty()) return Failure("AV1 data is empty");
  Dav1dSettings settings;
  Dav1d().default_settings(&settings);
  settings.logger.callback = nullptr;
  if (const uint32_t share = ThreadCoreShare()) settings.n_threads = static_cast<int>(std::min(share, 256u));
  settings.frame_size_limit = static_cast<unsigned>(std::min<uint64_t>(CodedPixelLimit(), UINT32_MAX));
  Dav1dContext* context = nullptr;
  if (Dav1d().open(&context, &settings) != 0) return Failure("Cannot start the AV1 decoder");
  Dav1dPicture picture{};
  if (!DecodeFirstPicture(context, av1->data, &picture)) {
    Dav1d().close(&context);
    return Failure("AV1 data holds no picture");
  }
  const Dav1dPictureParameters& p = picture.p;
  const Layout layout = p.layout == DAV1D_PIXEL_LAYOUT_I400   ? Layout::kMono
                        : p.layout == DAV1D_PIXEL_LAYOUT_I420 ? Layout::k420
                        : p.layout == DAV1D_PIXEL_LAYOUT_I422 ? Layout::k422
                                                              : Layout::k444;
  const int shift_x = layout == Layout::k420 || layout == Layout::k422 ? 1 : 0;
  const int shift_y = layout == Layout::k420 ? 1 : 0;
  Plane planes[3];
  for (int c = 0; c < 3; ++c) {
    const bool chroma = c > 0;
    planes[c].data = static_cast<const uint8_t*>(picture.data[c]);
    planes[c].stride = picture.stride[chroma ? 1 : 0];
    planes[c].width = chroma ? (p.w + shift_x) >> shift_x : p.w;
    planes[c].height = chroma ? (p.h + shift_y) >> shift_y : p.h;
    planes[c].bits = p.bpc;
  }
  ColourDescription colour;
  if (picture.seq_hdr) {
    colour = {picture.seq_hdr->mtrx, picture.seq_hdr->pri, picture.seq_hdr->trc, picture.seq_hdr->color_range != 0};
  }
  *out = MakeImage(layout, planes, colour);
  Dav1d().picture_unref(&picture);
  Dav1d().close(&context);
  return *out ? Ok() : Failure("Cannot copy the AV1 picture");
}

const heif_decoder_plugin kAv1Plugin = {
    .plugin_api_version = 1,
    .get_plugin_name = Av1Name,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = Av1Supports,
    .new_decoder = Av1New,
    .free_decoder = Av1Free,
    .push_data = Av1Push,
    .decode_image = Av1Decode,
    .set_strict_decoding = nullptr,
    .id_name = nullptr,
};

}  // namespace

bool LoadHeifLibraries() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] {
    if (!FindHeifLibraryFunctions()) return;
    Heif().register_decoder_plugin(&kHevcPlugin);
    Heif().register_decoder_plugin(&kAv1Plugin);
    loaded = true;
  });
  return loaded;
}

const HeifFunctions& Heif() { return g_heif; }

CodedPictureLimit::CodedPictureLimit(uint32_t width, uint32_t height)
    : pixels_((uint64_t{width} + kSideSlack) * (uint64_t{height} + kSideSlack)), outer_(t_limit) {
  t_limit = pixels_;
  uint64_t free = 0;
  tile_threads_ = g_tile_thread_limit.compare_exchange_strong(free, pixels_, std::memory_order_acq_rel);
}

CodedPictureLimit::~CodedPictureLimit() {
  if (tile_threads_) g_tile_thread_limit.store(0, std::memory_order_release);
  t_limit = outer_;
}

int SetHevcDecodeThreads(int threads) {
  return g_hevc_threads.exchange(std::clamp(threads, 0, kMaxHevcThreads), std::memory_order_relaxed);
}

}  // namespace pixolind
