// SPDX-License-Identifier: GPL-3.0-or-later
// HEIF decoder through libheif: HEIC (HEVC) and AVIF (AV1) files. The primary image is
// decoded as libheif does by default: grid tiles put together, the file's crop, rotation and
// mirroring (clap, irot, imir) applied, 10- and 12-bit samples brought to 8 bits, alpha from
// the alpha plane. The file's Exif block is never read: irot and imir are the orientation of
// a HEIF picture, so nothing turns it a second time. libheif decodes into its own image, so
// the decoding happens inside the check (a file libheif cannot decode is refused there) and
// the decode entry copies the rows (RGB ones widened to opaque RGBA on the way).
#include <libheif/heif.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "codecs/decoders/heif_boxes.h"
#include "codecs/decoders/heif_plugins.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/image_store.h"
#include "image/memory_budget.h"

namespace pixolind {

namespace {

enum Slot { kImageSlot = 0, kPremultipliedSlot = 1, kProfileSlot = 2 };

// Larger embedded profiles are ignored (real ones are a few kilobytes).
constexpr size_t kMaxProfileBytes = 4 << 20;

constexpr size_t kHeadBytes = 12;  // size and type of the first box, and the major brand
constexpr size_t kMaxFileTypeBox = 256;
// HEVC and AV1 pictures carry far fewer than 4096 pixels for each byte of the file; only a
// blank picture goes further.
constexpr uint64_t kPixelsPerDataByte = 4096;
// libheif's decoder keeps the coded planes (up to 16 bits a sample, 4:4:4, and its reference
// and grid buffers) and the converted interleaved picture: 16 bytes a pixel is above both.
constexpr uint64_t kLibraryBytesPerPixel = 16;

// Brands of the HEIF family (HEVC, AV1 and the common image profiles). A file says what it is
// in its major brand or among its compatible brands; libheif's own check reads only the first.
bool IsHeifBrand(const uint8_t* brand) {
  static const char kBrands[][5] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                    "mif1", "mif2", "msf1", "miaf", "avif", "avis"};
  for (const char* known : kBrands) {
    if (std::memcmp(brand, known, 4) == 0) return true;
  }
  return false;
}

// The file type box: its major brand (at 8) and compatible brands (from 16, four bytes each).
bool HasHeifBrand(FILE* file) {
  uint8_t box[kMaxFileTypeBox];
  if (std::fread(box, 1, kHeadBytes, file) != kHeadBytes || std::memcmp(box + 4, "ftyp", 4) != 0) return false;
  const size_t size = size_t{box[0]} << 24 | size_t{box[1]} << 16 | size_t{box[2]} << 8 | box[3];
  if (size < 16 || size > kMaxFileTypeBox ||
      std::fread(box + kHeadBytes, 1, size - kHeadBytes, file) != size - kHeadBytes) {
    return false;
  }
  if (IsHeifBrand(box + 8)) return true;
  for (size_t at = 16; at + 4 <= size; at += 4) {
    if (IsHeifBrand(box + at)) return true;
  }
  return false;
}

// Reads the whole file into a malloc'd block; null when it cannot.
uint8_t* ReadWholeFile(FILE* file, size_t* length) {
  if (std::fseek(file, 0, SEEK_END) != 0) return nullptr;
  const long end = std::ftell(file);
  if (end < static_cast<long>(kHeadBytes) || std::fseek(file, 0, SEEK_SET) != 0) return nullptr;
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(end)));
  if (!data) return nullptr;
  *length = std::fread(data, 1, static_cast<size_t>(end), file);
  return data;
}

// An embedded ICC profile ('prof' or 'rICC') copied into a slot, for the core to convert the
// picture to sRGB; a colour description by numbers (nclx) is left as it is.
void CopyIccProfile(const heif_image_handle* handle, ImageLoadContext* context) {
  const heif_color_profile_type type = Heif().image_handle_get_color_profile_type(handle);
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return;
  const size_t size = Heif().image_handle_get_raw_color_profile_size(handle);
  if (size == 0 || size > kMaxProfileBytes) return;
  auto* profile = static_cast<uint8_t*>(std::malloc(size));
  if (!profile) return;
  if (Heif().image_handle_get_raw_color_profile(handle, profile).code != heif_error_Ok) {
    std::free(profile);
    return;
  }
  context->slots[kProfileSlot] = profile;
  context->colour.icc_profile = profile;
  context->colour.icc_length = static_cast<uint32_t>(size);
}

