// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF decoder through libtiff: the first page. Strips and tiles of the ordinary layouts
// (8- or 16-bit unsigned RGB, grey and 8-bit palette, interleaved samples, with or without an
// alpha sample, any compression libtiff reads) are decoded by libtiff straight into the core's
// rows, through one row or one tile where samples need converting; every other layout libtiff
// can read (YCbCr, CMYK, CIELab, 1-, 2- and 4-bit, separate planes, ...) goes through libtiff's
// RGBA interface (which takes an unspecified first extra sample for premultiplied alpha, where
// the ordinary layouts skip it). The Orientation tag is applied as the JPEG decoder applies
// EXIF's. A file of an ordinary layout can also hand its stored rows over a band at a time, for a
// shrink that never holds the whole picture: strips row by row, tiles a row of tiles at a time.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "codecs/codecs.h"
#include "image/codec_registry.h"
#include "image/format_ids.h"
#include "image/memory_budget.h"
#include "image/orientation.h"
#include "image/pixel_memory.h"

namespace pixolind {

namespace {

enum Slot { kStateSlot = 0 };

enum class Colour { kRgb, kGrey, kPalette };

// How one stored pixel becomes RGBA (ordinary layouts).
struct SampleLayout {
  Colour colour;
  int bits;                 // 8 or 16
  int samples;              // per pixel, alpha and any further extra samples included
  int alpha;                // index of the alpha sample, or -1
  bool associated;          // alpha premultiplied into the colour samples
  bool white_is_zero;       // MinIsWhite grey
  uint8_t palette[256][3];  // 8-bit palette colours
};

struct TiffState {
  TIFF* tiff;
  bool ordinary;          // false: the RGBA interface
  int orientation;        // 1..8 as EXIF
  uint32_t stored_width;  // sides of the stored picture (before turning)
  uint32_t stored_height;
  uint32_t rows_per_strip;  // stripped files
  uint32_t tile_width;      // tiled files (0: stripped)
  uint32_t tile_length;
  size_t chunk_bytes;  // one decoded row (stripped) or tile
  SampleLayout layout;
  void (*convert)(const SampleLayout&, const uint8_t*, uint8_t*, uint32_t);  // stored pixels to RGBA
  // A row stream's progress: the next stored row, rows up to `skip_until` lost with a failed
  // strip, the one-row (or one-tile) buffer and, for tiles, one row of tiles as RGBA rows
  // starting at stored row `band_top` (malloc).
  uint32_t next_row;
  uint32_t skip_until;
  bool rows_failed;
  uint8_t* stream_row;
  uint8_t* stream_band;
  uint32_t band_top;
};

// libtiff's messages go nowhere: the handlers of the open file say "handled", and the
// process-wide ones (for messages without a file) are set to nothing at registration.
int SilentTiffHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void FreeTiffState(TiffState* state) {
  if (!state) return;
  if (state->tiff) TIFFClose(state->tiff);
  std::free(state->stream_row);
  std::free(state->stream_band);
  std::free(state);
}

// --- Orientation ------------------------------------------------------------------------

// --- Layout -----------------------------------------------------------------------------

// Straight alpha from premultiplied samples, rounded; a clear pixel keeps its zeros.
void Unpremultiply(uint8_t* pixel) {
  const unsigned a = pixel[3];
  if (a == 0 || a == 255) return;
  for (int c = 0; c < 3; ++c) {
    const unsigned v = (pixel[c] * 255u + a / 2) / a;
    pixel[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

// The alpha sample: the first extra sample, when it is marked as alpha. One left unspecified
// is some other channel (a saved selection, say) and is skipped, as most readers do.
bool FirstExtraIsAlpha(TIFF* tiff, bool* associated) {
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  if (!TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) || extra_count < 1 || !extra) {
    return false;
  }
  *associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  return extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
}

void FindAlpha(TIFF* tiff, int colour_samples, int samples, SampleLayout* layout) {
  layout->alpha = samples > colour_samples && FirstExtraIsAlpha(tiff, &layout->associated) ? colour_samples : -1;
}

// True when the directory is one of the layouts decoded here; fills the layout.
bool OrdinaryLayout(TIFF* tiff, SampleLayout* layout) {
  uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, format = 0, compression = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if ((bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT || samples < 1) return false;
  if (planar != PLANARCONFIG_CONTIG && samples > 1) return false;
  if (compression == COMPRESSION_OJPEG) return false;  // its own colour rules: the RGBA interface
  layout->bits = bits;
  layout->samples = samples;
  layout->associated = false;
  layout->white_is_zero = photometric == PHOTOMETRIC_MINISWHITE;
  switch (photometric) {
    case PHOTOMETRIC_RGB:
      if (samples < 3) return false;
      layout->colour = Colour::kRgb;
      FindAlpha(tiff, 3, samples, layout);
      return true;
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      layout->colour = Colour::kGrey;
      FindAlpha(tiff, 1, samples, layout);
      return true;
    case PHOTOMETRIC_PALETTE: {
      uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
      if (bits != 8 || samples != 1 || !TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green ||
          !blue) {
        return false;
      }
      layout->colour = Colour::kPalette;
      layout->alpha = -1;
      // Colour maps are 16-bit; some writers put 8-bit values in them.
      bool eight_bit = true;
      for (int i = 0; i < 256; ++i) eight_bit = eight_bit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
      const int shift = eight_bit ? 0 : 8;
      for (int i = 0; i < 256; ++i) {
        layout->palette[i][0] = static_cast<uint8_t>(red[i] >> shift);
        layout->palette[i][1] = static_cast<uint8_t>(green[i] >> shift);
        layout->palette[i][2] = static_cast<uint8_t>(blue[i] >> shift);
      }
      return true;
    }
    default: return false;
  }
}

enum class Alpha { kNone, kStraight, kPremultiplied };

uint8_t Narrow(uint8_t value) { return value; }
// Rounded, as libtiff's RGBA interface does it (the same as value * 255 / 65535 rounded).
uint8_t Narrow(uint16_t value) { return static_cast<uint8_t>((value + 128u) / 257u); }

// A run of stored pixels as RGBA. One instance per layout, so the loop holds no decisions;
// kSamples is the samples a pixel when known here (0: the layout's count, extra samples kept).
template <typename Sample, Colour kColour, Alpha kAlpha, int kSamples>
void ConvertPixels(const SampleLayout& layout, const uint8_t* bytes, uint8_t* out, uint32_t count) {
  constexpr int kAlphaIndex = kColour == Colour::kRgb ? 3 : 1;
  const auto* in = reinterpret_cast<const Sample*>(bytes);
  const int samples = kSamples ? kSamples : layout.samples;
  const auto invert = static_cast<Sample>(layout.white_is_zero ? ~Sample{0} : 0);
  uint32_t x = 0;
  if constexpr (std::is_same_v<Sample, uint8_t> && kColour == Colour::kRgb && kAlpha == Alpha::kNone && kSamples == 3) {
    // The common photograph: a word a pixel, its fourth byte (the next pixel's red) replaced
    // by the opaque alpha. The last pixel has no next one and goes through the loop below.
    constexpr uint32_t kOpaque = std::endian::native == std::endian::little ? 0xFF000000u : 0xFFu;
    for (; x + 1 < count; ++x, in += 3, out += 4) {
      uint32_t word;
      std::memcpy(&word, in, 4);
      word |= kOpaque;
      std::memcpy(out, &word, 4);
    }
  }
  for (; x < count; ++x, in += samples, out += 4) {
    if constexpr (kColour == Colour::kRgb) {
      out[0] = Narrow(in[0]);
      out[1] = Narrow(in[1]);
      out[2] = Narrow(in[2]);
    } else if constexpr (kColour == Colour::kGrey) {
      out[0] = out[1] = out[2] = Narrow(static_cast<Sample>(in[0] ^ invert));
    } else {
      const uint8_t* colour = layout.palette[in[0] & 0xFF];
      out[0] = colour[0];
      out[1] = colour[1];
      out[2] = colour[2];
    }
    if constexpr (kAlpha == Alpha::kNone) {
      out[3] = 255;
    } else {
      out[3] = Narrow(in[kAlphaIndex]);
      if constexpr (kAlpha == Alpha::kPremultiplied) Unpremultiply(out);
    }
  }
}

using RowConverter = void (*)(const SampleLayout&, const uint8_t*, uint8_t*, uint32_t);

template <typename Sample, Colour kColour>
RowConverter PickForColour(const SampleLayout& layout) {
  constexpr int kColours = kColour == Colour::kRgb ? 3 : 1;
  const bool alpha = layout.alpha >= 0;
  const bool bare = layout.samples == kColours + (alpha ? 1 : 0);  // no samples beyond these
  if (!alpha) {
    return bare ? ConvertPixels<Sample, kColour, Alpha::kNone, kColours>
                : ConvertPixels<Sample, kColour, Alpha::kNone, 0>;
  }
  if (layout.associated) {
    return bare ? ConvertPixels<Sample, kColour, Alpha::kPremultiplied, kColours + 1>
                : ConvertPixels<Sample, kColour, Alpha::kPremultiplied, 0>;
  }
  return bare ? ConvertPixels<Sample, kColour, Alpha::kStraight, kColours + 1>
              : ConvertPixels<Sample, kColour, Alpha::kStraight, 0>;
}

RowConverter PickConverter(const SampleLayout& layout) {
  if (layout.colour == Colour::kPalette) return ConvertPixels<uint8_t, Colour::kPalette, Alpha::kNone, 1>;
  if (layout.bits == 16) {
    return layout.colour == Colour::kRgb ? PickForColour<uint16_t, Colour::kRgb>(layout)
                                         : PickForColour<uint16_t, Colour::kGrey>(layout);
  }
  return layout.colour == Colour::kRgb ? PickForColour<uint8_t, Colour::kRgb>(layout)
                                       : PickForColour<uint8_t, Colour::kGrey>(layout);
}

// 8-bit RGBA with straight alpha is already the core's pixel format.
bool IsCorePixelFormat(const SampleLayout& layout) {
  return layout.colour == Colour::kRgb && layout.bits == 8 && layout.samples == 4 && layout.alpha == 3 &&
         !layout.associated;
}

// --- Check ------------------------------------------------------------------------------

// Every strip or tile lies inside the file: a cut file is refused here, and no chunk can
// make libtiff read or allocate past the end.
bool ChunksInsideFile(TIFF* tiff, uint64_t file_size, uint64_t* data_bytes) {
  const uint32_t chunks = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  if (chunks == 0) return false;
  *data_bytes = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    int error = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, i, &error);
    if (error) return false;
    const uint64_t bytes = TIFFGetStrileByteCountWithErr(tiff, i, &error);
    if (error || offset > file_size || bytes > file_size - offset) return false;
    *data_bytes = AddBytes(*data_bytes, bytes);
  }
  return true;
}

// Compressed samples of more than one bit carry far fewer than 4096 pixels a byte (deflate at
// most 1032 bytes a byte, PackBits 64); bilevel fax codings spend about a bit on a blank row,
// so those are judged by the memory budget alone.
constexpr uint64_t kPixelsPerDataByte = 4096;
constexpr uint64_t kLibraryBytes = uint64_t{256} << 10;  // libtiff's directory and codec state
// A tiled file streams when it has at least this many rows of tiles.
constexpr uint32_t kMinTileRows = 4;

// One row of tiles as RGBA rows: what a tiled file's row stream holds.
uint64_t TileBandBytes(const TiffState* state) { return PictureBytes(state->stored_width, state->tile_length); }

// The picture against the strips' or tiles' bytes, and against the memory budget: the file's
// size (a bound on any raw strip or tile libtiff reads at once), libtiff's raw and decoded strip
// or tile (a whole strip may be the whole picture), the one-row or one-tile buffers, the row of
// tiles a stream holds, and the stored picture the RGBA path turns.
bool TiffLoadAllowed(ImageLoadContext* context, const TiffState* state, uint64_t data_bytes) {
  TIFF* tiff = state->tiff;
  uint16_t bits = 1, samples = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const uint64_t pixels = uint64_t{state->stored_width} * state->stored_height;
  if (uint32_t{bits} * samples > 1 && !InProportion(pixels, data_bytes, kPixelsPerDataByte, kAlwaysPlausiblePixels)) {
    return false;
  }
  const uint64_t chunk = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
  uint64_t working = AddBytes(context->file_length, MultiplyBytes(chunk, 2));
  const uint64_t longest = state->stored_width > state->stored_height ? state->stored_width : state->stored_height;
  working = AddBytes(working, AddBytes(state->chunk_bytes, longest * 4 + kLibraryBytes));
  if (!state->ordinary && state->orientation != 1) {
    working = AddBytes(working, PictureBytes(state->stored_width, state->stored_height));
  }
  if (context->streams && state->tile_width) working = AddBytes(working, TileBandBytes(state));
  return LoadFitsBudget(context, working, state->stored_width, state->stored_height);
}

// Tiles may be larger than the picture, but not without bound: libtiff allocates one whole
// tile to decode it, whatever the path.
bool TileSidesAllowed(uint32_t tile, uint32_t side) {
  const uint64_t rounded = (uint64_t{side} + 15) / 16 * 16;
  return tile >= 1 && (tile <= rounded || tile <= 1024);
}

// The ordinary layouts' one-row or one-tile buffer, judged before it exists; libtiff must
// agree on its size.
bool ChunkSizeAllowed(TiffState* state) {
  const SampleLayout& layout = state->layout;
  const size_t pixel_bytes = static_cast<size_t>(layout.samples) * (layout.bits / 8);
  if (state->tile_width) {
    return MultiplySizes(state->tile_width, state->tile_length, pixel_bytes, &state->chunk_bytes) &&
           TIFFTileSize64(state->tiff) == state->chunk_bytes;
  }
  return MultiplySizes(state->stored_width, pixel_bytes, &state->chunk_bytes) &&
         TIFFScanlineSize64(state->tiff) == state->chunk_bytes;
}

// Bits of a pixel as the core reports them: 32 with alpha (or CMYK), 24 for colour, else the
// grey or palette sample's bits.
int32_t FileDepth(TIFF* tiff) {
  uint16_t bits = 1, photometric = 0;
  bool associated = false;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  if (FirstExtraIsAlpha(tiff, &associated) || photometric == PHOTOMETRIC_SEPARATED) return 32;
  const bool single = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE ||
                      photometric == PHOTOMETRIC_PALETTE;
  return single ? bits : 24;
}

// Opens a second descriptor of the core's file: libtiff closes what it is given, and maps
// the file for reading. It reads the header from where the descriptor stands.
TIFF* OpenTiff(ImageLoadContext* context) {
  const int fd = dup(fileno(context->file));
  if (fd < 0) return nullptr;
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return nullptr;
  }
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    close(fd);
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, SilentTiffHandler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, SilentTiffHandler, nullptr);
  // "m": strips and tiles are read from the file as they are needed instead of through a map of
  // the whole file, whose pages would stay resident beside the picture.
  TIFF* tiff = TIFFFdOpenExt(fd, context->file_name ? context->file_name : "", "rm", options);
  TIFFOpenOptionsFree(options);
  if (!tiff) close(fd);  // only a file it opened is libtiff's to close
  return tiff;
}

int32_t CheckTiff(ImageLoadContext* context) {
  FILE* file = context->file;
  uint8_t head[4];
  if (std::fread(head, 1, 4, file) != 4) return 0;
  const bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  if (!little && !big) return 0;
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  if (end < 8) return 0;

  auto* state = static_cast<TiffState*>(std::calloc(1, sizeof(TiffState)));
  if (!state) return 0;
  state->tiff = OpenTiff(context);
  TIFF* tiff = state->tiff;
  uint32_t width = 0, height = 0;
  uint64_t data_bytes = 0;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  if (!tiff || !TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
      !ImageSizeAllowed(width, height) || !ChunksInsideFile(tiff, static_cast<uint64_t>(end), &data_bytes)) {
    FreeTiffState(state);
    return 0;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
  state->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  state->stored_width = width;
  state->stored_height = height;
  if (TIFFIsTiled(tiff)) {
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &state->tile_width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &state->tile_length);
    if (!TileSidesAllowed(state->tile_width, width) || !TileSidesAllowed(state->tile_length, height)) {
      FreeTiffState(state);
      return 0;
    }
  } else {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &state->rows_per_strip);
    if (state->rows_per_strip == 0 || state->rows_per_strip > height) state->rows_per_strip = height;
  }

