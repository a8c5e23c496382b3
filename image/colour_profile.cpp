// Conversion of decoded rows to sRGB through lcms2. Intent: perceptual when the profile has a
// perceptual table (A2B0: LUT profiles such as print CMYK), otherwise relative colorimetric
// with black-point compensation (matrix/TRC profiles such as Display P3 or Adobe RGB). An RGB
// or grey profile whose transform leaves every probe colour within 1 of itself is sRGB in
// effect and is not applied. Transforms are built without lcms2's one-pixel cache, so one
// transform serves several threads, and are kept by profile content for the next load.
#include "image/colour_profile.h"

#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace pixolind {

struct ColourTransform {
  cmsHTRANSFORM handle = nullptr;
  cmsUInt32Number input_format = 0;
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

// True when the transform shows every probe colour within 1 of how it is shown undecoded:
// a cube of 16 levels a channel and every grey (for a grey profile, only the greys).
bool ActsAsSrgb(const ColourTransform& transform, bool grey_profile) {
  std::vector<uint8_t> probe;
  for (int v = 0; v < 256; ++v) probe.insert(probe.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 255});
  if (!grey_profile) {
    for (int r = 0; r < 256; r += 17) {
      for (int g = 0; g < 256; g += 17) {
        for (int b = 0; b < 256; b += 17) probe.insert(probe.end(), {uint8_t(r), uint8_t(g), uint8_t(b), 255});
      }
    }
  }
  std::vector<uint8_t> out(probe.size());
  cmsDoTransform(transform.handle, probe.data(), out.data(), static_cast<cmsUInt32Number>(probe.size() / 4));
  for (size_t i = 0; i < probe.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) {
      if (std::abs(int{out[i + c]} - int{probe[i + c]}) > 1) return false;
    }
  }
  return true;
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
  std::shared_ptr<ColourTransform> transform =
      perceptual
          ? MakeTransform(profile.get(), input_format, INTENT_PERCEPTUAL, 0)
          : MakeTransform(profile.get(), input_format, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
  if (!transform) return nullptr;
  if (input_format != TYPE_CMYK_8 && input_format != TYPE_CMYK_8_REV &&
      ActsAsSrgb(*transform, input_format == kGreyOfRgba)) {
    return nullptr;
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
  std::vector<cmsCIELab> line(static_cast<size_t>(width));
  std::vector<float> rgb(3 * static_cast<size_t>(width));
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
    cmsDoTransform(conversion.transform->handle, line.data(), rgb.data(), static_cast<cmsUInt32Number>(width));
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
  const auto cores = static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
  const int64_t wanted = int64_t{width} * height / kPixelsPerThread + 1;
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>({forced > 0 ? forced : cores, wanted, height})));
}

}  // namespace

SrgbConversion PrepareSrgbConversion(const SourceColour& colour) {
  SrgbConversion conversion;
  conversion.layout = colour.layout;
  conversion.lab = colour.lab;
  if (colour.layout == SampleLayout::kLab) {
    conversion.transform = LabTransform();
    // Without lcms2's Lab transform the samples are shown as they are.
    if (!conversion.transform) conversion.layout = SampleLayout::kRgb;
  } else if (colour.icc_profile && colour.icc_length > 0) {
    conversion.transform = ProfileTransform(colour.layout, colour.icc_profile, colour.icc_length);
  }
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

void SetColourTuning(int32_t max_threads) { g_max_threads.store(max_threads, std::memory_order_relaxed); }

}  // namespace pixolind