// The coded picture against the file's length and, with what libheif keeps, the memory budget.
bool HeifLoadAllowed(ImageLoadContext* context, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return false;
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  return InProportion(pixels, context->file_length, kPixelsPerDataByte, kAlwaysPlausiblePixels) &&
         LoadFitsBudget(context, AddBytes(context->file_length, MultiplyBytes(pixels, kLibraryBytesPerPixel)), width,
                        height);
}

// A grid or overlay is decoded onto a canvas whose size only its descriptor gives (its ispe
// may say less): the largest canvas of the file is judged like the primary image. False when
// it is refused.
bool DerivedCanvasAllowed(const uint8_t* data, size_t length, ImageLoadContext* context, HeifCanvas* canvas) {
  if (!LargestDerivedCanvas(data, length, canvas)) return false;
  if (canvas->width == 0 && canvas->height == 0) return true;
  return ImageSizeAllowed(canvas->width, canvas->height) && HeifLoadAllowed(context, canvas->width, canvas->height);
}

// The primary image decoded to 8-bit interleaved RGB, or RGBA when it has alpha; null on
// failure. Both sizes libheif allocates for (the coded image and the picture after rotation)
// are judged before it decodes, and the codecs are held to them (and to the canvas judged).
heif_image* DecodePrimaryImage(heif_context* heif, const HeifCanvas& canvas, bool* alpha, bool* premultiplied,
                               ImageLoadContext* context) {
  heif_image_handle* handle = nullptr;
  if (Heif().context_get_primary_image_handle(heif, &handle).code != heif_error_Ok || !handle) return nullptr;
  CopyIccProfile(handle, context);
  heif_image* image = nullptr;
  if (ImageSizeAllowed(Heif().image_handle_get_width(handle), Heif().image_handle_get_height(handle)) &&
      ImageSizeAllowed(Heif().image_handle_get_ispe_width(handle), Heif().image_handle_get_ispe_height(handle)) &&
      HeifLoadAllowed(context, Heif().image_handle_get_ispe_width(handle),
                      Heif().image_handle_get_ispe_height(handle))) {
    *alpha = Heif().image_handle_has_alpha_channel(handle) != 0;
    *premultiplied = *alpha && Heif().image_handle_is_premultiplied_alpha(handle);
    const CodedPictureLimit limit(
        std::max(static_cast<uint32_t>(Heif().image_handle_get_ispe_width(handle)), canvas.width),
        std::max(static_cast<uint32_t>(Heif().image_handle_get_ispe_height(handle)), canvas.height));
    // libheif's tile threads would not know this load's limit while another load holds them.
    if (!limit.TileThreads()) Heif().context_set_max_decoding_threads(heif, 0);
    heif_decoding_options* options = Heif().decoding_options_alloc();
    if (options) {
      options->convert_hdr_to_8bit = 1;
      const heif_chroma chroma = *alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
      if (Heif().decode_image(handle, &image, heif_colorspace_RGB, chroma, options).code != heif_error_Ok) {
        if (image) Heif().image_release(image);
        image = nullptr;
      }
      Heif().decoding_options_free(options);
    }
  }
  Heif().image_handle_release(handle);
  return image;
}

// Bytes of a pixel of the decoded plane: 3 (RGB) or 4 (RGBA).
int PixelBytes(const heif_image* image) {
  return Heif().image_get_chroma_format(image) == heif_chroma_interleaved_RGB ? 3 : 4;
}

// The decoded plane, when it is what the copy expects: 8-bit rows of an allowed size.
const uint8_t* DecodedPlane(const heif_image* image, int* width, int* height, int* stride) {
  *width = Heif().image_get_width(image, heif_channel_interleaved);
  *height = Heif().image_get_height(image, heif_channel_interleaved);
  if (!ImageSizeAllowed(*width, *height) ||
      Heif().image_get_bits_per_pixel_range(image, heif_channel_interleaved) != 8) {
    return nullptr;
  }
  const uint8_t* plane = Heif().image_get_plane_readonly(image, heif_channel_interleaved, stride);
  return plane && *stride >= *width * PixelBytes(image) ? plane : nullptr;
}

void CleanupHeif(ImageLoadContext* context);

