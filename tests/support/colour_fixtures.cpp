// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/colour_fixtures.h"

#include <lcms2.h>
#include <openjpeg.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "support/jpeg_fixtures.h"
#include "support/test_support.h"

namespace pixolind::test {

// Builds the inputs and expected answers for colour tests: ICC profiles, picture files that carry
// them, and reference conversions to sRGB. Profiles are assembled as lcms2 handles and end in
// SaveProfile, which serialises and closes them, except the scanner profile, which is laid out
// byte by byte. The writers take a Picture or raw samples plus profile bytes, encode them with the
// format's own library, and splice by hand what that library does not write. Expected colours come
// from two routes: plain matrix math on the RgbSpace constants, or an lcms2 transform. Failures
// mostly show as an empty byte vector, so callers should check for one.
const RgbSpace kSrgbSpace{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.3290}, 0.0};
const RgbSpace kDisplayP3Space{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {0.3127, 0.3290}, 0.0};
// The exponent is a u8Fixed8 value, 563 / 256 = 2.19921875, not a round 2.2. Being above zero, it
// selects the pure power curve, where 0.0 in the two spaces above selects the sRGB curve.
const RgbSpace kAdobeRgbSpace{{0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, {0.3127, 0.3290}, 563.0 / 256.0};

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;
using Vector = std::array<double, 3>;

// Takes ownership of the handle and closes it on success and failure alike, so callers must not
// use it afterwards. A null handle or a failed save gives empty bytes.
Bytes SaveProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  Bytes bytes;
  // With a null buffer lcms2 only reports the size needed; the second call then writes into a
  // buffer of that size.
  if (profile && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  if (profile) cmsCloseProfile(profile);
  return bytes;
}

// The caller owns the returned curve and must free it.
cmsToneCurve* SpaceCurve(double gamma) {
  if (gamma > 0) return cmsBuildGamma(nullptr, gamma);
  // lcms2's type 4 takes these in the order g, a, b, c, d: (a*x + b)^g from d upwards and c*x
  // below it.
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, srgb);
}

void Describe(cmsHPROFILE profile, const char* description) {
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", description);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  // The tag keeps its own copy of the text, so this one is released here.
  cmsMLUfree(text);
}

Vector Multiply(const Matrix& m, const Vector& v) {
  Vector out{};
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
  return out;
}

// Inverts by cofactors over the determinant, so the matrix must not be singular. For a matrix of
// primaries that means three chromaticities that do not lie on one line.
Matrix Inverse(const Matrix& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix inv{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Cyclic indices give each cofactor its sign without a separate factor, and taking rows from
      // c and columns from r does the transposing. For r = 0, c = 1 this yields m[2][1] * m[0][2]
      // - m[2][2] * m[0][1], already negated.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return inv;
}

// XYZ of a chromaticity at luminance Y = 1; y must not be zero. D65 (0.3127, 0.3290) gives about
// (0.9505, 1, 1.0891).
Vector WhiteXyz(double x, double y) { return {x / y, 1.0, (1.0 - x - y) / y}; }

// RGB (linear) to XYZ: the primaries scaled so that RGB = 1 gives the white.
Matrix RgbToXyz(const RgbSpace& space) {
  const double* xy[3] = {space.red, space.green, space.blue};
  Matrix primaries{};
  for (int c = 0; c < 3; ++c) {
    const Vector p = WhiteXyz(xy[c][0], xy[c][1]);
    for (int r = 0; r < 3; ++r) primaries[r][c] = p[r];
  }
  // Solves primaries * scale = white. Multiplying each column by its factor then makes the columns
  // add up to the white, which is what RGB = (1, 1, 1) must produce.
  const Vector scale = Multiply(Inverse(primaries), WhiteXyz(space.white[0], space.white[1]));
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) primaries[r][c] *= scale[c];
  }
  return primaries;
}