  state->ordinary = OrdinaryLayout(tiff, &state->layout);
  if (state->ordinary) state->convert = PickConverter(state->layout);
  // Strips of the ordinary layouts are read row by row and tiles a row of tiles at a time: they
  // can be streamed, tiles when a row of them is a small part of the picture.
  context->streams = state->ordinary && (!state->tile_width || state->tile_length <= height / kMinTileRows);
  char message[1024];
  if ((state->ordinary ? !ChunkSizeAllowed(state) : !TIFFRGBAImageOK(tiff, message)) ||
      !TiffLoadAllowed(context, state, data_bytes)) {
    FreeTiffState(state);
    return 0;
  }
  // An RGB picture's embedded colour profile stays in libtiff's directory until cleanup; the
  // core converts the picture to sRGB through it.
  uint16_t photometric = 0;
  uint32_t profile_length = 0;
  void* profile = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_RGB &&
      TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profile_length, &profile) && profile && profile_length > 0) {
    context->colour.icc_profile = static_cast<const uint8_t*>(profile);
    context->colour.icc_length = profile_length;
  }
  context->slots[kStateSlot] = state;
  context->width = static_cast<int32_t>(OrientationSwapsSides(state->orientation) ? height : width);
  context->height = static_cast<int32_t>(OrientationSwapsSides(state->orientation) ? width : height);
  context->row_depth = 32;
  context->file_depth = FileDepth(tiff);
  return 1;
}

