// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion of decoded rows to sRGB through lcms2. Intent: perceptual when the profile has a
// perceptual table (A2B0: LUT profiles such as print CMYK), otherwise relative colorimetric
// with black-point compensation (matrix/TRC profiles such as Display P3 or Adobe RGB). An RGB
// or grey profile whose transform leaves every probe colour within 1 of itself is sRGB in
// effect and is not applied. A matrix/TRC RGB profile runs as tables built from its tags,
// when they give lcms2's floating-point results within 1; lcms2's own 8-bit path for such
// profiles is used only where it agrees with them too. Transforms are built without lcms2's
// one-pixel cache, so one transform serves several threads, and are kept by profile content
// for the next load.
#include "image/colour_profile.h"

#include <lcms2.h>
#if PIXOLIND_X86_VECTORS
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "image/core_share.h"

namespace pixolind {

namespace {

constexpr int kEncodeSteps = 16384;  // as fine as lcms2's own 8-bit matrix path

// A matrix/TRC RGB profile to sRGB in single precision: the profile's curves as tables of the
// 256 sample values, one matrix (the profile's colorants, then sRGB's inverse, both in the
// D50 connection space) and sRGB's inverse curve sampled in 16384 steps.
struct MatrixShaper {
  float linear[3][256];
  float matrix[3][3];
  uint8_t encode[kEncodeSteps + 1 + 3];  // 3 bytes more: the vector loop reads 4 at a time
};

}  // namespace

struct ColourTransform {
  cmsHTRANSFORM handle = nullptr;
  cmsUInt32Number input_format = 0;
  std::unique_ptr<MatrixShaper> fast;  // set when it gives what `handle` gives, within 1
  ~ColourTransform() {
    if (handle) cmsDeleteTransform(handle);
  }
};

namespace {

// Grey samples read from the first byte of an RGBA pixel.
constexpr cmsUInt32Number kGreyOfRgba = COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(3);
// Profiles larger than this are used but not kept (a JPEG can carry almost 16 MB).
constexpr size_t kMaxCachedProfileBytes = size_t{1} << 20;
constexpr size_t kCacheEntries = 4;
constexpr int64_t kPixelsPerThread = int64_t{1} << 18;

std::atomic<int32_t> g_max_threads{0};
std::atomic<VectorLevel> g_max_level{VectorLevel::kAvx512};

void SilentLcmsError(cmsContext, cmsUInt32Number, const char*) {}

// One lcms2 context for the program, with messages switched off. Never freed: cached
// transforms belong to it.
cmsContext LcmsContext() {
  static const cmsContext context = [] {
    cmsContext created = cmsCreateContext(nullptr, nullptr);
    cmsSetLogErrorHandlerTHR(created, SilentLcmsError);
    return created;
  }();
  return context;
}

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

std::shared_ptr<ColourTransform> MakeTransform(cmsHPROFILE source, cmsUInt32Number input_format, int intent,
                                               cmsUInt32Number flags, cmsUInt32Number output_format = TYPE_RGBA_8) {
  Profile srgb(cmsCreate_sRGBProfileTHR(LcmsContext()));
  if (!srgb) return nullptr;
  auto transform = std::make_shared<ColourTransform>();
  transform->input_format = input_format;
  transform->handle = cmsCreateTransformTHR(LcmsContext(), source, input_format, srgb.get(), output_format, intent,
                                            flags | cmsFLAGS_NOCACHE);
  return transform->handle ? transform : nullptr;
}

// RGBA probe colours: every grey and, unless `grey_only`, a cube of 16 levels a channel.
std::vector<uint8_t> ProbeColours(bool grey_only) {
  std::vector<uint8_t> probe;
  for (int v = 0; v < 256; ++v) probe.insert(probe.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 255});
  if (!grey_only) {
    for (int r = 0; r < 256; r += 17) {
      for (int g = 0; g < 256; g += 17) {
        for (int b = 0; b < 256; b += 17) probe.insert(probe.end(), {uint8_t(r), uint8_t(g), uint8_t(b), 255});
      }
    }
  }
  return probe;
}

bool WithinOne(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (size_t i = 0; i < a.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) {
      if (std::abs(int{a[i + c]} - int{b[i + c]}) > 1) return false;
    }
  }
  return true;
}

// The probe colours through the transform.
std::vector<uint8_t> Converted(const ColourTransform& transform, const std::vector<uint8_t>& probe) {
  std::vector<uint8_t> out(probe.size());
  cmsDoTransform(transform.handle, probe.data(), out.data(), static_cast<cmsUInt32Number>(probe.size() / 4));
  return out;
}