// Encoded value in 0..1 to linear light. It follows the same gamma convention as SpaceCurve, so
// predictions and generated profiles describe one curve.
double Decode(const RgbSpace& space, double v) {
  if (space.gamma > 0) return std::pow(v, space.gamma);
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Linear XYZ (D65 white) to rounded, clipped sRGB.
Rgb XyzToSrgb(const Vector& xyz) {
  const Vector linear = Multiply(Inverse(RgbToXyz(kSrgbSpace)), xyz);
  Rgb out{};
  for (int c = 0; c < 3; ++c) {
    // Colours outside the sRGB gamut are clipped channel by channel; this also keeps negative
    // values away from the power below.
    const double l = std::clamp(linear[c], 0.0, 1.0);
    const double v = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    out[c] = static_cast<int>(std::floor(v * 255.0 + 0.5));
  }
  return out;
}

// The ink model of the CMYK test profile: each ink takes away its complementary light (a
// little less than the plain formula), and Lab is taken through lcms2's sRGB.
struct InkModel {
  cmsHTRANSFORM to_lab;
};

// lcms2 calls this once for each grid node, with the inks as 0..65535, and expects 16-bit encoded
// Lab back. No ink gives RGB (1, 1, 1); full cyan alone leaves red at 0.15; full black alone
// leaves all three at 0.1. Returning TRUE lets the sampling go on.
cmsInt32Number SampleInks(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto* model = static_cast<const InkModel*>(cargo);
  const double k = 1.0 - 0.9 * in[3] / 65535.0;
  double rgb[3];
  for (int c = 0; c < 3; ++c) rgb[c] = (1.0 - 0.85 * in[c] / 65535.0) * k;
  cmsCIELab lab;
  cmsDoTransform(model->to_lab, rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  return TRUE;
}

// Appends four bytes, high byte first, the order that ICC, JP2 and PNG share.
void PutBe32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

Bytes MakeRgbProfile(const RgbSpace& space, const char* description) {
  const cmsCIExyY white{space.white[0], space.white[1], 1.0};
  const cmsCIExyYTRIPLE primaries{
      {space.red[0], space.red[1], 1.0}, {space.green[0], space.green[1], 1.0}, {space.blue[0], space.blue[1], 1.0}};
  cmsToneCurve* curve = SpaceCurve(space.gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // The profile holds copies of the curve, so the one original is freed once, although it was
  // passed three times.
  cmsFreeToneCurve(curve);
  if (profile) Describe(profile, description);
  return SaveProfile(profile);
}

Bytes MakeSrgbProfile() { return SaveProfile(cmsCreate_sRGBProfile()); }

Bytes MakeSampledSrgbProfile() {
  std::vector<cmsUInt16Number> table(1024);
  for (size_t i = 0; i < table.size(); ++i) {
    // Dividing by size - 1 = 1023 puts the last entry at exactly 1.0, stored as 65535.
    const double linear = Decode(kSrgbSpace, static_cast<double>(i) / (table.size() - 1));
    table[i] = static_cast<cmsUInt16Number>(std::lround(linear * 65535.0));
  }
  cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data());
  cmsToneCurve* curves[3] = {curve, curve, curve};
  const cmsCIExyY white{kSrgbSpace.white[0], kSrgbSpace.white[1], 1.0};
  const cmsCIExyYTRIPLE primaries{{kSrgbSpace.red[0], kSrgbSpace.red[1], 1.0},
                                  {kSrgbSpace.green[0], kSrgbSpace.green[1], 1.0},
                                  {kSrgbSpace.blue[0], kSrgbSpace.blue[1], 1.0}};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  if (profile) {
    // Set before the description is written, because lcms2 picks a text tag's type from the
    // profile's version at that moment.
    cmsSetProfileVersion(profile, 2.1);
    Describe(profile, "sRGB sampled");
  }
  return SaveProfile(profile);
}

Bytes MakeGreyProfile(double gamma) {
  cmsToneCurve* curve = SpaceCurve(gamma);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return SaveProfile(profile);
}

Bytes MakeCmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  // The double formats match the rgb array and cmsCIELab that SampleInks hands over.
  InkModel model{cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)};
  // The finished transform no longer needs its profiles, so both can be closed before it is used.
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  if (!model.to_lab) return {};

  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  Describe(profile, "test inks");
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine points along each of four inks make 9^4 = 6561 nodes of three Lab values.
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  // Sampling happens within this call, so the model may live on the stack, but its transform must
  // not be deleted before this point.
  cmsStageSampleCLut16bit(table, SampleInks, &model, 0);
  // Identity curves around the table: the shape lcms2 writes as a v4 AToB tag.
  cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // The pipeline takes ownership of the stages inserted into it; cmsPipelineFree releases them, so
  // they are not freed singly.
  cmsPipelineInsertStage(pipeline, cmsAT_END, table);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  // The same table goes under both tags, so perceptual and relative colorimetric lookups find the
  // same colours. Each write stores a copy, which is why the pipeline is freed afterwards.
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsWriteTag(profile, cmsSigAToB1Tag, pipeline);
  cmsPipelineFree(pipeline);
  cmsDeleteTransform(model.to_lab);
  return SaveProfile(profile);
}

