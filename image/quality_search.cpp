// SPDX-License-Identifier: GPL-3.0-or-later
// Quality search: the level's distance, the sample of the picture and the trial loop.
#include "image/quality_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "image/core_share.h"
#include "image/format_ids.h"
#include "image/perceptual_distance.h"
#include "image/save_image.h"

namespace pixolind {

namespace {

// Level 7 (the default) sits where the encoders' fixed settings of before landed on photographs
// in the median; the steps widen towards the lower levels, where artefacts are accepted.
constexpr float kLevelDistance[10] = {6.0f, 5.0f, 4.2f, 3.5f, 2.9f, 2.4f, 2.0f, 1.65f, 1.35f, 1.05f};

// A trial within this share below the target is close enough to stop.
constexpr float kCloseEnough = 0.92f;

// Guesses at the next trial: how fast the logarithm of the score falls over the whole range of
// settings, where only one trial is known (photographs in JPEG and WebP: about 1 to 1.4), and
// the score taken for a trial guessed to land just outside the goal.
constexpr double kGuessSlope = 1.1;
constexpr float kGuessJustOutside = 1.03f;

std::atomic<QualityTrialsAhead> g_trials_ahead{QualityTrialsAhead::kWhenCoreSpare};

MosaicSeams SeamsOf(const QualitySample& sample) {
  return {sample.tile_width, sample.tile_height, kQualitySampleSeamMargin};
}

// Start of the i-th of `count` tiles of size `tile` spread over `side`, on a multiple of 16.
int32_t TileStart(int32_t side, int32_t tile, int32_t i, int32_t count) {
  const int64_t centre = (static_cast<int64_t>(side - tile) * (2 * i + 1)) / (2 * count);
  return static_cast<int32_t>(centre & ~int64_t{15});
}

}  // namespace

float TargetDistanceForLevel(int32_t level) { return kLevelDistance[std::clamp(level, 1, 10) - 1]; }

namespace {

// The sample from rows of 3 (RGB) or 4 (RGBA, composited over white) bytes a pixel.
bool TakeSample(const uint8_t* pixels, int32_t pixel_bytes, int32_t width, int32_t height, int32_t pitch,
                bool bottom_up, QualitySample* sample) {
  if (!pixels || !sample || width < kPerceptualDistanceMinSide || height < kPerceptualDistanceMinSide) return false;
  auto row = [&](int32_t y) { return pixels + static_cast<ptrdiff_t>(bottom_up ? height - 1 - y : y) * pitch; };
  const bool whole = static_cast<int64_t>(width) * height <= kQualitySampleWholeLimit;
  const int32_t tile_w = whole ? width : std::min(width, kQualitySampleTile);
  const int32_t tile_h = whole ? height : std::min(height, kQualitySampleTile);
  const int32_t down = whole ? 1 : std::min(height / tile_h, 4);
  const int32_t across = whole ? 1 : std::min(width / tile_w, kQualitySampleMaxTiles / down);
  try {
    sample->width = tile_w * across;
    sample->height = tile_h * down;
    sample->tile_width = tile_w;
    sample->tile_height = tile_h;
    sample->rgb.assign(static_cast<size_t>(sample->width) * 3 * static_cast<size_t>(sample->height), 0);
  } catch (...) {
    return false;
  }
  const size_t sample_pitch = static_cast<size_t>(sample->width) * 3;
  for (int32_t ty = 0; ty < down; ++ty) {
    const int32_t y0 = whole ? 0 : TileStart(height, tile_h, ty, down);
    for (int32_t tx = 0; tx < across; ++tx) {
      const int32_t x0 = whole ? 0 : TileStart(width, tile_w, tx, across);
      for (int32_t y = 0; y < tile_h; ++y) {
        uint8_t* to = sample->rgb.data() + static_cast<size_t>(ty * tile_h + y) * sample_pitch +
                      static_cast<size_t>(tx) * tile_w * 3;
        const uint8_t* from = row(y0 + y) + static_cast<ptrdiff_t>(x0) * pixel_bytes;
        if (pixel_bytes == 4) {
          CompositeOverWhite(from, tile_w, 1, pitch, to, static_cast<int32_t>(sample_pitch));
        } else {
          std::memcpy(to, from, static_cast<size_t>(tile_w) * 3);
        }
      }
    }
  }
  return true;
}

}  // namespace

bool TakeQualitySample(const uint8_t* pixels, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                       QualitySample* sample) {
  return TakeSample(pixels, 3, width, height, pitch, bottom_up, sample);
}

bool TakeQualitySampleOverWhite(const uint8_t* rgba, int32_t width, int32_t height, int32_t pitch, bool bottom_up,
                                QualitySample* sample) {
  return TakeSample(rgba, 4, width, height, pitch, bottom_up, sample);
}

namespace {

// What a decoded sample measures against the sample, before it is held against a goal (a
// level's goal may still be being found while its first trial runs).
struct TrialMeasures {
  bool decoded = false;  // false: the trial failed or gave the wrong size
  float norm3 = -1;
  float maximum = -1;
  double ssim = -1;  // taken only when the goal may need it
};

TrialMeasures MeasureDecoded(const QualitySample& sample, const std::vector<uint8_t>& decoded, bool with_ssim) {
  TrialMeasures measures;
  measures.decoded = true;
  const int32_t pitch = sample.width * 3;
  const PerceptualDistances d = PerceptualDistancesAwayFromSeams(sample.rgb.data(), decoded.data(), sample.width,
                                                                 sample.height, pitch, SeamsOf(sample));
  measures.norm3 = d.norm3;
  measures.maximum = d.maximum;
  if (with_ssim) {
    measures.ssim =
        StructuralSimilarity(sample.rgb.data(), decoded.data(), sample.width, sample.height, pitch, SeamsOf(sample));
  }
  return measures;
}

}  // namespace

QualityGoal LevelGoal(const QualitySample& sample, int32_t level) {
  QualityGoal goal;
  goal.norm3 = TargetDistanceForLevel(level);
  std::vector<uint8_t> decoded;
  try {
    decoded.resize(sample.rgb.size());
  } catch (...) {
    return goal;
  }
  if (sample.rgb.empty() ||
      !EncoderLevelLook(kFormatJpeg, sample.rgb.data(), sample.width, sample.height, level, decoded.data())) {
    return goal;
  }
  const TrialMeasures look = MeasureDecoded(sample, decoded, true);
  if (look.maximum > 0) goal.maximum = look.maximum * kLevelGoalMaximumRoom;
  if (look.ssim >= 0) goal.ssim = std::max(0.0, look.ssim - kLevelGoalSsimRoom);
  return goal;
}

namespace {

TrialMeasures MeasureTrial(const QualitySample& sample, const QualityTrial& trial, int32_t setting, bool with_ssim) {
  std::vector<uint8_t> decoded;
  const size_t bytes = static_cast<size_t>(sample.width) * 3 * static_cast<size_t>(sample.height);
  if (!trial(setting, decoded) || decoded.size() != bytes) return {};
  return MeasureDecoded(sample, decoded, with_ssim);
}

// The worst ratio of a measure to its limit; SSIM as the share of structure lost. Negative when
// a measure the goal needs could not be taken.
float GoalScore(const TrialMeasures& measures, const QualityGoal& goal) {
  if (measures.norm3 < 0) return -1;
  float score = measures.norm3 / std::max(goal.norm3, 1e-6f);
  if (goal.maximum > 0) score = std::max(score, measures.maximum / goal.maximum);
  if (goal.ssim >= 0) {
    if (measures.ssim < 0) return -1;
    score = std::max(score, static_cast<float>((1 - measures.ssim) / std::max(1 - goal.ssim, 1e-4)));
  }
  return score;
}

// Where the search stands: the closest trial known to pass (score within 1) and to fail, with
// their scores, and the step taken while the goal is not yet bracketed.
struct SearchState {
  int32_t lowest = 0;
  int32_t highest = 0;
  int32_t pass = 0;
  float pass_score = 0;
  float pass_distance = 0;
  int32_t fail = 0;
  float fail_score = 0;
  float fail_distance = 0;
  int32_t step = 1;
};

// Takes a trial's score into the state: the next setting to try, none when the search ends.
std::optional<int32_t> Advance(SearchState& state, int32_t setting, float score, float distance) {
  if (score <= 1) {
    state.pass = setting;
    state.pass_score = score;
    state.pass_distance = distance;
    if (score >= kCloseEnough) return std::nullopt;
  } else {
    state.fail = setting;
    state.fail_score = score;
    state.fail_distance = distance;
  }
  if (state.pass - state.fail <= 1) return std::nullopt;
  if (state.pass > state.highest) {  // nothing passes yet: more quality
    if (state.fail >= state.highest) return std::nullopt;
    const int32_t next = std::min(state.highest, state.fail + state.step);
    state.step *= 2;
    return next;
  }
  if (state.fail < state.lowest) {  // everything passes so far: less quality
    if (state.pass <= state.lowest) return std::nullopt;
    const int32_t next = std::max(state.lowest, state.pass - state.step);
    state.step *= 2;
    return next;
  }
  // Between the two: the score's logarithm taken as linear in the setting.
  const double over = std::log(static_cast<double>(state.fail_score));
  const double span = std::log(static_cast<double>(state.fail_score) / std::max(state.pass_score, 1e-6f));
  const double at = state.fail + (state.pass - state.fail) * (span > 0 ? over / span : 0.5);
  return std::clamp(static_cast<int32_t>(std::ceil(at)), state.fail + 1, state.pass - 1);
}

struct Scored {
  int32_t setting;
  float score;
};

// A guess at the score of `setting`: the logarithm of the score taken as linear in the setting
// through the two closest trials, or with kGuessSlope from the one trial known. Before any
// trial, a pass: the commoner outcome at the first setting.
float GuessScore(const std::vector<Scored>& scored, int32_t setting, int32_t range) {
  if (scored.empty()) return 0.8f;
  std::vector<Scored> closest = scored;
  std::sort(closest.begin(), closest.end(), [setting](const Scored& a, const Scored& b) {
    return std::abs(a.setting - setting) < std::abs(b.setting - setting);
  });
  const auto log_of = [](float score) { return std::log(std::max(static_cast<double>(score), 1e-6)); };
  const Scored& a = closest[0];
  double slope = -kGuessSlope / std::max(range, 1);
  if (closest.size() >= 2 && closest[1].setting != a.setting) {
    slope = (log_of(closest[1].score) - log_of(a.score)) / (closest[1].setting - a.setting);
  }
  return static_cast<float>(std::exp(log_of(a.score) + slope * (setting - a.setting)));
}

// The setting the search will most likely need after `setting`, by the guessed score; where that
// guess ends the search, the setting a trial just outside the goal would lead to. None once the
// goal would be bracketed: where the search interpolates, the next setting hangs on the exact
// score and a guess rarely hits it, while two trials side by side each take longer than one
// alone.
std::optional<int32_t> GuessNext(const SearchState& state, const std::vector<Scored>& scored, int32_t setting) {
  const float guess = GuessScore(scored, setting, state.highest - state.lowest);
  SearchState after = state;
  std::optional<int32_t> next = Advance(after, setting, guess, 0);
  if (!next && guess <= 1) {
    after = state;
    next = Advance(after, setting, kGuessJustOutside, 0);
  }
  const bool bracketed = after.pass <= after.highest && after.fail >= after.lowest;
  return bracketed ? std::nullopt : next;
}

// Whether a search may use a second thread: where the picture has a core to spare, unless a
// test forces the choice.
bool SecondThread() {
  switch (g_trials_ahead.load(std::memory_order_relaxed)) {
    case QualityTrialsAhead::kOff: return false;
    case QualityTrialsAhead::kOn: return true;
    case QualityTrialsAhead::kWhenCoreSpare: break;
  }
  return PictureHasSpareCore();
}

// Whether trials run ahead: not where the encoder's own trials use several threads.
bool TrialsAhead(bool second_thread, bool trials_threaded) {
  return second_thread &&
         (!trials_threaded || g_trials_ahead.load(std::memory_order_relaxed) == QualityTrialsAhead::kOn);
}

// The trials of one search, each setting measured once and kept: on the search's own thread, or
// ahead of need on a helper thread (in the order asked) while the search's thread measures the
// setting it needs. Which thread measures a setting changes nothing in its measures, so the
// search decides as it would trial by trial; a result it does not need is dropped. When the
// helper has no trial to measure, it may run the caller's final encode ahead (one at a time).
class TrialRunner {
 public:
  TrialRunner(const QualitySample& sample, const QualityTrial& trial, bool ahead,
              const QualityFinalEncode* final_encode = nullptr)
      : sample_(sample),
        trial_(trial),
        ahead_(ahead),
        final_encode_(final_encode && *final_encode ? final_encode : nullptr) {}
  // The captures of the trial and the final encode must outlive the helper: what it runs now is
  // waited for (a final encode not kept is told to stop), what is queued dropped.
  ~TrialRunner() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.clear();
      final_queued_.reset();
      if (final_running_ && final_running_->setting != final_kept_) final_running_->stop->store(true);
      stop_ = true;
    }
    wake_.notify_all();
    if (helper_.joinable()) helper_.join();
  }
  TrialRunner(const TrialRunner&) = delete;
  TrialRunner& operator=(const TrialRunner&) = delete;

