// SPDX-License-Identifier: GPL-3.0-or-later
// Colour as shot: pictures with a Display P3 or Adobe RGB profile come out as the matrix math
// predicts; sRGB-tagged pictures and damaged profiles load exactly like the untagged picture;
// grey and CMYK profiles apply; transparent edges blend toward white in the shrink.
#include "image/colour_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/codec_registry.h"
#include "image/image_store.h"
#include "image/save_image.h"
#include "image/scale_image.h"
#include "jobs/shrink_jobs.h"
#include "support/colour_fixtures.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

// After <cstdio>: the library header uses FILE and size_t without declaring them.
#include <jpeglib.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace pixolind {
namespace {

using test::Bytes;
using test::Picture;
using test::Rgb;

constexpr int kSwatch = 16;  // one JPEG block of 16 x 16: solid swatches decode nearly exactly

// One swatch of each colour, side by side.
Picture Swatches(const std::vector<Rgb>& colours) {
  Picture picture = test::MakeSolidPicture(kSwatch * static_cast<int>(colours.size()), kSwatch, 0, 0, 0);
  for (int y = 0; y < kSwatch; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const Rgb& c = colours[static_cast<size_t>(x / kSwatch)];
      for (int i = 0; i < 3; ++i) picture.Pixel(x, y)[i] = static_cast<uint8_t>(c[i]);
    }
  }
  return picture;
}

Rgb CentreOf(const test::LoadedImage& image, int swatch) {
  const uint8_t* p = image.Pixel(swatch * kSwatch + kSwatch / 2, kSwatch / 2);
  return {p[0], p[1], p[2]};
}

void ExpectNear(const Rgb& got, const Rgb& want, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(std::abs(got[i] - want[i]), tolerance)
        << "got (" << got[0] << ", " << got[1] << ", " << got[2] << "), expected (" << want[0] << ", " << want[1]
        << ", " << want[2] << ")";
  }
}

test::LoadedImage Load(const Bytes& bytes, const char* name) {
  EXPECT_FALSE(bytes.empty()) << "the library could not write the fixture";
  return test::LoadImageBytes(bytes, name);
}

// Saturated, mid and near-neutral colours; (234, 51, 35) is about sRGB's own red in P3
// numbers, (255, 0, 0) lies beyond sRGB in both spaces and clips.
const std::vector<Rgb> kColours = {{234, 51, 35},   {255, 0, 0},  {60, 160, 90},   {100, 150, 200},
                                   {128, 128, 128}, {20, 20, 20}, {250, 240, 200}, {0, 0, 255}};

TEST(ColourProfileTest, WideGamutPicturesComeOutAsTheMatrixMathPredicts) {
  struct Case {
    const char* name;
    const test::RgbSpace* space;
    bool png;
  };
  const Case cases[] = {
      {"DisplayP3Jpeg", &test::kDisplayP3Space, false},
      {"AdobeRgbJpeg", &test::kAdobeRgbSpace, false},
      {"DisplayP3Png", &test::kDisplayP3Space, true},
      {"AdobeRgbPng", &test::kAdobeRgbSpace, true},
  };
  const Picture picture = Swatches(kColours);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes profile = test::MakeRgbProfile(*c.space, c.name);
    const char* file = c.png ? "photo.png" : "photo.jpg";
    const auto write = [&](const Bytes& embedded) {
      return c.png ? test::WritePngPicture(picture, embedded) : test::WriteJpegPicture(picture, embedded);
    };
    // The untagged twin gives the decoded samples, which the profile then describes.
    const test::LoadedImage untagged = Load(write({}), file);
    const test::LoadedImage tagged = Load(write(profile), file);
    ASSERT_TRUE(untagged.ok);
    ASSERT_TRUE(tagged.ok);
    for (size_t i = 0; i < kColours.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectNear(CentreOf(tagged, static_cast<int>(i)),
                 test::ConvertRgb(*c.space, CentreOf(untagged, static_cast<int>(i))), 1);
    }
  }
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int* max_difference) {
  double squares = 0;
  *max_difference = 0;
  for (size_t i = 0; i < a.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) {
      const int d = int{a[i + c]} - int{b[i + c]};
      squares += d * d;
      *max_difference = std::max(*max_difference, std::abs(d));
    }
  }
  const double mean = squares / static_cast<double>(a.size() / 4 * 3);
  return mean == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