namespace {

cmsToneCurve* RecipeCurve(const ProfileRecipe& recipe, int channel) {
  // Separate curves differ a little from channel to channel, so that none could be shared.
  const double gamma = recipe.gamma + (recipe.shared_curves ? 0.0 : 0.05 * channel);
  switch (recipe.curve) {
    // Again the type 4 form: inputs below 0.081 are divided by 4.5, and those above follow the
    // power curve with the recipe's exponent.
    case CurveKind::kParametric: {
      const cmsFloat64Number params[5] = {gamma, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
      return cmsBuildParametricToneCurve(nullptr, 4, params);
    }
    case CurveKind::kTable: {
      std::vector<cmsUInt16Number> table(1024);
      for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<cmsUInt16Number>(std::lround(std::pow(i / 1023.0, gamma) * 65535.0));
      }
      return cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data());
    }
    // Covers kGamma, and also kColourTables, whose intermediate matrix profile still needs a curve
    // to sample from.
    default: return cmsBuildGamma(nullptr, gamma);
  }
}

// The colour tables of an RGB device: the matrix/TRC profile's own colours in Lab.
cmsInt32Number SampleDevice(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  cmsCIELab lab;
  const cmsFloat64Number rgb[3] = {in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0};
  cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  return TRUE;
}

// Samples the matrix profile into a new profile that has tables only. The argument stays the
// caller's to close, and so does the result. Null comes back if no transform can be made, which
// SaveProfile turns into empty bytes.
cmsHPROFILE TableProfile(cmsHPROFILE matrix_profile, double version) {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM to_lab =
      cmsCreateTransform(matrix_profile, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(lab);
  if (!to_lab) return nullptr;
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, version);
  cmsSetDeviceClass(profile, cmsSigInputClass);
  cmsSetColorSpace(profile, cmsSigRgbData);
  cmsSetPCS(profile, cmsSigLabData);
  Describe(profile, "device tables");
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
  // Seventeen points along each of three channels make 17^3 = 4913 nodes.
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 17, 3, 3, nullptr);
  cmsStageSampleCLut16bit(table, SampleDevice, to_lab, 0);
  cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipelineInsertStage(pipeline, cmsAT_END, table);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsWriteTag(profile, cmsSigAToB1Tag, pipeline);
  cmsPipelineFree(pipeline);
  cmsDeleteTransform(to_lab);
  return profile;
}

// Reads four bytes without a bounds check; the callers make sure that at least eight remain.
uint32_t Be32(const Bytes& data, size_t at) {
  return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | data[at + 3];
}

// The JP2 file with the colour box in its header box replaced by one of method 2 holding the
// profile (OpenJPEG's writer asks for a profile but does not write it).
Bytes WithProfileColourBox(const Bytes& jp2, const Bytes& profile) {
  // Walks the top-level boxes, each a 4-byte length that counts its own 8-byte header, then a
  // 4-byte type. The walk ends at the header box, so the boxes after it are copied without being
  // parsed.
  for (size_t at = 0; at + 8 <= jp2.size();) {
    const size_t size = Be32(jp2, at);
    // A length below 8 would stall the walk, and one past the end would read outside the file.
    // JP2's special lengths 0 (to the end of the file) and 1 (extended length) are refused here
    // too.
    if (size < 8 || at + size > jp2.size()) return {};
    if (std::memcmp(&jp2[at + 4], "jp2h", 4) == 0) {
      Bytes header;
      for (size_t inner = at + 8; inner + 8 <= at + size;) {
        const size_t inner_size = Be32(jp2, inner);
        if (inner_size < 8 || inner + inner_size > at + size) return {};
        if (std::memcmp(&jp2[inner + 4], "colr", 4) == 0) {
          // The length covers the 8-byte box header, the three bytes for method, precedence and
          // approximation, and the profile: 511 for a profile of 500 bytes.
          PutBe32(header, static_cast<uint32_t>(8 + 3 + profile.size()));
          header.insert(header.end(), {'c', 'o', 'l', 'r', 2, 0, 0});
          header.insert(header.end(), profile.begin(), profile.end());
        } else {
          header.insert(header.end(), jp2.begin() + static_cast<std::ptrdiff_t>(inner),
                        jp2.begin() + static_cast<std::ptrdiff_t>(inner + inner_size));
        }
        inner += inner_size;
      }
      Bytes out(jp2.begin(), jp2.begin() + static_cast<std::ptrdiff_t>(at));
      // The enclosing box's length is worked out anew, since the profile changes the size of its
      // contents.
      PutBe32(out, static_cast<uint32_t>(8 + header.size()));
      out.insert(out.end(), {'j', 'p', '2', 'h'});
      out.insert(out.end(), header.begin(), header.end());
      out.insert(out.end(), jp2.begin() + static_cast<std::ptrdiff_t>(at + size), jp2.end());
      return out;
    }
    at += size;
  }
  return {};
}

}  // namespace