// --- Decode -----------------------------------------------------------------------------

// Puts a run of `count` stored pixels of row y, starting at column x, into the picture:
// converted straight into the destination when it runs left to right, else through `rgba`.
void PutPixels(const TiffState* state, uint8_t* origin, ptrdiff_t pitch, uint32_t y, uint32_t x, const uint8_t* in,
               uint32_t count, uint8_t* rgba) {
  const RowPlacement place = PlaceRow(state->orientation, origin, pitch, state->stored_width, state->stored_height, y);
  uint8_t* out = place.start + static_cast<ptrdiff_t>(x) * place.step;
  if (place.step == 4) {
    state->convert(state->layout, in, out, count);
    return;
  }
  state->convert(state->layout, in, rgba, count);
  for (uint32_t i = 0; i < count; ++i, out += place.step) std::memcpy(out, rgba + 4 * i, 4);
}

// Rows of a stripped file in order. A row libtiff cannot decode loses the rest of its strip;
// the next strip is tried.
int32_t ReadStrips(TiffState* state, uint8_t* origin, ptrdiff_t pitch, uint8_t* row, uint8_t* rgba) {
  const uint32_t height = state->stored_height;
  const bool straight = state->orientation == 1 && IsCorePixelFormat(state->layout);
  int32_t result = 1;
  for (uint32_t y = 0; y < height;) {
    uint8_t* target = straight ? origin + static_cast<ptrdiff_t>(y) * pitch : row;
    if (TIFFReadScanline(state->tiff, target, y, 0) < 0) {
      result = 0;
      y = (y / state->rows_per_strip + 1) * state->rows_per_strip;
      continue;
    }
    if (!straight) PutPixels(state, origin, pitch, y, 0, row, state->stored_width, rgba);
    ++y;
  }
  return result;
}