// A scanner's colorants (D50 XYZ of red, green and blue).
const test::Colorants kScannerColorants{{{0.46, 0.24, 0.02}, {0.36, 0.70, 0.10}, {0.14, 0.06, 0.71}}};

// The scanner's profile with its colorants scaled to a white of Y = 10 instead of 1: far from
// sRGB's, they make terms of lcms2's 8-bit fixed-point matrix overflow, and the picture came
// out in colours at random.
Bytes UnscaledScannerProfile() {
  test::Colorants unscaled = kScannerColorants;
  for (auto& colorant : unscaled) {
    for (double& component : colorant) component *= 10.0;
  }
  return test::MakeScannerProfile(unscaled, 0x01CD);
}

// Profiles of every construction, carried by a PNG (iCCP, 8 and 16 bits a sample), a JPEG (APP2)
// and a JP2 (colour box, method 2; 8 and 16 bits), convert as lcms2's own transform converts the
// same decoded samples: dark and bright colours, saturated and grey, within 1 everywhere.
// Matrix/TRC profiles as lcms2 computes in floating point; colour-table profiles as its 8-bit
// transform, which the load runs (its resampled table departs from the floating-point result
// by up to 20 where colours clip at sRGB's edge).
TEST(ColourProfileTest, ProfilesOfEveryConstructionConvertAsLcmsDoes) {
  using test::CurveKind;
  constexpr uint32_t kScanner = 0x73636E72, kDisplay = 0x6D6E7472;
  const test::RgbSpace& adobe = test::kAdobeRgbSpace;
  const test::RgbSpace& p3 = test::kDisplayP3Space;
  const test::ProfileRecipe recipes[] = {
      // A scanner's profile: one gamma value shared by the three curve tags, no white point.
      {"ScannerGammaSharedNoWhite", &adobe, CurveKind::kGamma, 1.8, true, false, 2.2, kScanner},
      {"ScannerLinearSharedNoWhite", &adobe, CurveKind::kGamma, 1.0, true, false, 2.2, kScanner},
      {"GammaSeparateCurves", &p3, CurveKind::kGamma, 2.2, false, true, 2.2, kDisplay},
      {"GammaV4NoWhite", &adobe, CurveKind::kGamma, 2.2, true, false, 4.3, kScanner},
      {"ParametricV4", &p3, CurveKind::kParametric, 2.4, true, true, 4.3, kDisplay},
      {"ParametricV2NoWhite", &adobe, CurveKind::kParametric, 2.2, false, false, 2.1, kScanner},
      {"TableSharedNoWhite", &adobe, CurveKind::kTable, 1.8, true, false, 2.2, kScanner},
      {"TableSeparateV4", &p3, CurveKind::kTable, 2.2, false, true, 4.3, kDisplay},
      {"ColourTablesV2", &adobe, CurveKind::kColourTables, 1.8, true, true, 2.1, kScanner},
      {"ColourTablesV4", &p3, CurveKind::kColourTables, 2.2, true, true, 4.3, kScanner},
  };
  struct Row {
    std::string name;
    Bytes profile;
    bool tables;
  };
  std::vector<Row> profiles;
  for (const test::ProfileRecipe& recipe : recipes) {
    profiles.push_back({recipe.name, test::MakeProfile(recipe), recipe.curve == CurveKind::kColourTables});
  }
  // Scanner profiles as scanner software writes them (curve shared by tag offset, v2.2, no white
  // point), gamma 1.8 and linear.
  profiles.push_back({"ScannerByteForByte", test::MakeScannerProfile(kScannerColorants, 0x01CD), false});
  profiles.push_back({"ScannerLinear", test::MakeScannerProfile(kScannerColorants, 0x0100), false});
  profiles.push_back({"ScannerUnscaledColorants", UnscaledScannerProfile(), false});
  // Swatches of deep shadows, mid tones, highlights and saturated colours above a smooth
  // picture tall enough for rows to be converted while the decoder goes on.
  std::vector<Rgb> colours;
  for (const int v : {0, 3, 9, 20, 45, 90, 160, 230, 252, 255}) {
    colours.push_back({v, v, v});
    colours.push_back({v, v / 3, v / 7});
    colours.push_back({v / 5, v / 2, v});
  }
  Picture picture = test::MakeTestPicture(kSwatch * 30, 100);
  const Picture swatches = Swatches(colours);
  std::copy(swatches.rgba.begin(), swatches.rgba.end(), picture.rgba.begin());
  struct Carrier {
    const char* name;
    const char* file;
    Bytes (*write)(const Picture&, const Bytes&);
  };
  const Carrier carriers[] = {
      {"Png", "photo.png", [](const Picture& p, const Bytes& profile) { return test::WritePngPicture(p, profile); }},
      {"Png16", "photo.png",
       [](const Picture& p, const Bytes& profile) { return test::WritePngPicture(p, profile, false, 16); }},
      {"Jpeg", "photo.jpg", [](const Picture& p, const Bytes& profile) { return test::WriteJpegPicture(p, profile); }},
      {"Jp2", "photo.jp2", [](const Picture& p, const Bytes& profile) { return test::WriteJp2Picture(p, profile); }},
      {"Jp2Precision16", "photo.jp2",
       [](const Picture& p, const Bytes& profile) { return test::WriteJp2Picture(p, profile, 16); }},
  };
  for (const Row& row : profiles) {
    SCOPED_TRACE(row.name);
    const Bytes& profile = row.profile;
    ASSERT_FALSE(profile.empty());
    for (const Carrier& carrier : carriers) {
      SCOPED_TRACE(carrier.name);
      // The untagged twin gives the decoded samples that the profile describes.
      const test::LoadedImage untagged = Load(carrier.write(picture, {}), carrier.file);
      const test::LoadedImage tagged = Load(carrier.write(picture, profile), carrier.file);
      ASSERT_TRUE(untagged.ok);
      ASSERT_TRUE(tagged.ok);
      const std::vector<uint8_t> expected = test::LcmsToSrgb(profile, untagged.rgba, !row.tables);
      ASSERT_NE(expected, untagged.rgba) << "the profile should change the picture";
      int max_difference = 0;
      const double psnr = Psnr(tagged.rgba, expected, &max_difference);
      EXPECT_LE(max_difference, 1) << "PSNR " << psnr << " dB";
    }
  }
}