// Builds a matrix profile first in all cases; for kColourTables it serves only as the source that
// the tables are sampled from.
Bytes MakeProfile(const ProfileRecipe& recipe) {
  const RgbSpace& space = *recipe.space;
  const cmsCIExyY white{space.white[0], space.white[1], 1.0};
  const cmsCIExyYTRIPLE primaries{
      {space.red[0], space.red[1], 1.0}, {space.green[0], space.green[1], 1.0}, {space.blue[0], space.blue[1], 1.0}};
  cmsToneCurve* curves[3] = {RecipeCurve(recipe, 0), nullptr, nullptr};
  for (int c = 1; c < 3; ++c) curves[c] = recipe.shared_curves ? curves[0] : RecipeCurve(recipe, c);
  // Three pointers to one curve: lcms2 writes the green and blue tags as links to red's data.
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // With shared curves all three pointers are the same object, so only the first is freed; freeing
  // the others would release it twice.
  for (int c = 0; c < 3; ++c) {
    if (c == 0 || !recipe.shared_curves) cmsFreeToneCurve(curves[c]);
  }
  if (!profile) return {};
  // This branch returns early, so the recipe's name, device class and white point setting do not
  // reach a table profile.
  if (recipe.curve == CurveKind::kColourTables) {
    cmsHPROFILE tables = TableProfile(profile, recipe.version);
    cmsCloseProfile(profile);
    return SaveProfile(tables);
  }
  Describe(profile, recipe.name);
  cmsSetProfileVersion(profile, recipe.version);
  cmsSetDeviceClass(profile, static_cast<cmsProfileClassSignature>(recipe.device_class));
  // Writing a null pointer makes lcms2 delete the tag.
  if (!recipe.white_point) {
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, nullptr);
    cmsWriteTag(profile, cmsSigChromaticAdaptationTag, nullptr);
  }
  return SaveProfile(profile);
}