// Tiles one by one; the parts of edge tiles beyond the picture are dropped.
int32_t ReadTiles(TiffState* state, uint8_t* origin, ptrdiff_t pitch, uint8_t* tile, uint8_t* rgba) {
  const uint32_t width = state->stored_width, height = state->stored_height;
  const size_t tile_pitch = state->chunk_bytes / state->tile_length;
  int32_t result = 1;
  for (uint32_t ty = 0; ty < height; ty += state->tile_length) {
    for (uint32_t tx = 0; tx < width; tx += state->tile_width) {
      if (TIFFReadTile(state->tiff, tile, tx, ty, 0, 0) < 0) {
        result = 0;
        continue;
      }
      const uint32_t columns = width - tx < state->tile_width ? width - tx : state->tile_width;
      const uint32_t rows = height - ty < state->tile_length ? height - ty : state->tile_length;
      for (uint32_t r = 0; r < rows; ++r) {
        PutPixels(state, origin, pitch, ty + r, tx, tile + r * tile_pitch, columns, rgba);
      }
    }
  }
  return result;
}

int32_t DecodeOrdinary(TiffState* state, uint8_t* origin, ptrdiff_t pitch) {
  const size_t longest = state->stored_width > state->stored_height ? state->stored_width : state->stored_height;
  auto* chunk = static_cast<uint8_t*>(std::malloc(state->chunk_bytes));
  auto* rgba = static_cast<uint8_t*>(std::malloc(longest * 4));
  int32_t result = 0;
  if (chunk && rgba) {
    result = state->tile_width ? ReadTiles(state, origin, pitch, chunk, rgba)
                               : ReadStrips(state, origin, pitch, chunk, rgba);
  }
  std::free(chunk);
  std::free(rgba);
  return result;
}