void MatrixShaperRowsScalar(const MatrixShaper& m, uint8_t* p, size_t count) {
  for (size_t i = 0; i < count; ++i, p += 4) {
    const float r = m.linear[0][p[0]], g = m.linear[1][p[1]], b = m.linear[2][p[2]];
    uint8_t out[3];
    for (int c = 0; c < 3; ++c) {
      const float v = m.matrix[c][0] * r + m.matrix[c][1] * g + m.matrix[c][2] * b;
      const float unit = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
      out[c] = m.encode[static_cast<int>(unit * kEncodeSteps + 0.5f)];
    }
    p[0] = out[0];
    p[1] = out[1];
    p[2] = out[2];
  }
}

#if PIXOLIND_X86_VECTORS
// Eight pixels at a time, with the scalar loop's operations in the same order: the same bytes.
__attribute__((target("avx2"))) void MatrixShaperRowsAvx2(const MatrixShaper& m, uint8_t* p, size_t count) {
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 steps = _mm256_set1_ps(static_cast<float>(kEncodeSteps)), half = _mm256_set1_ps(0.5f);
  const auto* encode = reinterpret_cast<const int*>(m.encode);
  size_t i = 0;
  for (; i + 8 <= count; i += 8, p += 32) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256 in[3];
    for (int c = 0; c < 3; ++c) {
      const __m256i sample = _mm256_and_si256(_mm256_srli_epi32(pixels, 8 * c), low_byte);
      in[c] = _mm256_i32gather_ps(m.linear[c], sample, 4);
    }
    __m256i out = _mm256_andnot_si256(_mm256_set1_epi32(0x00FFFFFF), pixels);  // alpha kept
    for (int c = 0; c < 3; ++c) {
      const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m.matrix[c][0]), in[0]),
                                                     _mm256_mul_ps(_mm256_set1_ps(m.matrix[c][1]), in[1])),
                                       _mm256_mul_ps(_mm256_set1_ps(m.matrix[c][2]), in[2]));
      const __m256 unit = _mm256_min_ps(_mm256_max_ps(sum, zero), one);
      const __m256i index = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(unit, steps), half));
      const __m256i byte = _mm256_and_si256(_mm256_i32gather_epi32(encode, index, 1), low_byte);
      out = _mm256_or_si256(out, _mm256_slli_epi32(byte, 8 * c));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), out);
  }
  MatrixShaperRowsScalar(m, p, count - i);
}

#endif  // PIXOLIND_X86_VECTORS

void MatrixShaperRows(const MatrixShaper& m, uint8_t* p, size_t count) {
#if PIXOLIND_X86_VECTORS
  // AVX2 is the widest path the conversion has.
  if (LowerVectorLevel(g_max_level.load(std::memory_order_relaxed), CpuVectorLevel()) >= VectorLevel::kAvx2) {
    MatrixShaperRowsAvx2(m, p, count);
    return;
  }
#endif
  MatrixShaperRowsScalar(m, p, count);
}

// The colorants of an RGB matrix/TRC profile as the columns of a matrix.
bool ReadColorants(cmsHPROFILE profile, double m[3][3]) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tags[c]));
    if (!xyz) return false;
    m[0][c] = xyz->X;
    m[1][c] = xyz->Y;
    m[2][c] = xyz->Z;
  }
  return true;
}

bool Invert(const double m[3][3], double inv[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::abs(det) < 1e-9) return false;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return true;
}

// The tables of an RGB matrix/TRC profile, or null for any other kind of profile.
std::unique_ptr<MatrixShaper> BuildMatrixShaper(cmsHPROFILE source) {
  if (cmsGetColorSpace(source) != cmsSigRgbData || !cmsIsMatrixShaper(source)) return nullptr;
  Profile srgb(cmsCreate_sRGBProfileTHR(LcmsContext()));
  double from[3][3], to[3][3], to_inverse[3][3];
  if (!srgb || !ReadColorants(source, from) || !ReadColorants(srgb.get(), to) || !Invert(to, to_inverse)) {
    return nullptr;
  }
  auto shaper = std::make_unique<MatrixShaper>();
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(source, curves[c]));
    if (!curve) return nullptr;
    for (int v = 0; v < 256; ++v) shaper->linear[c][v] = cmsEvalToneCurveFloat(curve, static_cast<float>(v) / 255.0f);
    for (int k = 0; k < 3; ++k) {
      shaper->matrix[c][k] = static_cast<float>(to_inverse[c][0] * from[0][k] + to_inverse[c][1] * from[1][k] +
                                                to_inverse[c][2] * from[2][k]);
    }
  }
  const auto* srgb_curve = static_cast<const cmsToneCurve*>(cmsReadTag(srgb.get(), cmsSigRedTRCTag));
  cmsToneCurve* encode = srgb_curve ? cmsReverseToneCurve(srgb_curve) : nullptr;
  if (!encode) return nullptr;
  for (int i = 0; i <= kEncodeSteps; ++i) {
    const float v = cmsEvalToneCurveFloat(encode, static_cast<float>(i) / kEncodeSteps) * 255.0f + 0.5f;
    shaper->encode[i] = static_cast<uint8_t>(v > 0.0f ? std::min(v, 255.0f) : 0.0f);
  }
  cmsFreeToneCurve(encode);
  return shaper;
}