int32_t CheckHeif(ImageLoadContext* context) {
  // libheif is opened for the first file that says it is HEIF, so other loads never map it.
  if (!HasHeifBrand(context->file) || !LoadHeifLibraries()) return 0;

  if (!LoadFitsBudget(context, context->file_length, 0, 0)) return 0;
  size_t length = 0;
  uint8_t* data = ReadWholeFile(context->file, &length);
  if (!data) return 0;
  HeifCanvas canvas;
  if (!DerivedCanvasAllowed(data, length, context, &canvas)) {
    std::free(data);
    return 0;
  }
  heif_image* image = nullptr;
  bool alpha = false, premultiplied = false;
  heif_context* heif = Heif().context_alloc();
  if (heif) {
    Heif().context_set_maximum_image_size_limit(heif, kMaxImageSide);
    if (Heif().context_read_from_memory_without_copy(heif, data, length, nullptr).code == heif_error_Ok) {
      image = DecodePrimaryImage(heif, canvas, &alpha, &premultiplied, context);
    }
    Heif().context_free(heif);
  }
  std::free(data);  // the decoded image holds its own pixels
  int width = 0, height = 0, stride = 0;
  if (!image || !DecodedPlane(image, &width, &height, &stride)) {
    if (image) Heif().image_release(image);
    CleanupHeif(context);
    return 0;
  }
  context->slots[kImageSlot] = image;
  context->slots[kPremultipliedSlot] = premultiplied ? image : nullptr;
  context->width = width;
  context->height = height;
  context->row_depth = 32;
  context->file_depth = alpha ? 32 : 24;
  return 1;
}

// Opaque RGBA from RGB: a word a pixel, its fourth byte (the next pixel's red) replaced by the
// alpha; the last pixel has no next one.
void WidenRow(const uint8_t* in, uint8_t* out, int32_t width) {
  constexpr uint32_t kOpaque = std::endian::native == std::endian::little ? 0xFF000000u : 0xFFu;
  int32_t x = 0;
  for (; x + 1 < width; ++x, in += 3, out += 4) {
    uint32_t word;
    std::memcpy(&word, in, 4);
    word |= kOpaque;
    std::memcpy(out, &word, 4);
  }
  out[0] = in[0];
  out[1] = in[1];
  out[2] = in[2];
  out[3] = 255;
}

// Straight alpha from premultiplied samples, rounded; a clear pixel keeps its zeros.
void UnpremultiplyRow(uint8_t* row, int32_t width) {
  for (int32_t x = 0; x < width; ++x, row += 4) {
    const unsigned a = row[3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      const unsigned v = (row[c] * 255u + a / 2) / a;
      row[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
}

int32_t DecodeHeif(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags) {
  auto* image = static_cast<heif_image*>(context->slots[kImageSlot]);
  if (!image || !buffer) return 0;
  int width = 0, height = 0, stride = 0;
  const uint8_t* plane = DecodedPlane(image, &width, &height, &stride);
  if (!plane || width != context->width || height != context->height) return 0;
  const bool rgb = PixelBytes(image) == 3;
  const bool premultiplied = context->slots[kPremultipliedSlot] != nullptr;
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  for (int32_t y = 0; y < height; ++y) {
    const int32_t target = (flags & kDecodeBottomUp) ? height - 1 - y : y;
    uint8_t* row = buffer + static_cast<ptrdiff_t>(target) * pitch;
    const uint8_t* in = plane + static_cast<ptrdiff_t>(y) * stride;
    if (rgb) {
      WidenRow(in, row, width);
    } else {
      std::memcpy(row, in, row_bytes);
      if (premultiplied) UnpremultiplyRow(row, width);
    }
  }
  return 1;
}

void CleanupHeif(ImageLoadContext* context) {
  auto* image = static_cast<heif_image*>(context->slots[kImageSlot]);
  if (image) Heif().image_release(image);
  std::free(context->slots[kProfileSlot]);
  context->slots[kImageSlot] = nullptr;
  context->slots[kPremultipliedSlot] = nullptr;
  context->slots[kProfileSlot] = nullptr;
  context->colour.icc_profile = nullptr;
  context->colour.icc_length = 0;
}

const ImageDecoder kHeifDecoder{CheckHeif, DecodeHeif, CleanupHeif, kFormatHeif};
bool g_registered = false;

}  // namespace

int RegisterHeifDecoder() {
  if (!g_registered) {
    g_registered = true;
    RegisterImageDecoder(&kHeifDecoder);
  }
  return 1;
}

}  // namespace pixolind