// libtiff's RGBA interface: stored rows (no turning of its own), premultiplied samples,
// each pixel a 32-bit word with red in the lowest byte. Straight into the core's rows when
// nothing is turned, else through a whole stored picture.
int32_t DecodeThroughRgba(TiffState* state, uint8_t* origin, ptrdiff_t pitch) {
  const uint32_t width = state->stored_width, height = state->stored_height;
  const bool direct = state->orientation == 1 && pitch == static_cast<ptrdiff_t>(width) * 4;
  size_t bytes = 0;
  if (!MultiplySizes(width, height, 4, &bytes)) return 0;
  uint8_t* raster = direct ? origin : static_cast<uint8_t*>(AllocatePixelMemory(bytes));
  if (!raster) return 0;
  TIFFRGBAImage image;
  char message[1024];
  int32_t result = 0;
  if (TIFFRGBAImageBegin(&image, state->tiff, 0, message)) {
    image.req_orientation = image.orientation;
    result = TIFFRGBAImageGet(&image, reinterpret_cast<uint32_t*>(raster), width, height) ? 1 : 0;
    const bool alpha = image.alpha != 0;
    TIFFRGBAImageEnd(&image);
    const bool big_endian = std::endian::native == std::endian::big;
    for (uint32_t y = 0; y < height && (alpha || big_endian || !direct); ++y) {
      uint8_t* in = raster + static_cast<size_t>(y) * width * 4;
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* pixel = in + 4 * x;
        if (big_endian) {
          const uint8_t a = pixel[0], b = pixel[1];
          pixel[0] = pixel[3];
          pixel[1] = pixel[2];
          pixel[2] = b;
          pixel[3] = a;
        }
        if (alpha) Unpremultiply(pixel);
      }
      if (!direct) {
        const RowPlacement place = PlaceRow(state->orientation, origin, pitch, width, height, y);
        uint8_t* out = place.start;
        for (uint32_t x = 0; x < width; ++x, out += place.step) std::memcpy(out, in + 4 * x, 4);
      }
    }
  }
  if (!direct) FreePixelMemory(raster, bytes);
  return result;
}