// The transform for a profile and the rows it describes; null when the profile is damaged,
// does not fit the rows, or is sRGB in effect.
std::shared_ptr<const ColourTransform> BuildProfileTransform(SampleLayout layout, const uint8_t* bytes,
                                                             uint32_t length) {
  Profile profile(cmsOpenProfileFromMemTHR(LcmsContext(), bytes, length));
  if (!profile) return nullptr;
  const cmsProfileClassSignature device_class = cmsGetDeviceClass(profile.get());
  if (device_class == cmsSigLinkClass || device_class == cmsSigAbstractClass || device_class == cmsSigNamedColorClass) {
    return nullptr;
  }
  const cmsColorSpaceSignature space = cmsGetColorSpace(profile.get());
  cmsUInt32Number input_format = 0;
  switch (layout) {
    case SampleLayout::kRgb:
    case SampleLayout::kGrey:
      if (space == cmsSigRgbData) {
        input_format = TYPE_RGBA_8;
      } else if (space == cmsSigGrayData && layout == SampleLayout::kGrey) {
        input_format = kGreyOfRgba;
      }
      break;
    case SampleLayout::kCmyk:
    case SampleLayout::kCmykInverted:
      if (space == cmsSigCmykData) input_format = layout == SampleLayout::kCmyk ? TYPE_CMYK_8 : TYPE_CMYK_8_REV;
      break;
    case SampleLayout::kLab: break;
  }
  if (input_format == 0) return nullptr;
  const bool perceptual = cmsIsCLUT(profile.get(), INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT);
  const int intent = perceptual ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC;
  const cmsUInt32Number flags = perceptual ? 0 : cmsFLAGS_BLACKPOINTCOMPENSATION;
  std::shared_ptr<ColourTransform> transform = MakeTransform(profile.get(), input_format, intent, flags);
  if (!transform) return nullptr;
  if (input_format == TYPE_CMYK_8 || input_format == TYPE_CMYK_8_REV) return transform;
  const std::vector<uint8_t> probe = ProbeColours(input_format == kGreyOfRgba);
  std::vector<uint8_t> expected = Converted(*transform, probe);
  const bool rgb_tables = !perceptual && input_format == TYPE_RGBA_8;
  if (rgb_tables && cmsIsMatrixShaper(profile.get()) &&
      !cmsIsCLUT(profile.get(), INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT)) {
    // lcms2 runs 8-bit matrix/TRC transforms in 1.14 fixed point, which overflows where the
    // profile's colorants lie far from sRGB's (large matrix terms) and then gives colours at
    // random. Its unoptimised pipeline works in floating point: that is the reference, and
    // the transform used when the fast one departs from it.
    std::shared_ptr<ColourTransform> exact =
        MakeTransform(profile.get(), input_format, intent, flags | cmsFLAGS_NOOPTIMIZE);
    if (!exact) return nullptr;
    std::vector<uint8_t> by_exact = Converted(*exact, probe);
    if (!WithinOne(expected, by_exact)) transform = std::move(exact);
    expected = std::move(by_exact);
  }
  if (WithinOne(probe, expected)) return nullptr;  // sRGB in effect
  // lcms2's own 8-bit matrix path costs about 12 ns a pixel through its generic pixel loop;
  // the same tables in a plain loop cost a fraction of that.
  if (rgb_tables) {
    std::unique_ptr<MatrixShaper> fast = BuildMatrixShaper(profile.get());
    if (fast) {
      std::vector<uint8_t> by_tables = probe;
      MatrixShaperRows(*fast, by_tables.data(), by_tables.size() / 4);
      if (WithinOne(by_tables, expected)) transform->fast = std::move(fast);
    }
  }
  return transform;
}

