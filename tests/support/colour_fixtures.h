// SPDX-License-Identifier: GPL-3.0-or-later
// ICC profiles built with lcms2's own constructors, the colour math that predicts what a
// profile does (independent of lcms2), and files that carry a profile.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/image_fixtures.h"

namespace pixolind::test {

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<int, 3>;

// An RGB space: primaries and white as CIE xy, and its tone curve.
struct RgbSpace {
  double red[2], green[2], blue[2], white[2];
  double gamma;  // 0: the sRGB curve (2.4 with a linear toe)
};
extern const RgbSpace kSrgbSpace;
extern const RgbSpace kDisplayP3Space;
extern const RgbSpace kAdobeRgbSpace;

// A matrix/TRC display profile of the space (lcms2's cmsCreateRGBProfile), as bytes.
Bytes MakeRgbProfile(const RgbSpace& space, const char* description);
Bytes MakeSrgbProfile();  // lcms2's own sRGB profile
// sRGB with its curve sampled at 1024 points, as many sRGB profiles in photos carry it.
Bytes MakeSampledSrgbProfile();
Bytes MakeGreyProfile(double gamma);  // D50 white; gamma 0: the sRGB curve
// A print-like CMYK profile with perceptual and colorimetric tables (A2B0, A2B1) sampled from
// a simple ink model.
Bytes MakeCmykProfile();

// A colour of `from` (8-bit, gamma encoded) in sRGB, by the matrix math (both whites D65 here,
// so no adaptation), rounded and clipped.
Rgb ConvertRgb(const RgbSpace& from, const Rgb& rgb);
// CIELab with the given white (x, y) in sRGB: XYZ, Bradford adaptation to D65, sRGB matrix.
Rgb LabToSrgb(double l, double a, double b, double white_x, double white_y);

// How an RGB profile is put together, for the profiles of every construction that pictures
// carry: the kind of tone curves, whether the three curve tags share one tag's data, the
// media white point, the version and the device class (lcms2's own writer throughout).
enum class CurveKind { kGamma, kParametric, kTable, kColourTables };
struct ProfileRecipe {
  const char* name;
  const RgbSpace* space;
  CurveKind curve;
  double gamma;           // of the one-value curve, the parametric curve's exponent, the table's
  bool shared_curves;     // gTRC and bTRC point at rTRC's data
  bool white_point;       // wtpt (and chad) kept
  double version;         // 2.2, 4.3, ...
  uint32_t device_class;  // 'scnr', 'mntr'
};
// A matrix/TRC profile, or for kColourTables one of colour tables only (A2B0 and A2B1 to Lab,
// no matrix), sampled from the same space and curve.
Bytes MakeProfile(const ProfileRecipe& recipe);
// A scanner's matrix/TRC profile written byte by byte, as scanner software writes it rather
// than as lcms2 does: version 2.2, device class 'scnr', no media white point, the colorants
// as given (D50 XYZ of red, green and blue) and one curv of a single u8Fixed8 gamma whose data
// the three TRC entries of the tag table share by offset.
using Colorants = std::array<std::array<double, 3>, 3>;
Bytes MakeScannerProfile(const Colorants& colorants, uint16_t gamma_u8_fixed8);
// RGBA samples through lcms2's own transform to sRGB, with the intent the load uses:
// perceptual for a profile with a perceptual table, otherwise relative colorimetric with
// black-point compensation. In floating point, rounded to bytes, or through lcms2's 8-bit
// transform (`floating_point` false). Alpha is kept.
std::vector<uint8_t> LcmsToSrgb(const Bytes& profile, const std::vector<uint8_t>& rgba, bool floating_point = true);
// A JP2 file of the picture's RGB samples (lossless, OpenJPEG's own writer) with the profile
// in its colour box (method 2, the box written here), or enumerated sRGB without one. Above 8
// bits of precision each byte is the sample's top 8 bits, the bits below a pattern.
Bytes WriteJp2Picture(const Picture& picture, const Bytes& profile = {}, int precision = 8);

// CMYK samples (four bytes a pixel) through the profile into sRGB by a transform of lcms2's
// own (perceptual, as the load uses for a profile with a perceptual table); `inverted` for
// Adobe's stored samples.
std::vector<Rgb> CmykThroughProfile(const Bytes& profile, const std::vector<uint8_t>& cmyk, bool inverted);

// JPEG of `components` samples a pixel (1 grey, 3 RGB, 4 CMYK written inverted as Adobe does)
// with the profile, if any, in APP2 chunks (libjpeg-turbo's own writer), quality 100.
Bytes WriteJpegBytes(const std::vector<uint8_t>& samples, int width, int height, int components,
                     const Bytes& profile = {});
// The picture's RGB samples as a JPEG, with the profile if any.
Bytes WriteJpegPicture(const Picture& picture, const Bytes& profile = {});
// RGB (or grey, `grey`) PNG of the picture with the profile in an iCCP chunk (libpng's
// writer); of 16 bits a sample, each sample's high byte is the picture's, the low byte a
// pattern.
Bytes WritePngPicture(const Picture& picture, const Bytes& profile = {}, bool grey = false, int bit_depth = 8);
// The PNG with one more chunk written by hand right after IHDR.
Bytes InsertPngChunk(const Bytes& png, const char* type, const Bytes& data);
// An iCCP chunk's data: name, compression method 0, the zlib stream of `profile`.
Bytes IccpChunkData(const Bytes& profile);

}  // namespace pixolind::test
