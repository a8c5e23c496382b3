// SPDX-License-Identifier: GPL-3.0-or-later
// Small pictures written by the libraries' own writers, for tests that need real files.
#pragma once

#include <openjpeg.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pixolind::test {

// RGBA pixels, rows top-down, pitch 4 x width.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  uint8_t* Pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* Pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// A smooth photograph-like picture (gradients and a little deterministic noise), opaque.
Picture MakeTestPicture(int width, int height, uint32_t seed = 1);
Picture MakeSolidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

// The stored picture as it is shown upright under an EXIF orientation tag (1..8).
Picture UprightPicture(const Picture& stored, int orientation);
// Mean absolute difference of two equally long sample arrays (the lossy formats' tests).
double MeanAbsoluteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The picture composited over white (CompositeOverWhite): the 24-bit rows an encoder
// receives, pitch 3 x width.
std::vector<uint8_t> CompositedRgb(const Picture& picture);
// The picture with alpha 0, 255 and values between spread over it in an uneven pattern.
Picture WithMixedAlpha(Picture picture);
// Rows of `row_bytes` bytes in the opposite order (a bottom-up buffer of top-down rows).
std::vector<uint8_t> FlipRows(const std::vector<uint8_t>& rows, size_t row_bytes);

// 8-bit RGBA (colour type 6) or, with `alpha` false, RGB (colour type 2) PNG, Adam7-interlaced
// on request.
bool WritePngFile(const std::string& path, const Picture& picture, bool alpha = true, bool interlaced = false);

// The layout of rows given to WritePngRows: colour type (PNG_COLOR_TYPE_*), bits per sample
// (16-bit samples big-endian), Adam7 or not, and an ICC profile written as iCCP when not empty;
// for colour type 3, the palette (R, G, B of each entry) and its alpha values (tRNS) when not
// empty.
struct PngLayout {
  int colour_type = 2;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint8_t> profile;
  std::vector<uint8_t> palette = {};
  std::vector<uint8_t> palette_alpha = {};
  int filter = -1;        // one of libpng's PNG_FILTER_* for every row; -1: libpng's choice
  size_t idat_bytes = 0;  // IDAT chunks of at most this many bytes; 0: libpng's size
};
// A PNG of rows already in that layout, through libpng's writer.
bool WritePngRows(FILE* file, uint8_t** rows, int width, int height, const PngLayout& layout);

// The bytes OpenJPEG's own encoder makes of `image` with `parameters`, as a bare codestream
// (OPJ_CODEC_J2K) or a JP2 file (OPJ_CODEC_JP2); empty on failure. The image stays the caller's.
std::vector<uint8_t> EncodeWithOpenJpeg(opj_image_t* image, opj_cparameters_t* parameters, OPJ_CODEC_FORMAT format);
// Baseline JFIF from the picture's RGB bytes.
bool WriteJpegFile(const std::string& path, const Picture& picture, int quality = 90);

// HEIF through libheif's encoders: HEVC (x265, a HEIC file) or AV1 (aom, an AVIF file).
enum class HeifCodec { kHevc, kAv1 };
struct HeifWriteOptions {
  HeifCodec codec = HeifCodec::kHevc;
  int bits = 8;              // 8, or 10 (the picture's samples scaled to 0..1023)
  bool alpha = false;        // the picture's alpha as the file's alpha plane
  int orientation = 1;       // EXIF numbering; libheif writes it as irot and imir boxes
  int exif_orientation = 0;  // an Exif block with this Orientation tag (0: no Exif block)
  int quality = 90;
  std::vector<uint8_t> icc_profile = {};  // embedded as a 'prof' colour profile when not empty
  std::string exif = {};                  // a TIFF structure, as an Exif item when not empty
  std::string xmp = {};                   // an XMP packet, as an XMP item when not empty
};
// False also when libheif has no encoder for the codec (see HeifEncoderName).
bool WriteHeifFile(const std::string& path, const Picture& picture, const HeifWriteOptions& options = {});
// The encoder libheif would use for the codec, or "" when it has none.
std::string HeifEncoderName(HeifCodec codec);

// WebP through libwebp's simple encoder: lossy at `quality`, or lossless when quality < 0.
bool WriteWebpFile(const std::string& path, const Picture& picture, bool alpha = false, int quality = 90);

// 8-bit RGB (or RGBA with straight alpha) TIFF through libtiff, strips of libtiff's default
// size (or square tiles of side `tile`, a multiple of 16), compressed with the TIFF compression
// scheme given (1 none, 5 LZW, 8 deflate), with an Orientation tag when `orientation` is not 1.
bool WriteTiffFile(const std::string& path, const Picture& picture, bool alpha = false, int compression = 5,
                   int tile = 0, int orientation = 1);

}  // namespace pixolind::test