  bool ahead() const { return ahead_; }
  // Whether measures asked for from now on take SSIM (until the goal is known, they do).
  void set_with_ssim(bool with_ssim) {
    const std::lock_guard<std::mutex> lock(mutex_);
    with_ssim_ = with_ssim;
  }

  // Queues `setting` for the helper, unless it is measured, under way or queued.
  void Start(int32_t setting) {
    const std::lock_guard<std::mutex> lock(mutex_);
    StartLocked(setting);
  }

  // Runs the final encode at `setting` on the helper once it has no trial to measure; a final
  // encode at another setting is told to stop.
  void StartFinal(int32_t setting) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!ahead_ || !final_encode_ || stop_) return;
    if ((final_running_ && final_running_->setting == setting) || (final_queued_ && final_queued_->setting == setting))
      return;
    if (final_running_) final_running_->stop->store(true);
    if (!EnsureHelperLocked()) return;
    try {
      final_queued_ = FinalJob{setting, std::make_shared<std::atomic<bool>>(false)};
    } catch (...) {
      return;  // the caller encodes when the search has ended
    }
    wake_.notify_one();
  }

  // The search chose `setting`: a final encode at it runs to its end, any other stops.
  void KeepFinal(int32_t setting) {
    const std::lock_guard<std::mutex> lock(mutex_);
    final_kept_ = setting;
    final_queued_.reset();
    if (final_running_ && final_running_->setting != setting) final_running_->stop->store(true);
  }

  // The measures of `setting`. `guess`, the setting likely needed next, is measured beside it:
  // on the helper when it is idle, or on this thread while the helper measures `setting`.
  TrialMeasures Need(int32_t setting, std::optional<int32_t> guess) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (guess == setting || !ahead_) guess.reset();
    auto found = entries_.find(setting);
    if (found != entries_.end() && found->second.state == kRunning) {
      if (guess && entries_.count(*guess) == 0) {
        entries_[*guess].state = kRunning;
        const bool with_ssim = with_ssim_;
        lock.unlock();
        Entry measured = Measure(*guess, with_ssim);
        lock.lock();
        entries_[*guess] = std::move(measured);
      }
      done_.wait(lock, [&] { return entries_[setting].state == kDone; });
      return Result(entries_[setting]);
    }
    if (found != entries_.end() && found->second.state == kDone) return Result(found->second);
    if (found != entries_.end()) {  // queued: taken back from the helper
      queue_.erase(std::find(queue_.begin(), queue_.end(), Queued{setting, found->second.with_ssim}));
    }
    entries_[setting].state = kRunning;
    if (guess && queue_.empty() && !helper_busy_) StartLocked(*guess);
    const bool with_ssim = with_ssim_;
    lock.unlock();
    Entry measured = Measure(setting, with_ssim);
    lock.lock();
    return Result(entries_[setting] = std::move(measured));
  }

 private:
  enum State { kQueued, kRunning, kDone };
  struct Entry {
    State state = kQueued;
    bool with_ssim = true;
    TrialMeasures measures;
    std::exception_ptr error;
  };
  struct Queued {
    int32_t setting;
    bool with_ssim;
    bool operator==(const Queued&) const = default;
  };

  Entry Measure(int32_t setting, bool with_ssim) const {
    Entry entry;
    entry.state = kDone;
    try {
      entry.measures = MeasureTrial(sample_, trial_, setting, with_ssim);
    } catch (...) {
      entry.error = std::current_exception();  // thrown where the setting is needed
    }
    return entry;
  }

  static TrialMeasures Result(const Entry& entry) {
    if (entry.error) std::rethrow_exception(entry.error);
    return entry.measures;
  }

  struct FinalJob {
    int32_t setting;
    std::shared_ptr<std::atomic<bool>> stop;
  };

  bool EnsureHelperLocked() {
    if (helper_.joinable()) return true;
    try {
      helper_ = std::thread([this, share = CurrentCoreShare()] {
        const ScopedCoreShare lane(share);
        Work();
      });
    } catch (...) {
      return false;  // no thread to spare: the work is done when needed
    }
    return true;
  }

  void StartLocked(int32_t setting) {
    if (stop_ || entries_.count(setting) != 0 || !EnsureHelperLocked()) return;
    Entry& entry = entries_[setting];
    entry.with_ssim = with_ssim_;
    queue_.push_back({setting, with_ssim_});
    wake_.notify_one();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty() || final_queued_; });
      if (stop_) return;
      if (queue_.empty()) {
        final_running_ = std::move(final_queued_);
        final_queued_.reset();
        const FinalJob job = *final_running_;
        helper_busy_ = true;
        lock.unlock();
        try {
          (*final_encode_)(job.setting, *job.stop);
        } catch (...) {
          // nothing kept: the caller encodes after the search
        }
        lock.lock();
        final_running_.reset();
        helper_busy_ = false;
        continue;
      }
      const Queued next = queue_.front();
      queue_.pop_front();
      entries_[next.setting].state = kRunning;
      helper_busy_ = true;
      lock.unlock();
      Entry measured = Measure(next.setting, next.with_ssim);
      lock.lock();
      entries_[next.setting] = std::move(measured);
      helper_busy_ = false;
      done_.notify_all();
    }
  }

  const QualitySample& sample_;
  const QualityTrial& trial_;
  const bool ahead_;
  const QualityFinalEncode* const final_encode_;
  std::mutex mutex_;
  std::condition_variable wake_;  // work queued, or the end
  std::condition_variable done_;  // a measure of the helper's is there
  bool with_ssim_ = true;
  bool stop_ = false;
  bool helper_busy_ = false;
  std::map<int32_t, Entry> entries_;
  std::deque<Queued> queue_;
  std::optional<FinalJob> final_queued_;
  std::optional<FinalJob> final_running_;
  std::optional<int32_t> final_kept_;
  std::thread helper_;
};