int32_t DecodeTiff(ImageLoadContext* context, uint8_t* buffer, int32_t pitch, uint32_t flags) {
  auto* state = static_cast<TiffState*>(context->slots[kStateSlot]);
  if (!state || !buffer) return 0;
  ptrdiff_t step = pitch;
  if (flags & kDecodeBottomUp) {
    buffer += static_cast<ptrdiff_t>(context->height - 1) * pitch;
    step = -step;
  }
  return state->ordinary ? DecodeOrdinary(state, buffer, step) : DecodeThroughRgba(state, buffer, step);
}

// Decodes the row of tiles holding stored row `y` into the band, as ReadTiles puts them into the
// picture: a tile libtiff cannot decode stays as the zero-filled picture has it.
void FillTileBand(TiffState* state, uint32_t y) {
  const uint32_t width = state->stored_width, height = state->stored_height;
  const size_t row_bytes = 4 * static_cast<size_t>(width);
  const size_t tile_pitch = state->chunk_bytes / state->tile_length;
  const uint32_t top = y / state->tile_length * state->tile_length;
  const uint32_t rows = height - top < state->tile_length ? height - top : state->tile_length;
  std::memset(state->stream_band, 0, rows * row_bytes);
  for (uint32_t tx = 0; tx < width; tx += state->tile_width) {
    if (TIFFReadTile(state->tiff, state->stream_row, tx, top, 0, 0) < 0) {
      state->rows_failed = true;
      continue;
    }
    const uint32_t columns = width - tx < state->tile_width ? width - tx : state->tile_width;
    for (uint32_t r = 0; r < rows; ++r) {
      state->convert(state->layout, state->stream_row + r * tile_pitch,
                     state->stream_band + r * row_bytes + 4 * static_cast<size_t>(tx), columns);
    }
  }
  state->band_top = top;
}

