// SPDX-License-Identifier: GPL-3.0-or-later
// Byte-limited outputs. The picture is composited into 24-bit rows once per size and encoded
// into a trial file; a trial that fits and is larger than the best so far is renamed over the
// output, so the best fitting encode is never made twice. Quality searches take secant steps on
// the logarithm of the size, which is about linear in the logarithm of the quantiser step the
// quality stands for, bracketed by the best fitting and the smallest oversized trial. On a large
// picture WebP and AVIF take their first steps on a sample of it (bands of rows, an eighth of
// its area), whose bytes per pixel foretell the whole picture's within a few tens of per cent
// and whose slope is the picture's: the search on the picture then starts close to its end.
// JPEG 2000 asks OpenJPEG's rate allocation for the size directly.
#include "jobs/byte_limit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "image/format_ids.h"
#include "image/pixel_memory.h"
#include "image/save_image.h"
#include "image/scale_image.h"
#include "platform/quit_signals.h"

namespace pixolind {

namespace {

constexpr int kMaxEncodesPerSize = 8;
constexpr int kMaxSizeSteps = 32;
// The quality searches aim a little below the limit and stop at a fitting trial that uses this
// much of it; a JPEG 2000 trial below kRatioGoodUse is tried once more with a smaller ratio.
constexpr double kAim = 0.975;
constexpr double kGoodUse = 0.95;
constexpr double kBracketedUse = 0.9;
constexpr double kRatioAim = 0.995;
constexpr double kRatioGoodUse = 0.985;
constexpr int kMaxSampleEncodes = 4;
// Pictures from this many pixels on are searched on a sample first; smaller ones are quick to
// encode whole.
constexpr int64_t kSampleMinPixels = 1000000;
// Bands of this many rows (WebP's macroblocks are 16 rows high), together about
// kSampleShare of the picture: thin bands spread over the whole picture stand for it better
// than a few thick ones, though each band's first row costs a little more.
constexpr int32_t kSampleBand = 16;
constexpr double kSampleShare = 0.125;
constexpr int32_t kMinJpeg2000Side = 32;

// A picture's pixels composited over white into padded 24-bit rows.
class RgbRows {
 public:
  RgbRows(const uint8_t* rgba, int32_t width, int32_t height) : width_(width), height_(height) {
    pitch_ = Rgb24Pitch(width);
    if (pitch_ > INT32_MAX || !MultiplySizes(static_cast<size_t>(pitch_), static_cast<size_t>(height), &bytes_)) return;
    rows_ = static_cast<uint8_t*>(AllocatePixelMemory(bytes_));
    if (rows_) CompositeOverWhite(rgba, width, height, width * 4, rows_, static_cast<int32_t>(pitch_));
  }
  ~RgbRows() {
    if (rows_) FreePixelMemory(rows_, bytes_);
  }
  // `bands` bands of kSampleBand rows of `picture`, spread evenly from its top to its bottom, each
  // starting on a multiple of 16 rows, one under the other.
  RgbRows(const RgbRows& picture, int32_t bands) : width_(picture.width()), height_(bands * kSampleBand) {
    pitch_ = picture.pitch();
    if (!picture.rows() || bands < 2 || picture.height() < bands * kSampleBand ||
        !MultiplySizes(static_cast<size_t>(pitch_), static_cast<size_t>(height_), &bytes_)) {
      return;
    }
    rows_ = static_cast<uint8_t*>(AllocatePixelMemory(bytes_));
    if (!rows_) return;
    const size_t band_bytes = static_cast<size_t>(pitch_) * kSampleBand;
    const int64_t last_start = picture.height() - kSampleBand;
    for (int32_t i = 0; i < bands; ++i) {
      const int64_t start = last_start * i / (bands - 1) / 16 * 16;
      std::copy_n(picture.rows() + start * pitch_, band_bytes, rows_ + band_bytes * static_cast<size_t>(i));
    }
  }
  RgbRows(const RgbRows&) = delete;
  RgbRows& operator=(const RgbRows&) = delete;

  const uint8_t* rows() const { return rows_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t pitch() const { return static_cast<int32_t>(pitch_); }

 private:
  uint8_t* rows_ = nullptr;
  size_t bytes_ = 0;
  int32_t width_;
  int32_t height_;
  int64_t pitch_ = 0;
};

int64_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// The trials of one save: each encode goes into the trial file; the best fitting one is moved
// to the output. A full encode that fits outranks every draft; among equals the larger wins.
class Trials {
 public:
  Trials(const std::string& path, uint32_t encoder, int32_t depth, int32_t quality, int64_t limit)
      : path_(path),
        trial_(path + ".try"),
        covered_(trial_.c_str()),
        encoder_(encoder),
        depth_(depth),
        quality_(quality),
        limit_(limit) {}
  ~Trials() { std::remove(trial_.c_str()); }
  Trials(const Trials&) = delete;
  Trials& operator=(const Trials&) = delete;