SearchState StartOfSearch(const QualitySearchRange& range) {
  SearchState state;
  state.lowest = std::min(range.lowest, range.highest);
  state.highest = std::max(range.lowest, range.highest);
  state.pass = state.highest + 1;
  state.fail = state.lowest - 1;
  state.step = std::max(1, (state.highest - state.lowest) / 6);
  return state;
}

QualitySearchResult Search(TrialRunner& runner, const QualityGoal& goal, const QualitySearchRange& range) {
  QualitySearchResult result;
  SearchState state = StartOfSearch(range);
  std::vector<Scored> scored;
  int32_t setting = std::clamp(range.first, state.lowest, state.highest);
  while (result.trials < kQualitySearchMaxTrials) {
    ++result.trials;
    std::optional<int32_t> guess;
    if (runner.ahead() && result.trials < kQualitySearchMaxTrials) guess = GuessNext(state, scored, setting);
    // With no trial worth running ahead, the final encode at this setting runs beside it.
    if (!guess) runner.StartFinal(setting);
    const TrialMeasures measures = runner.Need(setting, guess);
    const float score = measures.decoded ? GoalScore(measures, goal) : -1;
    if (score < 0) return {false, range.first, result.trials, -1, -1};
    scored.push_back({setting, score});
    const std::optional<int32_t> next = Advance(state, setting, score, measures.norm3);
    if (!next) break;
    setting = *next;
  }
  result.found = true;
  if (state.pass <= state.highest) {
    result.setting = state.pass;
    result.distance = state.pass_distance;
    result.score = state.pass_score;
  } else {
    result.setting = state.fail;
    result.distance = state.fail_distance;
    result.score = state.fail_score;
  }
  runner.KeepFinal(result.setting);
  return result;
}

}  // namespace