// The next `count` stored rows, read as ReadStrips or ReadTiles reads them: a row libtiff cannot
// decode, and the rest of its strip (or its tile), stay as the zero-filled picture has them.
bool ReadTiffStreamRows(ImageLoadContext* context, uint8_t* const* rows, int32_t count) {
  auto* state = static_cast<TiffState*>(context->slots[kStateSlot]);
  if (!state) return false;
  const size_t row_bytes = 4 * static_cast<size_t>(state->stored_width);
  if (!state->stream_row) state->stream_row = static_cast<uint8_t*>(std::malloc(state->chunk_bytes));
  if (state->tile_width && !state->stream_band) {
    state->stream_band = static_cast<uint8_t*>(std::malloc(row_bytes * state->tile_length));
  }
  const bool buffers = state->stream_row && (!state->tile_width || state->stream_band);
  if (!buffers) state->rows_failed = true;
  const bool straight = state->orientation == 1 && IsCorePixelFormat(state->layout);
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t y = state->next_row++;
    uint8_t* target = rows[i];
    if (!buffers || y < state->skip_until) {
      std::memset(target, 0, row_bytes);
      continue;
    }
    if (state->tile_width) {
      // Rows come in order from the first: a new row of tiles starts on a multiple of its height.
      if (y % state->tile_length == 0) FillTileBand(state, y);
      std::memcpy(target, state->stream_band + (y - state->band_top) * row_bytes, row_bytes);
      continue;
    }
    if (straight) std::memset(target, 0, row_bytes);
    if (TIFFReadScanline(state->tiff, straight ? target : state->stream_row, y, 0) < 0) {
      state->rows_failed = true;
      state->skip_until = (y / state->rows_per_strip + 1) * state->rows_per_strip;
      if (!straight) std::memset(target, 0, row_bytes);
      continue;
    }
    if (!straight) state->convert(state->layout, state->stream_row, target, state->stored_width);
  }
  return !state->rows_failed;
}

bool OpenTiffRows(ImageLoadContext* context, RowSource* source) {
  const auto* state = static_cast<const TiffState*>(context->slots[kStateSlot]);
  if (!state || !state->ordinary || state->next_row != 0) return false;
  source->width = static_cast<int32_t>(state->stored_width);
  source->height = static_cast<int32_t>(state->stored_height);
  source->orientation = state->orientation;
  source->read = ReadTiffStreamRows;
  return true;
}

void CleanupTiff(ImageLoadContext* context) {
  FreeTiffState(static_cast<TiffState*>(context->slots[kStateSlot]));
  context->slots[kStateSlot] = nullptr;
}

const ImageDecoder kTiffDecoder{CheckTiff, DecodeTiff, CleanupTiff, kFormatTiff, OpenTiffRows};
bool g_registered = false;

}  // namespace

int RegisterTiffDecoder() {
  if (!g_registered) {
    g_registered = true;
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    RegisterImageDecoder(&kTiffDecoder);
  }
  return 1;
}

}  // namespace pixolind