// Recently used profiles and their transforms (null ones included: an sRGB profile is judged
// once), most recent first.
struct CacheEntry {
  SampleLayout layout;
  std::vector<uint8_t> profile;
  std::shared_ptr<const ColourTransform> transform;
};
std::mutex g_cache_mutex;
std::list<CacheEntry> g_cache;

std::shared_ptr<const ColourTransform> ProfileTransform(SampleLayout layout, const uint8_t* bytes, uint32_t length) {
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
      if (it->layout == layout && it->profile.size() == length && std::memcmp(it->profile.data(), bytes, length) == 0) {
        g_cache.splice(g_cache.begin(), g_cache, it);
        return it->transform;
      }
    }
  }
  std::shared_ptr<const ColourTransform> transform = BuildProfileTransform(layout, bytes, length);
  if (length <= kMaxCachedProfileBytes) {
    try {
      CacheEntry entry{layout, std::vector<uint8_t>(bytes, bytes + length), transform};
      std::lock_guard<std::mutex> lock(g_cache_mutex);
      g_cache.push_front(std::move(entry));
      if (g_cache.size() > kCacheEntries) g_cache.pop_back();
    } catch (const std::bad_alloc&) {
      // Not kept: the next load builds it again.
    }
  }
  return transform;
}

// CIELab (D50, the connection space's white) to sRGB; colorimetric values, so relative
// colorimetric. In floating point throughout, so that no Lab or XYZ encoding limit clips
// colours before sRGB does. Built once.
std::shared_ptr<const ColourTransform> LabTransform() {
  static const std::shared_ptr<const ColourTransform> transform = [] {
    Profile lab(cmsCreateLab4ProfileTHR(LcmsContext(), nullptr));
    return lab ? MakeTransform(lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION,
                               TYPE_RGB_FLT)
               : nullptr;
  }();
  return transform;
}

// The plain formula of a CMYK picture without a usable profile: red = (255 - C) x (255 - K)
// / 255 on ink amounts, C x K / 255 on inverted samples, remainder dropped.
void PlainCmykRows(uint8_t* pixels, size_t count, bool inverted) {
  const unsigned flip = inverted ? 0 : 255;
  for (size_t i = 0; i < count; ++i, pixels += 4) {
    const unsigned k = pixels[3] ^ flip;
    pixels[0] = static_cast<uint8_t>((pixels[0] ^ flip) * k / 255);
    pixels[1] = static_cast<uint8_t>((pixels[1] ^ flip) * k / 255);
    pixels[2] = static_cast<uint8_t>((pixels[2] ^ flip) * k / 255);
    pixels[3] = 255;
  }
}

// Lab rows: the samples decoded into D50 Lab in double (adapted from the illuminant by
// Bradford when it is another), then transformed row by row.
void LabRows(const SrgbConversion& conversion, uint8_t* rows, int32_t width, int32_t count) {
  const LabEncoding& lab = conversion.lab;
  const cmsCIExyY white_xyy{lab.white_x, lab.white_y, 1.0};
  cmsCIEXYZ white;
  cmsxyY2XYZ(&white, &white_xyy);
  const cmsCIEXYZ* d50 = cmsD50_XYZ();
  const bool adapt = std::abs(white.X - d50->X) > 1e-3 || std::abs(white.Z - d50->Z) > 1e-3;
  // Runs on worker threads: no exception may leave it, so a band without memory stays as
  // decoded.
  const std::unique_ptr<cmsCIELab[]> line(new (std::nothrow) cmsCIELab[static_cast<size_t>(width)]);
  const std::unique_ptr<float[]> rgb(new (std::nothrow) float[3 * static_cast<size_t>(width)]);
  if (!line || !rgb) return;
  for (int32_t y = 0; y < count; ++y) {
    uint8_t* row = rows + static_cast<size_t>(y) * 4 * static_cast<size_t>(width);
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + 4 * static_cast<size_t>(x);
      cmsCIELab value{(p[0] / 255.0 - lab.offset[0]) * lab.range[0], (p[1] / 255.0 - lab.offset[1]) * lab.range[1],
                      (p[2] / 255.0 - lab.offset[2]) * lab.range[2]};
      if (adapt) {
        cmsCIEXYZ xyz, adapted;
        cmsLab2XYZ(&white, &xyz, &value);
        cmsAdaptToIlluminant(&adapted, &white, d50, &xyz);
        cmsXYZ2Lab(d50, &value, &adapted);
      }
      line[static_cast<size_t>(x)] = value;
    }
    cmsDoTransform(conversion.transform->handle, line.get(), rgb.get(), static_cast<cmsUInt32Number>(width));
    for (int32_t x = 0; x < width; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        const float v = rgb[3 * static_cast<size_t>(x) + c] * 255.0f + 0.5f;
        row[4 * static_cast<size_t>(x) + c] = static_cast<uint8_t>(v > 0.0f ? std::min(v, 255.0f) : 0.0f);
      }
    }
  }
}