// The whole shrink as the batch command runs it: a scanned PNG and JPEG, large enough to be
// resized, come out as their twin does, an untagged picture of the same decoded samples
// converted by lcms2 in floating point and shrunk alike.
TEST(ColourProfileTest, ShrunkScansComeOutAsTheirConvertedTwin) {
  test::InitCodecsOnce();
  const Bytes profile = UnscaledScannerProfile();
  const Picture picture = test::MakeTestPicture(2100, 600);
  const struct {
    const char* name;
    Bytes tagged, untagged;
  } sources[] = {
      {"scan.png", test::WritePngPicture(picture, profile), test::WritePngPicture(picture)},
      {"scan.jpg", test::WriteJpegPicture(picture, profile), test::WriteJpegPicture(picture)},
  };
  ScriptedPlatform platform;
  SetCurrentPlatform(&platform);
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    test::TempDir dir;
    const test::LoadedImage decoded = Load(source.untagged, source.name);
    ASSERT_TRUE(decoded.ok);
    const Picture twin{decoded.width, decoded.height, test::LcmsToSrgb(profile, decoded.rgba)};
    test::WriteFileBytes(dir.File(source.name), source.tagged);
    test::WriteFileBytes(dir.File("twin.png"), test::WritePngPicture(twin));
    const ShrinkSettings jpeg_best{3, 10};
    const ShrinkResult shrunk = ShrinkImageFile(dir.File(source.name), dir.File("compres_scan"), jpeg_best);
    const ShrinkResult expected = ShrinkImageFile(dir.File("twin.png"), dir.File("compres_twin"), jpeg_best);
    const test::LoadedImage out = test::LoadImagePath(shrunk.output);
    const test::LoadedImage want = test::LoadImagePath(expected.output);
    ASSERT_TRUE(out.ok);
    ASSERT_TRUE(want.ok);
    ASSERT_EQ(out.width, 1050);
    ASSERT_EQ(want.width, out.width);
    // Samples within 1 of the twin's before the shrink give all but the same output (above 60 dB);
    // colours converted wrongly, around 10 dB.
    int max_difference = 0;
    EXPECT_GE(Psnr(out.rgba, want.rgba, &max_difference), 40.0);
  }
  SetCurrentPlatform(nullptr);
}