Bytes MakeScannerProfile(const Colorants& colorants, uint16_t gamma_u8_fixed8) {
  // Overwrites bytes already in place, unlike PutBe32, which appends; used for the fields whose
  // values or places are settled after the buffer is sized.
  const auto put32 = [](Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // s15Fixed16: 1.0 becomes 0x00010000. Going through int32_t keeps negative components in two's
  // complement.
  const auto fixed = [](double v) { return static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536.0))); };
  const auto xyz = [&](const std::array<double, 3>& v) {
    Bytes data{'X', 'Y', 'Z', ' ', 0, 0, 0, 0};
    for (double component : v) PutBe32(data, fixed(component));
    return data;
  };
  // textDescriptionType: the ASCII name, then empty Unicode and ScriptCode parts.
  Bytes desc{'d', 'e', 's', 'c', 0, 0, 0, 0};
  const std::string name = "Scanner RGB";
  // The count includes the closing zero: 11 characters give 12.
  PutBe32(desc, static_cast<uint32_t>(name.size() + 1));
  desc.insert(desc.end(), name.begin(), name.end());
  // The zeros are the name's terminator (1), the Unicode language and count (8), the ScriptCode
  // code and count (3) and its fixed 67-byte field.
  desc.insert(desc.end(), size_t{1} + 8 + 3 + 67, 0);
  const Bytes cprt{'t', 'e', 'x', 't', 0, 0, 0, 0, 'n', 'o', 'n', 'e', 0};
  // A curv with a count of 1 holds one u8Fixed8 gamma instead of a table: 563 is stored as 0x02,
  // 0x33 and means 563 / 256, about 2.2.
  const Bytes curve{'c',
                    'u',
                    'r',
                    'v',
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    1,
                    static_cast<uint8_t>(gamma_u8_fixed8 >> 8),
                    static_cast<uint8_t>(gamma_u8_fixed8)};
  // rTRC must stay last, because the shared entries below copy the table entry just before them.
  const std::pair<const char*, Bytes> tags[] = {
      {"desc", desc},
      {"cprt", cprt},
      {"rXYZ", xyz(colorants[0])},
      {"gXYZ", xyz(colorants[1])},
      {"bXYZ", xyz(colorants[2])},
      {"rTRC", curve},
  };
  const char* shared[] = {"gTRC", "bTRC"};
  constexpr size_t kHeader = 128;
  const size_t count = std::size(tags) + std::size(shared);
  Bytes out(kHeader, 0);
  put32(out, 8, 0x02200000);
  // Fills three adjacent 4-byte fields at once: device class, colour space and connection space.
  std::memcpy(&out[12], "scnrRGB XYZ ", 12);
  std::memcpy(&out[36], "acsp", 4);
  put32(out, 68, fixed(0.9642));
  put32(out, 72, fixed(1.0));
  put32(out, 76, fixed(0.8249));
  PutBe32(out, static_cast<uint32_t>(count));
  const size_t table = out.size();
  // The whole tag table is reserved before any data is appended, so the offsets are final when
  // recorded. Eight tags take 96 bytes, which puts the first data at 128 + 4 + 96 = 228.
  out.resize(table + 12 * count, 0);
  size_t entry = table;
  for (const auto& [signature, data] : tags) {
    while (out.size() % 4 != 0) out.push_back(0);
    std::memcpy(&out[entry], signature, 4);
    put32(out, entry + 4, static_cast<uint32_t>(out.size()));
    // The recorded size leaves out the padding that aligns the next tag to four bytes.
    put32(out, entry + 8, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    entry += 12;
  }
  // gTRC and bTRC: rTRC's offset and size again.
  for (const char* signature : shared) {
    std::memcpy(&out[entry], signature, 4);
    // entry - 8 is the previous entry's offset and size, past its 4-byte signature. gTRC copies
    // from rTRC, and bTRC from gTRC, so all three point at one block.
    std::memcpy(&out[entry + 4], &out[entry - 8], 8);
    entry += 12;
  }
  while (out.size() % 4 != 0) out.push_back(0);
  // The header's total size can only be filled in once the last padding is in place.
  put32(out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

std::vector<uint8_t> LcmsToSrgb(const Bytes& profile, const std::vector<uint8_t>& rgba, bool floating_point) {
  // Starting from a copy keeps alpha, which neither path below writes, and returns the input
  // unchanged when the profile cannot be opened or no transform can be made.
  std::vector<uint8_t> out = rgba;
  cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  if (!source) return out;
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  const bool perceptual = cmsIsCLUT(source, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT);
  const cmsUInt32Number format = floating_point ? TYPE_RGBA_FLT : TYPE_RGBA_8;
  cmsHTRANSFORM transform =
      cmsCreateTransform(source, format, srgb, format, perceptual ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC,
                         perceptual ? 0 : cmsFLAGS_BLACKPOINTCOMPENSATION);
  if (transform && !floating_point) {
    cmsDoTransform(transform, rgba.data(), out.data(), static_cast<cmsUInt32Number>(rgba.size() / 4));
  } else if (transform) {
    // lcms2 takes floating-point RGB as 0..1, so the bytes are scaled down first and the results
    // are clamped and scaled back.
    std::vector<float> samples(rgba.begin(), rgba.end());
    for (float& v : samples) v /= 255.0f;
    cmsDoTransform(transform, samples.data(), samples.data(), static_cast<cmsUInt32Number>(rgba.size() / 4));
    for (size_t i = 0; i < out.size(); ++i) {
      if (i % 4 != 3) out[i] = static_cast<uint8_t>(std::lround(std::clamp(samples[i], 0.0f, 1.0f) * 255.0f));
    }
  }
  if (transform) cmsDeleteTransform(transform);
  cmsCloseProfile(srgb);
  cmsCloseProfile(source);
  return out;
}

// Precision must be at least 8, since the picture's bytes are shifted up by precision - 8.
Bytes WriteJp2Picture(const Picture& picture, const Bytes& profile, int precision) {
  opj_image_cmptparm_t params[3];
  for (opj_image_cmptparm_t& p : params) {
    std::memset(&p, 0, sizeof p);
    p.dx = p.dy = 1;
    p.w = static_cast<OPJ_UINT32>(picture.width);
    p.h = static_cast<OPJ_UINT32>(picture.height);
    p.prec = static_cast<OPJ_UINT32>(precision);
  }
  opj_image_t* image = opj_image_create(3, params, OPJ_CLRSPC_SRGB);
  if (!image) return {};
  image->x1 = static_cast<OPJ_UINT32>(picture.width);
  image->y1 = static_cast<OPJ_UINT32>(picture.height);
  const int low_bits = precision - 8;
  for (size_t i = 0; i < picture.rgba.size() / 4; ++i) {
    for (int c = 0; c < 3; ++c) {
      // At 12 bits the mask is 15, so pixel 1 of red gets 37 & 15 = 5 and a byte of 200 becomes
      // 200 << 4 | 5 = 3205, whose top 8 bits are again 200. At 8 bits the mask is 0 and the
      // sample is the plain byte.
      const int pattern = static_cast<int>((i * 37 + static_cast<size_t>(c) * 89) & ((size_t{1} << low_bits) - 1));
      image->comps[c].data[i] = picture.rgba[4 * i + c] << low_bits | pattern;
    }
  }
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  // A rate of 0 asks for no compression limit on the single layer, which keeps the coding
  // lossless.
  parameters.tcp_rates[0] = 0;
  parameters.cp_disto_alloc = 1;
  parameters.tcp_mct = 1;
  parameters.numresolution = 3;
  const Bytes file = EncodeWithOpenJpeg(image, &parameters, OPJ_CODEC_JP2);
  opj_image_destroy(image);
  return profile.empty() ? file : WithProfileColourBox(file, profile);
}

Rgb ConvertRgb(const RgbSpace& from, const Rgb& rgb) {
  Vector linear{};
  for (int c = 0; c < 3; ++c) linear[c] = Decode(from, rgb[c] / 255.0);
  return XyzToSrgb(Multiply(RgbToXyz(from), linear));
}

Rgb LabToSrgb(double l, double a, double b, double white_x, double white_y) {
  // The inverse of CIELab's f: a cube above 6/29 and a straight line below. Both give 216/24389 at
  // the join, so the curve has no step there.
  const auto finv = [](double t) { return t > 6.0 / 29.0 ? t * t * t : 3.0 * 36.0 / 841.0 * (t - 4.0 / 29.0); };
  const double fy = (l + 16.0) / 116.0;
  const Vector white = WhiteXyz(white_x, white_y);
  const Vector xyz{white[0] * finv(fy + a / 500.0), white[1] * finv(fy), white[2] * finv(fy - b / 200.0)};
  // Bradford: cone responses scaled from the source white to D65.
  const Matrix bradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const Vector from = Multiply(bradford, white);
  const Vector to = Multiply(bradford, WhiteXyz(kSrgbSpace.white[0], kSrgbSpace.white[1]));
  Vector cone = Multiply(bradford, xyz);
  // The source white itself lands exactly on D65's cone responses, so L = 100 with a = b = 0 comes
  // out as sRGB white.
  for (int c = 0; c < 3; ++c) cone[c] *= to[c] / from[c];
  return XyzToSrgb(Multiply(Inverse(bradford), cone));
}

std::vector<Rgb> CmykThroughProfile(const Bytes& profile, const std::vector<uint8_t>& cmyk, bool inverted) {
  cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // The REV format reads 255 as no ink and 0 as full ink.
  cmsHTRANSFORM transform = cmsCreateTransform(source, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb, TYPE_RGB_8,
                                               INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  // Four ink bytes become three RGB bytes. The buffer starts at zero, so without a transform the
  // result is black for each pixel.
  std::vector<uint8_t> out(cmyk.size() / 4 * 3);
  if (transform) cmsDoTransform(transform, cmyk.data(), out.data(), static_cast<cmsUInt32Number>(cmyk.size() / 4));
  if (transform) cmsDeleteTransform(transform);
  cmsCloseProfile(srgb);
  if (source) cmsCloseProfile(source);
  std::vector<Rgb> rgb;
  for (size_t i = 0; i < out.size(); i += 3) rgb.push_back({out[i], out[i + 1], out[i + 2]});
  return rgb;
}

Bytes WriteJpegBytes(const std::vector<uint8_t>& samples, int width, int height, int components, const Bytes& profile) {
  JpegOptions options;
  // Any count other than 1 or 3 is treated as CMYK.
  options.in_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  options.components = components;
  options.quality = 100;
  options.icc = profile.empty() ? nullptr : profile.data();
  options.icc_length = profile.size();
  return MakeJpeg(options, width, height, samples);
}

Bytes WriteJpegPicture(const Picture& picture, const Bytes& profile) {
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(picture.width) * picture.height * 3);
  // Copies the first three bytes of each pixel and drops alpha.
  for (size_t i = 0; i < picture.rgba.size(); i += 4) rgb.insert(rgb.end(), &picture.rgba[i], &picture.rgba[i + 3]);
  return WriteJpegBytes(rgb, picture.width, picture.height, 3, profile);
}

Bytes WritePngPicture(const Picture& picture, const Bytes& profile, bool grey, int bit_depth) {
  const int channels = grey ? 1 : 3;
  const int bytes_per_sample = bit_depth == 16 ? 2 : 1;
  const size_t row_bytes = static_cast<size_t>(picture.width) * channels * bytes_per_sample;
  std::vector<uint8_t> data(row_bytes * picture.height);
  std::vector<png_bytep> rows(static_cast<size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    // The row pointers point into data, which must not be resized before the rows are written.
    png_bytep row = rows[static_cast<size_t>(y)] = &data[static_cast<size_t>(y) * row_bytes];
    for (int x = 0; x < picture.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        png_bytep sample = row + (x * channels + c) * bytes_per_sample;
        // PNG stores 16-bit samples high byte first. A grey picture takes only channel 0, the red
        // one.
        sample[0] = picture.Pixel(x, y)[c];
        // The cast wraps the pattern to a byte. At x = 1, y = 0, c = 0 it is 37, so a picture byte
        // of 200 is stored as 200 * 256 + 37 = 51237.
        if (bytes_per_sample == 2) sample[1] = static_cast<uint8_t>(x * 37 + y * 11 + c * 89);
      }
    }
  }
  // The rows are written to a temporary file, read back into memory, and the file disappears when
  // closed.
  FILE* file = std::tmpfile();
  if (!file) return {};
  Bytes bytes;
  const PngLayout layout{grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, bit_depth, false, profile};
  if (WritePngRows(file, rows.data(), picture.width, picture.height, layout)) {
    bytes.resize(static_cast<size_t>(std::ftell(file)));
    std::rewind(file);
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
  }
  std::fclose(file);
  return bytes;
}

Bytes InsertPngChunk(const Bytes& png, const char* type, const Bytes& data) {
  // The 8-byte signature, IHDR's length and type (8), its data (13) and its CRC (4) make 33. The
  // input must be at least that long and the type four characters.
  constexpr size_t kAfterIhdr = 8 + 8 + 13 + 4;
  Bytes chunk;
  PutBe32(chunk, static_cast<uint32_t>(data.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // A PNG chunk's CRC covers the type and the data but not the length, so the first four bytes are
  // skipped.
  PutBe32(chunk, static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
  Bytes out(png.begin(), png.begin() + kAfterIhdr);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + kAfterIhdr, png.end());
  return out;
}

Bytes IccpChunkData(const Bytes& profile) {
  Bytes data{'i', 'c', 'c', 0, 0};
  // compressBound gives the worst case for the buffer; compress then sets length to the bytes
  // really used, and only those are appended.
  uLongf length = compressBound(static_cast<uLong>(profile.size()));
  Bytes packed(length);
  compress(packed.data(), &length, profile.data(), static_cast<uLong>(profile.size()));
  data.insert(data.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(length));
  return data;
}

}  // namespace pixolind::test