  int64_t limit() const { return limit_; }
  int32_t depth() const { return depth_; }
  bool Fits(int64_t size) const { return size >= 0 && size <= limit_; }

  // Encodes a sample with the tuned entry's `setting`, as a draft or not: its size, or -1 when
  // the encoder failed. A sample is never the output.
  int64_t TrySample(const RgbRows& sample, double setting, bool draft) {
    const int32_t written = WriteTunedImage(trial_.c_str(), sample.rows(), encoder_, sample.width(), sample.height(),
                                            sample.pitch(), setting, draft);
    return written ? FileSize(trial_) : -1;
  }
  // Encodes with the tuned entry's `setting`; the trial's size, or -1 when the encoder failed.
  int64_t Try(const RgbRows& rgb, double setting, bool draft) {
    return Keep(
        WriteTunedImage(trial_.c_str(), rgb.rows(), encoder_, rgb.width(), rgb.height(), rgb.pitch(), setting, draft),
        !draft);
  }
  // Encodes as the plain save does, with palette depth `depth` (PNG).
  int64_t TryDepth(const RgbRows& rgb, int32_t depth) {
    return Keep(WriteImageWithEncoder(trial_.c_str(), rgb.rows(), encoder_, rgb.width(), rgb.height(), rgb.pitch(), 24,
                                      0, quality_, depth),
                true);
  }

 private:
  int64_t Keep(int32_t written, bool full) {
    const int64_t size = written ? FileSize(trial_) : -1;
    const bool better = full != best_full_ ? full : size > best_;
    if (Fits(size) && (best_ == 0 || better) && std::rename(trial_.c_str(), path_.c_str()) == 0) {
      best_ = size;
      best_full_ = full;
    }
    return size;
  }