// WebP (lossless, with an ICCP chunk set by libwebpmux) and TIFF (with its ICC profile tag)
// of the swatches, the profile embedded when not empty.
Bytes WriteWebpPicture(const Picture& picture, const Bytes& profile) {
  uint8_t* encoded = nullptr;
  const size_t size =
      WebPEncodeLosslessRGBA(picture.rgba.data(), picture.width, picture.height, picture.width * 4, &encoded);
  Bytes out;
  if (size == 0) return out;
  WebPMux* mux = WebPMuxNew();
  const WebPData image{encoded, size};
  const WebPData icc{profile.data(), profile.size()};
  WebPData assembled{nullptr, 0};
  if (mux && WebPMuxSetImage(mux, &image, 1) == WEBP_MUX_OK &&
      (profile.empty() || WebPMuxSetChunk(mux, "ICCP", &icc, 1) == WEBP_MUX_OK) &&
      WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK) {
    out.assign(assembled.bytes, assembled.bytes + assembled.size);
  }
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  WebPFree(encoded);
  return out;
}

Bytes WriteTiffPicture(const Picture& picture, const Bytes& profile) {
  test::TempDir dir;
  const std::string path = dir.File("swatches.tif");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return {};
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(picture.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(picture.height));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(picture.height));
  if (!profile.empty()) TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
  std::vector<uint8_t> row(static_cast<size_t>(picture.width) * 3);
  bool ok = true;
  for (int y = 0; ok && y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      std::memcpy(&row[static_cast<size_t>(x) * 3], &picture.rgba[(static_cast<size_t>(y) * picture.width + x) * 4], 3);
    }
    ok = TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  TIFFClose(tiff);
  return ok ? test::ReadFileBytes(path) : Bytes{};
}

Bytes WriteHeicPicture(const Picture& picture, const Bytes& profile) {
  test::TempDir dir;
  test::HeifWriteOptions options;
  options.icc_profile = profile;
  const std::string path = dir.File("swatches.heic");
  return test::WriteHeifFile(path, picture, options) ? test::ReadFileBytes(path) : Bytes{};
}

// The phone and web formats carry profiles too: each converts like the JPEG and PNG above.
TEST(ColourProfileTest, HeifWebpAndTiffProfilesAreApplied) {
  struct Case {
    const char* name;
    const char* file;
    std::function<Bytes(const Picture&, const Bytes&)> write;
  };
  const Case cases[] = {
      {"WebP", "photo.webp", WriteWebpPicture},
      {"TIFF", "photo.tif", WriteTiffPicture},
      {"HEIC", "photo.heic", WriteHeicPicture},
  };
  const Picture picture = Swatches(kColours);
  const Bytes profile = test::MakeRgbProfile(test::kDisplayP3Space, "Display P3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "HEIC" && test::HeifEncoderName(test::HeifCodec::kHevc).empty()) continue;
    const test::LoadedImage untagged = Load(c.write(picture, {}), c.file);
    const test::LoadedImage tagged = Load(c.write(picture, profile), c.file);
    ASSERT_TRUE(untagged.ok);
    ASSERT_TRUE(tagged.ok);
    for (size_t i = 0; i < kColours.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectNear(CentreOf(tagged, static_cast<int>(i)),
                 test::ConvertRgb(test::kDisplayP3Space, CentreOf(untagged, static_cast<int>(i))), 1);
    }
  }
}

// The second APP2 marker of the JPEG removed: the profile's chunk sequence has a gap.
Bytes WithoutSecondApp2(const Bytes& jpeg) {
  int seen = 0;
  for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
    const size_t length = 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    if (jpeg[at + 1] == 0xE2 && ++seen == 2) {
      Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
      out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at + length), jpeg.end());
      return out;
    }
    at += length;
  }
  return {};
}

std::vector<uint8_t> CmykSamples(int width, int height) {
  std::vector<uint8_t> samples;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int block = x / kSwatch;
      samples.insert(samples.end(), {static_cast<uint8_t>(255 - block * 30), static_cast<uint8_t>(40 + block * 25),
                                     static_cast<uint8_t>(200 - block * 11), static_cast<uint8_t>(255 - block * 9)});
    }
  }
  return samples;
}