void SetQualityTrialsAhead(QualityTrialsAhead trials_ahead) {
  g_trials_ahead.store(trials_ahead, std::memory_order_relaxed);
}

QualitySearchResult SearchQualitySetting(const QualitySample& sample, float target, const QualitySearchRange& range,
                                         const QualityTrial& trial, bool trials_threaded) {
  QualityGoal goal;
  goal.norm3 = target;
  return SearchQualitySetting(sample, goal, range, trial, trials_threaded);
}

QualitySearchResult SearchQualitySetting(const QualitySample& sample, const QualityGoal& goal,
                                         const QualitySearchRange& range, const QualityTrial& trial,
                                         bool trials_threaded) {
  TrialRunner runner(sample, trial, TrialsAhead(SecondThread(), trials_threaded));
  runner.set_with_ssim(goal.ssim >= 0);
  return Search(runner, goal, range);
}

QualitySearchResult SearchQualitySettingAtLevel(const QualitySample& sample, int32_t level,
                                                const QualitySearchRange& range, const QualityTrial& trial,
                                                bool trials_threaded, const QualityFinalEncode& final_encode) {
  const bool second_thread = SecondThread();
  TrialRunner runner(sample, trial, TrialsAhead(second_thread, trials_threaded), &final_encode);
  // The first trial does not need the goal until it is scored; while the goal is found, the
  // settings it leads to are queued after it: first where it passes (the commoner outcome, as
  // GuessScore takes it), then where it fails.
  if (second_thread) {
    const SearchState start = StartOfSearch(range);
    const int32_t first = std::clamp(range.first, start.lowest, start.highest);
    runner.Start(first);
    if (runner.ahead()) {
      for (const float score : {0.0f, kGuessJustOutside}) {
        SearchState after = start;
        if (const std::optional<int32_t> next = Advance(after, first, score, 0)) runner.Start(*next);
      }
    }
  }
  const QualityGoal goal = LevelGoal(sample, level);
  runner.set_with_ssim(goal.ssim >= 0);
  return Search(runner, goal, range);
}

}  // namespace pixolind