void ConvertBand(const SrgbConversion& conversion, uint8_t* rows, int32_t width, int32_t count) {
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(count);
  const bool cmyk = conversion.layout == SampleLayout::kCmyk || conversion.layout == SampleLayout::kCmykInverted;
  if (!conversion.transform) {
    if (cmyk) PlainCmykRows(rows, pixels, conversion.layout == SampleLayout::kCmykInverted);
    return;
  }
  if (conversion.layout == SampleLayout::kLab) {
    LabRows(conversion, rows, width, count);
    return;
  }
  if (conversion.transform->fast) {
    MatrixShaperRows(*conversion.transform->fast, rows, pixels);
    return;
  }
  // In place: every pixel is read before it is written, and the output's fourth byte is skipped.
  for (int32_t y = 0; y < count; ++y) {
    uint8_t* row = rows + static_cast<size_t>(y) * 4 * static_cast<size_t>(width);
    cmsDoTransform(conversion.transform->handle, row, row, static_cast<cmsUInt32Number>(width));
    if (cmyk) {
      for (int32_t x = 0; x < width; ++x) row[4 * static_cast<size_t>(x) + 3] = 255;
    }
  }
}

int32_t ThreadCount(int32_t width, int32_t height) {
  const int32_t forced = g_max_threads.load(std::memory_order_relaxed);
  const auto cores = static_cast<int32_t>(std::clamp(StageCores(), 1u, 64u));  // a folder lane's share, or all
  const int64_t wanted = int64_t{width} * height / kPixelsPerThread + 1;
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>({forced > 0 ? forced : cores, wanted, height})));
}

}  // namespace

SrgbConversion PrepareSrgbConversion(const SourceColour& colour) {
  SrgbConversion conversion;
  conversion.layout = colour.layout;
  conversion.lab = colour.lab;
  try {
    if (colour.layout == SampleLayout::kLab) {
      conversion.transform = LabTransform();
    } else if (colour.icc_profile && colour.icc_length > 0) {
      conversion.transform = ProfileTransform(colour.layout, colour.icc_profile, colour.icc_length);
    }
  } catch (const std::bad_alloc&) {
    conversion.transform = nullptr;  // as without the profile
  }
  // Without lcms2's Lab transform the samples are shown as they are.
  if (colour.layout == SampleLayout::kLab && !conversion.transform) conversion.layout = SampleLayout::kRgb;
  return conversion;
}

void ApplySrgbConversion(const SrgbConversion& conversion, uint8_t* rgba, int32_t width, int32_t height) {
  if (!conversion.Needed() || !rgba || width < 1 || height < 1) return;
  const int32_t threads = ThreadCount(width, height);
  const size_t pitch = 4 * static_cast<size_t>(width);
  auto band_begin = [&](int32_t k) { return static_cast<int32_t>(int64_t{height} * k / threads); };
  auto run = [&](int32_t k) {
    const int32_t begin = band_begin(k);
    ConvertBand(conversion, rgba + static_cast<size_t>(begin) * pitch, width, band_begin(k + 1) - begin);
  };
  std::vector<std::thread> workers;
  int32_t k = 1;
  try {
    workers.reserve(static_cast<size_t>(threads));
    for (; k < threads; ++k) workers.emplace_back(run, k);
  } catch (const std::exception&) {
    // No more threads: the caller's thread converts the remaining bands itself.
  }
  run(0);
  for (int32_t rest = k; rest < threads; ++rest) run(rest);
  for (std::thread& worker : workers) worker.join();
}

void ApplySrgbConversionRows(const SrgbConversion& conversion, uint8_t* rgba, int32_t width, int32_t height) {
  if (conversion.Needed() && rgba && width >= 1 && height >= 1) ConvertBand(conversion, rgba, width, height);
}

void SetColourTuning(int32_t max_threads, VectorLevel max_level) {
  g_max_threads.store(max_threads, std::memory_order_relaxed);
  g_max_level.store(max_level, std::memory_order_relaxed);
}

}  // namespace pixolind