// Every picture here must load byte for byte like its untagged twin: profiles that are sRGB
// by content (whatever their name), and profiles that cannot be used.
TEST(ColourProfileTest, SrgbAndUnusableProfilesLoadLikeTheUntaggedPicture) {
  const Picture picture = test::MakeTestPicture(48, 32);
  const Bytes srgb = test::MakeSrgbProfile();
  const Bytes p3 = test::MakeRgbProfile(test::kDisplayP3Space, "Display P3");
  const Bytes cmyk = test::MakeCmykProfile();
  Bytes scrambled_tags = p3;
  for (size_t i = 132; i < std::min<size_t>(scrambled_tags.size(), 200); ++i) scrambled_tags[i] = 0xEE;
  // sRGB with its primaries a little off, as profiles with rounded colorants have it: lcms2
  // then moves some colours by 1, and the profile still counts as sRGB.
  test::RgbSpace near_srgb = test::kSrgbSpace;
  near_srgb.red[0] += 0.00015;
  near_srgb.green[1] += 0.00015;
  Bytes garbage(600);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);

  const std::vector<uint8_t> cmyk_samples = CmykSamples(4 * kSwatch, kSwatch);
  const Bytes cmyk_untagged = test::WriteJpegBytes(cmyk_samples, 4 * kSwatch, kSwatch, 4);
  const Bytes cmyk_tagged = test::WriteJpegBytes(cmyk_samples, 4 * kSwatch, kSwatch, 4, cmyk);

  const Bytes jpeg = test::WriteJpegPicture(picture);
  const Bytes png = test::WritePngPicture(picture);
  const Picture grey_picture = test::MakeTestPicture(40, 24, 7);
  const Bytes grey_png = test::WritePngPicture(grey_picture, {}, true);
  struct Case {
    const char* name;
    Bytes file;
    const Bytes* twin;
    const char* file_name;
  };
  const Case cases[] = {
      {"SrgbJpeg", test::WriteJpegPicture(picture, srgb), &jpeg, "a.jpg"},
      {"SrgbUnderAnotherNameJpeg", test::WriteJpegPicture(picture, test::MakeRgbProfile(near_srgb, "Camera")), &jpeg,
       "a.jpg"},
      {"SampledSrgbJpeg", test::WriteJpegPicture(picture, test::MakeSampledSrgbProfile()), &jpeg, "a.jpg"},
      {"SrgbPng", test::WritePngPicture(picture, srgb), &png, "a.png"},
      {"GreyProfileWithTheSrgbCurvePng", test::WritePngPicture(grey_picture, test::MakeGreyProfile(0), true), &grey_png,
       "a.png"},
      {"TruncatedProfileJpeg", test::WriteJpegPicture(picture, Bytes(p3.begin(), p3.begin() + 300)), &jpeg, "a.jpg"},
      {"HeaderOnlyProfileJpeg", test::WriteJpegPicture(picture, Bytes(p3.begin(), p3.begin() + 128)), &jpeg, "a.jpg"},
      {"ScrambledTagTableJpeg", test::WriteJpegPicture(picture, scrambled_tags), &jpeg, "a.jpg"},
      {"GarbageProfileJpeg", test::WriteJpegPicture(picture, garbage), &jpeg, "a.jpg"},
      {"CmykProfileOnRgbJpeg", test::WriteJpegPicture(picture, cmyk), &jpeg, "a.jpg"},
      {"GreyProfileOnRgbJpeg", test::WriteJpegPicture(picture, test::MakeGreyProfile(1.8)), &jpeg, "a.jpg"},
      {"DamagedIccpStreamPng", test::InsertPngChunk(png, "iCCP", {'i', 'c', 'c', 0, 0, 0x78, 0x9C, 1, 2, 3, 4, 5}),
       &png, "a.png"},
      {"GarbageProfileCmykJpeg", test::WriteJpegBytes(cmyk_samples, 4 * kSwatch, kSwatch, 4, garbage), &cmyk_untagged,
       "a.jpg"},
      {"CmykProfileChunkMissingJpeg", WithoutSecondApp2(cmyk_tagged), &cmyk_untagged, "a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::LoadedImage twin = Load(*c.twin, c.file_name);
    const test::LoadedImage loaded = Load(c.file, c.file_name);
    ASSERT_TRUE(twin.ok);
    ASSERT_TRUE(loaded.ok);
    EXPECT_TRUE(loaded.rgba == twin.rgba);
  }
}