  std::string path_;
  std::string trial_;
  // Removed by a second quit signal, which ends the program at once, like the output itself.
  QuitSignalTemporaryFile covered_;
  uint32_t encoder_;
  int32_t depth_;
  int32_t quality_;
  int64_t limit_;
  int64_t best_ = 0;
  bool best_full_ = false;
};

// A format's quality range, and a variable the logarithm of the output's size follows about
// linearly: the logarithm of the quantiser step the quality stands for.
struct QualityModel {
  double low;
  double high;
  double first;     // where a search without a sample starts
  bool whole;       // whole qualities only
  bool drafts;      // search with drafts, then make the full encode
  bool sampled;     // a large picture's search starts on a sample
  double good_use;  // a fitting trial that uses this much of the limit ends the search
  double slope;     // d log(size) / d log(step), until two trials measure it
  double (*log_step)(double quality);
};

// libjpeg scales its tables by 5000 / q below 50 and by 200 - 2q above (at least 1).
double JpegLogStep(double quality) {
  const double scale = quality < 50 ? 5000.0 / std::max(quality, 1.0) : 200.0 - 2.0 * quality;
  return std::log(std::max(scale, 1.0));
}

// libwebp turns the quality into a quantiser index 127 x (1 - cbrt(c')), c' the quality bent
// at 75; the AC step of an index grows by 1, 2, then about 4 per index (RFC 6386, 14.1).
double WebpLogStep(double quality) {
  const double c = quality / 100.0;
  const double bent = c < 0.75 ? c * 2.0 / 3.0 : 2.0 * c - 1.0;
  const double index = 127.0 * (1.0 - std::cbrt(std::max(bent, 0.0)));
  const double step = index <= 54 ? 4 + index : index <= 84 ? 58 + 2 * (index - 54) : 118 + 3.9 * (index - 84);
  return std::log(step);
}

// libavif's quantiser 0..63 is AV1's quantiser index / 4, whose AC step grows by about 1 per
// index up to index 100 and about geometrically above (to 1828 at 255). The setting is
// 63 - the quantiser; quantiser 0 would be lossless, whose size no step foretells.
double AvifLogStep(double setting) {
  const double index = 4.0 * (63.0 - setting);
  return index <= 100 ? std::log(index + 7.0) : std::log(107.0) + 0.0183 * (index - 100.0);
}

// JPEG's full encodes cost little more than a sample's search would. AVIF has no faster draft,
// and its whole quantiser steps change the size by 5 to 10 %: any fit of 90 % ends its search.
constexpr QualityModel kJpegModel{1, 100, 75, true, false, false, kGoodUse, -0.53, JpegLogStep};
constexpr QualityModel kWebpModel{0, 100, 75, false, true, true, kGoodUse, -0.9, WebpLogStep};
constexpr QualityModel kAvifModel{0, 62, 35, true, false, true, 0.9, -0.85, AvifLogStep};

const QualityModel* QualityModelOf(uint32_t encoder) {
  switch (encoder) {
    case kFormatJpeg: return &kJpegModel;
    case kFormatWebp: return &kWebpModel;
    case kFormatAvif: return &kAvifModel;
    default: return nullptr;
  }
}

// Where a search on the picture starts, the slope it assumes until it measures one, and whether
// it searches with drafts.
struct SearchPlan {
  double first;
  double slope;
  bool drafts;
};

struct Trial {
  double quality = 0;
  int64_t size = -1;
  double LogSize() const { return std::log(static_cast<double>(size)); }
};

// The quality in the model's range whose log step is `log_step` (the step falls as the quality
// rises), by bisection.
double QualityOfLogStep(const QualityModel& model, double log_step) {
  double low = model.low, high = model.high;
  for (int i = 0; i < 40; ++i) {
    const double middle = (low + high) / 2;
    (model.log_step(middle) > log_step ? low : high) = middle;
  }
  return (low + high) / 2;
}

// The quality whose output is predicted to be `target` (a log size), from trial `from` and a
// slope per log step.
double PredictQuality(const QualityModel& model, const Trial& from, double target, double slope) {
  return QualityOfLogStep(model, model.log_step(from.quality) + (target - from.LogSize()) / slope);
}

// A quality of the model's range, rounded to whole qualities or hundredths (the ends of the
// range are then met exactly).
double RoundQuality(const QualityModel& model, double quality) {
  quality = std::clamp(quality, model.low, model.high);
  return model.whole ? std::round(quality) : std::round(quality * 100) / 100;
}

// The quality at which the full picture is foretold to take `aim` of the limit, by secant steps
// on `sample` (`share` of the picture's pixels), whose size less the format's own bytes is taken
// to be that share of the full picture's. `slope` gets the slope the sample's last two trials
// measured, else the model's. False when an encode failed.
bool SampleQuality(Trials& trials, const RgbRows& sample, double share, const QualityModel& model, double fixed,
                   double aim, double* quality, double* slope) {
  const double target = std::log(fixed + (aim * static_cast<double>(trials.limit()) - fixed) * share);
  *slope = model.slope;
  Trial previous;
  double next = model.first;
  for (int encodes = 0; encodes < kMaxSampleEncodes; ++encodes) {
    const Trial current{next, trials.TrySample(sample, next, model.drafts)};
    if (current.size <= 0) return false;
    const double run = model.log_step(current.quality) - model.log_step(previous.quality);
    if (previous.size > 0 && run != 0) {
      const double measured = (current.LogSize() - previous.LogSize()) / run;
      if (measured < -0.05 && measured > -3) *slope = measured;
    }
    next = RoundQuality(model, PredictQuality(model, current, target, *slope));
    if (next == current.quality || std::abs(current.LogSize() - target) < 0.01) break;
    previous = current;
  }
  *quality = next;
  return true;
}

// The largest quality whose output fits, or near enough to it, as `plan` says: true when a trial
// fitted (it is the output then); `smallest` gets the smallest size seen.
bool SearchQuality(Trials& trials, const RgbRows& rgb, const QualityModel& model, const SearchPlan& plan,
                   int64_t* smallest) {
  const double step = model.whole ? 1.0 : 0.5;
  const double limit = static_cast<double>(trials.limit());
  const double target = std::log(kAim * limit);
  Trial fit, over, previous;
  double quality = RoundQuality(model, plan.first);
  bool low_tried = false;
  for (int encodes = 0;; ++encodes) {
    const Trial current{quality, trials.Try(rgb, quality, plan.drafts)};
    if (current.size < 0) return false;
    *smallest = *smallest < 0 ? current.size : std::min(*smallest, current.size);
    low_tried = low_tried || quality <= model.low;
    if (trials.Fits(current.size)) {
      if (fit.size < 0 || quality > fit.quality) fit = current;
      if (quality >= model.high || static_cast<double>(current.size) >= model.good_use * limit) break;
    } else {
      if (over.size < 0 || quality < over.quality) over = current;
      if (quality <= model.low) break;
    }
    if (encodes + 1 >= kMaxEncodesPerSize) {
      // Nothing fitted yet: the lowest quality decides whether this size can fit at all.
      if (fit.size >= 0 || low_tried) break;
      quality = model.low;
      continue;
    }
    double next;
    if (fit.size >= 0 && over.size >= 0) {
      // Sizes move in steps (whole quantiser indices, shared by a range of qualities): once the
      // limit is bracketed, a fit of kBracketedUse from the third trial on is kept rather than
      // chasing the gap between two steps.
      if (over.quality - fit.quality <= step ||
          (encodes >= 2 && static_cast<double>(fit.size) >= kBracketedUse * limit)) {
        break;
      }
      const double run = model.log_step(over.quality) - model.log_step(fit.quality);
      const double rise = over.LogSize() - fit.LogSize();
      next = rise > 0 && run < 0 ? PredictQuality(model, fit, target, rise / run) : (fit.quality + over.quality) / 2;
      next = over.quality - fit.quality < 2 * step ? (fit.quality + over.quality) / 2
                                                   : std::clamp(next, fit.quality + step, over.quality - step);
    } else {
      double slope = plan.slope;
      const double run = model.log_step(quality) - model.log_step(previous.quality);
      if (previous.size > 0 && run != 0) {
        const double measured = (current.LogSize() - previous.LogSize()) / run;
        if (measured < -0.05 && measured > -3) slope = measured;
      }
      next = PredictQuality(model, current, target, slope);
      next = fit.size >= 0 ? std::min(std::max(next, quality + step), model.high)
                           : std::max(std::min(next, quality - step), model.low);
    }
    next = RoundQuality(model, next);
    previous = current;
    quality = next;
  }
  if (fit.size < 0 || !plan.drafts) return fit.size >= 0;
  // The full encode of the quality found (a little smaller than its draft); when it is still
  // too big, a lower quality. The fitting draft stays the output should neither fit.
  Trial full{fit.quality, -1};
  for (int encodes = 0; encodes < 3 && full.quality >= model.low; ++encodes) {
    full.size = trials.Try(rgb, full.quality, false);
    if (full.size < 0 || trials.Fits(full.size)) break;
    full.quality = std::min(PredictQuality(model, full, target, model.slope), full.quality - step);
  }
  return true;
}

// JPEG 2000: the compression ratio that gives the limit, corrected by what the trials measure.
bool SearchRatio(Trials& trials, const RgbRows& rgb, int64_t* smallest) {
  const double limit = static_cast<double>(trials.limit());
  const double raw = 3.0 * rgb.width() * static_cast<double>(rgb.height());
  double ratio = raw / (kRatioAim * limit);
  bool fitted = false;
  int64_t last_over = -1;
  for (int encodes = 0; encodes < kMaxEncodesPerSize; ++encodes) {
    const bool lossless = ratio <= 1.0;
    const int64_t size = trials.Try(rgb, lossless ? 0.0 : ratio, false);
    if (size < 0) return false;
    *smallest = *smallest < 0 ? size : std::min(*smallest, size);
    const double used = static_cast<double>(size) / limit;
    if (trials.Fits(size)) {
      fitted = true;
      if (lossless || used >= kRatioGoodUse) break;
    } else if (fitted) {
      break;  // the allocation's steps are coarser than the gap: the fitting one stays
    } else {
      // A higher ratio that hardly shrinks the file: the codestream's headers alone are too big.
      if (last_over >= 0 && static_cast<double>(size) > 0.98 * static_cast<double>(last_over)) break;
      last_over = size;
    }
    ratio *= used / kRatioAim;
  }
  return fitted;
}

// Bytes of an encoder's output that do not shrink with the picture (headers, tables, palette).
double FixedBytes(uint32_t encoder) {
  switch (encoder) {
    case kFormatJpeg: return 700;
    case kFormatJpeg2000: return 200;
    case kFormatPng: return 900;
    case kFormatAvif: return 400;
    default: return 60;
  }
}

// The best fitting output at this picture size; false when none fits or an encode failed
// (`smallest` stays -1 only then). A picture already made smaller to fit starts its quality
// search at the lowest quality, which it was sized to fit with.
bool FitThisSize(Trials& trials, const RgbRows& rgb, uint32_t encoder, bool made_smaller, int64_t* smallest) {
  *smallest = -1;
  if (!rgb.rows()) return false;
  if (encoder == kFormatJpeg2000) return SearchRatio(trials, rgb, smallest);
  const QualityModel* model = QualityModelOf(encoder);
  if (model && EncoderHasTunedEntry(encoder)) {
    SearchPlan plan{made_smaller ? model->low : model->first, model->slope, model->drafts};
    const int64_t pixels = static_cast<int64_t>(rgb.width()) * rgb.height();
    if (model->sampled && !made_smaller && pixels >= kSampleMinPixels) {
      const auto bands =
          static_cast<int32_t>(std::max<int64_t>(2, std::llround(kSampleShare * rgb.height() / kSampleBand)));
      const RgbRows sample(rgb, bands);
      if (sample.rows()) {
        const double share = static_cast<double>(sample.height()) / rgb.height();
        if (!SampleQuality(trials, sample, share, *model, FixedBytes(encoder), kAim, &plan.first, &plan.slope)) {
          return false;
        }
        // Where even the highest quality is foretold to fit, its full encode alone decides.
        if (plan.first >= model->high) plan.drafts = false;
      }
    }
    return SearchQuality(trials, rgb, *model, plan, smallest);
  }
  // Palette outputs: 256 colours, else 16; truecolour ones have nothing to choose.
  const bool palette = trials.depth() >= 1 && trials.depth() <= 8;
  for (const int32_t depth : {trials.depth(), 4}) {
    const int64_t size = trials.TryDepth(rgb, depth);
    if (size < 0) return false;
    *smallest = *smallest < 0 ? size : std::min(*smallest, size);
    if (trials.Fits(size)) return true;
    if (!palette || depth <= 4) break;
  }
  return false;
}

}  // namespace

ByteLimitedSave SaveWithinBytes(ImageId id, const std::string& path, uint32_t encoder, int32_t depth, int32_t quality,
                                int64_t max_bytes) {
  const Image* image = ImageExists(id);
  if (!image || !ImagePixels(image) || image->width < 1 || image->height < 1 || max_bytes < 1) return {};
  const int32_t width = image->width, height = image->height;
  Trials trials(path, encoder, depth, quality, max_bytes);
  int64_t smallest = -1;
  {
    const RgbRows rgb(ImagePixels(image), width, height);
    if (FitThisSize(trials, rgb, encoder, false, &smallest)) return {true, false, width, height};
  }
  // Smaller copies of the picture, each made from the picture itself, sized by how far the
  // smallest trial so far was from the limit (area about in proportion to the bytes).
  const int32_t min_side = encoder == kFormatJpeg2000 ? kMinJpeg2000Side : 1;
  const double limit = static_cast<double>(max_bytes);
  const double fixed = FixedBytes(encoder);
  int32_t step_width = width, step_height = height;
  for (int step = 0; step < kMaxSizeSteps && smallest > 0; ++step) {
    const int64_t smallest_before = smallest;
    const double room = std::max(limit - fixed, 0.25 * limit);
    const double factor =
        std::clamp(0.9 * std::sqrt(room / std::max(static_cast<double>(smallest) - fixed, 1.0)), 0.05, 0.85);
    auto next_width = static_cast<int32_t>(std::max(1L, std::lround(step_width * factor)));
    auto next_height = static_cast<int32_t>(std::max(1L, std::lround(step_height * factor)));
    if (std::min(next_width, next_height) < min_side) {
      const double to_min = static_cast<double>(min_side) / std::min(step_width, step_height);
      next_width = std::max(min_side, static_cast<int32_t>(std::lround(step_width * to_min)));
      next_height = std::max(min_side, static_cast<int32_t>(std::lround(step_height * to_min)));
    }
    if (next_width >= step_width && next_height >= step_height) break;
    step_width = next_width;
    step_height = next_height;

    Image* copy = AllocateImage(kNewDynamicImage, width, height, 0, 0);
    if (!copy) break;
    const ImageId copy_id = ImageHandle(copy);
    std::copy_n(ImagePixels(image), static_cast<size_t>(width) * static_cast<size_t>(height) * 4, ImagePixels(copy));
    bool fitted = false;
    if (ScaleImage(copy_id, step_width, step_height, 0)) {
      const RgbRows rgb(ImagePixels(ImageExists(copy_id)), step_width, step_height);
      fitted = FitThisSize(trials, rgb, encoder, true, &smallest);
    } else {
      smallest = -1;
    }
    ReleaseImage(copy_id);
    if (fitted) return {true, true, step_width, step_height};
    // A smaller picture that hardly shrinks the file: what is left is the format's own bytes.
    if (smallest > 0 && static_cast<double>(smallest) > 0.98 * static_cast<double>(smallest_before)) break;
  }
  ByteLimitedSave failed;
  failed.limit_unreachable = smallest > 0;
  return failed;
}

}  // namespace pixolind