// A grey profile of gamma 1.8 instead of the sRGB curve: grey g shows as sRGB's encoding of
// (g / 255)^1.8.
TEST(ColourProfileTest, GreyProfileAppliesToGreyPictures) {
  const std::vector<Rgb> greys = {{0, 0, 0},       {30, 30, 30},    {64, 64, 64},
                                  {128, 128, 128}, {200, 200, 200}, {255, 255, 255}};
  const Picture picture = Swatches(greys);
  const Bytes profile = test::MakeGreyProfile(1.8);
  std::vector<uint8_t> grey_samples;
  for (size_t i = 0; i < picture.rgba.size(); i += 4) grey_samples.push_back(picture.rgba[i]);
  const struct {
    const char* name;
    Bytes untagged, tagged;
    const char* file;
  } cases[] = {
      {"Png", test::WritePngPicture(picture, {}, true), test::WritePngPicture(picture, profile, true), "g.png"},
      {"Jpeg", test::WriteJpegBytes(grey_samples, picture.width, picture.height, 1),
       test::WriteJpegBytes(grey_samples, picture.width, picture.height, 1, profile), "g.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::LoadedImage untagged = Load(c.untagged, c.file);
    const test::LoadedImage tagged = Load(c.tagged, c.file);
    ASSERT_TRUE(untagged.ok);
    ASSERT_TRUE(tagged.ok);
    for (size_t i = 0; i < greys.size(); ++i) {
      SCOPED_TRACE(i);
      const double linear = std::pow(CentreOf(untagged, static_cast<int>(i))[0] / 255.0, 1.8);
      const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
      const int want = static_cast<int>(std::floor(encoded * 255.0 + 0.5));
      ExpectNear(CentreOf(tagged, static_cast<int>(i)), Rgb{want, want, want}, 1);
    }
  }
}

// libjpeg's own CMYK samples of the file (as stored: Adobe, inverted).
std::vector<uint8_t> StoredCmyk(const Bytes& jpeg) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_CMYK;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  std::vector<uint8_t> samples(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = samples.data() + static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return samples;
}

TEST(ColourProfileTest, CmykJpegConvertsThroughItsProfile) {
  const int width = 6 * kSwatch;
  const Bytes profile = test::MakeCmykProfile();
  ASSERT_FALSE(profile.empty());
  const Bytes file = test::WriteJpegBytes(CmykSamples(width, kSwatch), width, kSwatch, 4, profile);
  const std::vector<uint8_t> stored = StoredCmyk(file);
  const test::LoadedImage loaded = Load(file, "print.jpg");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.file_depth, 32);
  const std::vector<Rgb> expected = test::CmykThroughProfile(profile, stored, true);
  for (int i = 0; i < width / kSwatch; ++i) {
    SCOPED_TRACE(i);
    ExpectNear(CentreOf(loaded, i), expected[static_cast<size_t>(kSwatch / 2) * width + i * kSwatch + kSwatch / 2], 1);
    EXPECT_EQ(loaded.Pixel(i * kSwatch, 0)[3], 255);
  }
}

// Rows converted while the decoder runs (JPEG, and PNG's opaque rows widened by libpng), bands
// of rows on several threads, and every vector level the CPU runs give the bytes of the plain
// loop on one thread applied to the decoded picture afterwards: no row converted twice or
// missed.
TEST(ColourProfileTest, ThreadsAndVectorLevelsDoNotChangeTheResult) {
  const Bytes profile = test::MakeRgbProfile(test::kAdobeRgbSpace, "Adobe RGB");
  const test::Picture picture = test::MakeTestPicture(900, 700);
  struct Case {
    const char* name;
    Bytes tagged;
    Bytes untagged;
  };
  const Case cases[] = {
      {"big.jpg", test::WriteJpegPicture(picture, profile), test::WriteJpegPicture(picture)},
      {"big.png", test::WritePngPicture(picture, profile), test::WritePngPicture(picture)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetColourTuning(1, VectorLevel::kScalar);
    const test::LoadedImage one = Load(c.tagged, c.name);
    ASSERT_TRUE(one.ok);
    for (VectorLevel level = VectorLevel::kScalar; level <= CpuVectorLevel();
         level = static_cast<VectorLevel>(static_cast<int32_t>(level) + 1)) {
      SCOPED_TRACE(VectorLevelName(level));
      SetColourTuning(3, level);
      EXPECT_TRUE(Load(c.tagged, c.name).rgba == one.rgba);
    }
    test::LoadedImage untagged = Load(c.untagged, c.name);
    ASSERT_TRUE(untagged.ok);
    EXPECT_FALSE(one.rgba == untagged.rgba);
    SourceColour colour;
    colour.icc_profile = profile.data();
    colour.icc_length = static_cast<uint32_t>(profile.size());
    ApplySrgbConversionRows(PrepareSrgbConversion(colour), untagged.rgba.data(), untagged.width, untagged.height);
    SetColourTuning(0);
    EXPECT_TRUE(one.rgba == untagged.rgba);
  }
}

// --- Transparent edges -------------------------------------------------------------------

TEST(FlattenOverWhiteTest, CompositesOnlyPicturesWithTransparency) {
  test::InitCodecsOnce();
  struct Case {
    const char* name;
    std::vector<uint8_t> in, out;
  };
  const Case cases[] = {
      {"OpaqueUntouched", {10, 20, 30, 255, 0, 0, 0, 255}, {10, 20, 30, 255, 0, 0, 0, 255}},
      {"TransparentBlackBecomesWhite", {10, 20, 30, 255, 0, 0, 0, 0}, {10, 20, 30, 255, 255, 255, 255, 255}},
      // (c x a + (255 - a) x 255) / 255, remainder dropped, as the save composites.
      {"HalfAlpha", {200, 100, 0, 128, 0, 0, 0, 255}, {227, 177, 127, 255, 0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image* image = AllocateImage(kNewDynamicImage, 2, 1, 0, 0);
    ASSERT_NE(image, nullptr);
    std::memcpy(ImagePixels(image), c.in.data(), 8);
    EXPECT_EQ(FlattenImageOverWhite(ImageHandle(image)), 1);
    EXPECT_EQ(std::vector<uint8_t>(ImagePixels(image), ImagePixels(image) + 8), c.out);
    ReleaseImage(ImageHandle(image));
  }
  EXPECT_EQ(FlattenImageOverWhite(12345), 0);
}

// Discs of a colour with soft edges on a background of transparent black, shrunk to PNG:
// no output pixel may be darker than both the disc's colour and white (in every channel,
// within the palette's rounding). Without the composite first, the edges turn grey.
TEST(FlattenOverWhiteTest, ShrunkTransparentEdgesBlendTowardWhite) {
  test::InitCodecsOnce();
  const Rgb colours[] = {{255, 0, 0}, {0, 0, 255}};
  for (const Rgb& colour : colours) {
    SCOPED_TRACE(colour[2]);
    Picture picture = test::MakeSolidPicture(2400, 120, 0, 0, 0, 0);
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const double cx = (x / 200) * 200 + 100.0, dx = x + 0.5 - cx, dy = y + 0.5 - 60.0;
        const double coverage = std::clamp(45.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
        if (coverage <= 0) continue;
        uint8_t* p = picture.Pixel(x, y);
        for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(colour[i]);
        p[3] = static_cast<uint8_t>(std::lround(coverage * 255));
      }
    }
    test::TempDir dir;
    ScriptedPlatform platform;
    SetCurrentPlatform(&platform);
    const std::string source = dir.File("discs.png");
    ASSERT_TRUE(test::WritePngFile(source, picture));
    ShrinkImageFile(source, dir.File("compres_discs"), ShrinkSettings{2, 10});
    SetCurrentPlatform(nullptr);
    const test::LoadedImage out = test::LoadImagePath(dir.File("compres_discs.png"));
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.width, 1200);
    int darker = 0;
    for (size_t i = 0; i < out.rgba.size(); i += 4) {
      for (int c = 0; c < 3; ++c) {
        if (out.rgba[i + c] + 6 < std::min(colour[c], 255) && darker++ < 3) {
          ADD_FAILURE() << "pixel " << i / 4 << " channel " << c << ": " << int{out.rgba[i + c]};
        }
      }
    }
    EXPECT_EQ(darker, 0);
  }
}

}  // namespace
}  // namespace pixolind
