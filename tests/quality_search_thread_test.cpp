// SPDX-License-Identifier: GPL-3.0-or-later
// The quality search with trials run ahead on a second thread decides as the search does trial
// by trial: the same result on scripted score curves and failing trials, each setting measured
// once, at most one trial ahead a round, no thread left behind; a final encode run ahead
// finishes only at the chosen setting; and the real lossy encoders write the same bytes either
// way. Run under ThreadSanitizer with the threaded tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/perceptual_distance.h"
#include "image/quality_search.h"
#include "image/save_image.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

// Puts the default back when a test ends, whatever it asserted.
struct TrialsAheadGuard {
  ~TrialsAheadGuard() { SetQualityTrialsAhead(QualityTrialsAhead::kWhenCoreSpare); }
};

QualitySample NoisySample() {
  std::vector<uint8_t> rgb(32 * 32 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(60 + (i * 7919 % 97));
  QualitySample sample;
  EXPECT_TRUE(TakeQualitySample(rgb.data(), 32, 32, 32 * 3, false, &sample));
  return sample;
}

// The sample with every value raised by `shift`: its distance grows with the shift.
std::vector<uint8_t> Shifted(const QualitySample& sample, int shift) {
  std::vector<uint8_t> decoded = sample.rgb;
  for (uint8_t& v : decoded) v = static_cast<uint8_t>(std::min(255, v + shift));
  return decoded;
}

float DistanceOfShift(const QualitySample& sample, int shift) {
  const std::vector<uint8_t> decoded = Shifted(sample, shift);
  return PerceptualDistance(sample.rgb.data(), decoded.data(), sample.width, sample.height, sample.width * 3);
}

// A trial whose decode is the sample shifted as a script says for each setting; it records
// which settings it measured, and how many calls are under way.
struct ScriptedTrial {
  ScriptedTrial(const QualitySample* sample, int (*shift)(int32_t), int32_t fail_at = -1, int32_t slow_at = -1)
      : sample(sample), shift(shift), fail_at(fail_at), slow_at(slow_at) {}
  const QualitySample* sample;
  int (*shift)(int32_t setting);
  int32_t fail_at;         // this setting's trial fails
  int32_t slow_at;         // this setting's trial takes a while
  int every_trial_ms = 0;  // how long every trial takes
  std::mutex mutex;
  std::map<int32_t, int> calls;
  std::atomic<int> running{0};

  bool operator()(int32_t setting, std::vector<uint8_t>& decoded) {
    running.fetch_add(1);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ++calls[setting];
    }
    if (setting == slow_at) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(every_trial_ms));
    decoded = Shifted(*sample, shift(setting));
    running.fetch_sub(1);
    return setting != fail_at;
  }
};

TEST(QualitySearchThreadTest, TrialsAheadDecideAsTheSearchTrialByTrial) {
  const TrialsAheadGuard guard;
  const QualitySample sample = NoisySample();
  struct Case {
    const char* name;
    int (*shift)(int32_t setting);
    int goal_shift;  // the goal: the distance of this shift; -1: nothing passes
    int32_t first;
    int32_t fail_at;
    int32_t slow_at;
    bool with_ssim;
  };
  const auto falling = [](int32_t s) { return (100 - s) / 8; };
  const Case cases[] = {
      {"falling, goal above the start", falling, 2, 70, -1, -1, false},
      {"falling, goal below the start", falling, 8, 70, -1, -1, false},
      {"falling, goal far below", falling, 11, 90, -1, -1, false},
      {"falling, goal near the top", falling, 1, 20, -1, -1, false},
      {"falling, with SSIM in the goal", falling, 5, 70, -1, -1, true},
      {"flat", [](int32_t) { return 5; }, 4, 70, -1, -1, false},
      {"noisy", [](int32_t s) { return std::max(0, (100 - s) / 8 + (s * 7 % 3) - 1); }, 4, 60, -1, -1, false},
      {"all pass", [](int32_t) { return 0; }, 3, 70, -1, -1, false},
      {"all fail", [](int32_t) { return 12; }, -1, 70, -1, -1, false},
      {"first trial fails while the next runs ahead", falling, 4, 70, 70, 54, false},
      {"a later trial fails", falling, 8, 70, 54, -1, false},
  };
  int ahead_total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QualityGoal goal;
    goal.norm3 = c.goal_shift < 0 ? 1e-3f : DistanceOfShift(sample, c.goal_shift) * 1.0001f;
    if (c.with_ssim) {
      const std::vector<uint8_t> at = Shifted(sample, c.goal_shift);
      goal.ssim = StructuralSimilarity(sample.rgb.data(), at.data(), 32, 32, 32 * 3) - 1e-6;
    }
    QualitySearchResult results[2];
    std::map<int32_t, int> calls[2];
    // With trials ahead first: its measurements are made afresh, while the search alone then
    // finds the same pairs' maps kept (image/perceptual_distance.h) and measures at once.
    for (const bool ahead : {true, false}) {
      SetQualityTrialsAhead(ahead ? QualityTrialsAhead::kOn : QualityTrialsAhead::kOff);
      ScriptedTrial trial{&sample, c.shift, c.fail_at, c.slow_at};
      results[ahead] = SearchQualitySetting(sample, goal, {0, 100, c.first}, std::ref(trial));
      EXPECT_EQ(trial.running.load(), 0) << "a trial still runs after the search";
      calls[ahead] = trial.calls;
    }
    const QualitySearchResult& alone = results[0];
    const QualitySearchResult& ahead = results[1];
    EXPECT_EQ(ahead.found, alone.found);
    EXPECT_EQ(ahead.setting, alone.setting);
    EXPECT_EQ(ahead.trials, alone.trials);
    EXPECT_EQ(ahead.distance, alone.distance);
    EXPECT_EQ(ahead.score, alone.score);
    EXPECT_EQ(static_cast<int32_t>(calls[0].size()), alone.trials);
    int ahead_calls = 0;
    for (const auto& [setting, count] : calls[1]) {
      EXPECT_EQ(count, 1) << "setting " << setting << " measured twice";
      ahead_calls += count;
    }
    for (const auto& [setting, count] : calls[0]) EXPECT_EQ(calls[1].count(setting), 1u) << setting;
    EXPECT_LE(ahead_calls, 2 * alone.trials) << "more than one trial ahead a round";
    ahead_total += ahead_calls - alone.trials;
  }
  EXPECT_GT(ahead_total, 0) << "no trial ran ahead: the comparison shows nothing";
}

// A level's goal found beside the first trial is the goal found before it.
TEST(QualitySearchThreadTest, LevelGoalBesideTheFirstTrialGivesTheSameSearch) {
  const TrialsAheadGuard guard;
  test::InitCodecsOnce();
  const QualitySample sample = NoisySample();
  for (const int32_t level : {2, 7, 10}) {
    SCOPED_TRACE(level);
    QualitySearchResult results[2];
    for (const bool ahead : {false, true}) {
      SetQualityTrialsAhead(ahead ? QualityTrialsAhead::kOn : QualityTrialsAhead::kOff);
      ScriptedTrial trial{&sample, [](int32_t s) { return (100 - s) / 10; }};
      results[ahead] = SearchQualitySettingAtLevel(sample, level, {0, 100, 10 * level}, std::ref(trial));
      EXPECT_EQ(trial.running.load(), 0);
    }
    EXPECT_EQ(results[1].found, results[0].found);
    EXPECT_EQ(results[1].setting, results[0].setting);
    EXPECT_EQ(results[1].trials, results[0].trials);
    EXPECT_EQ(results[1].score, results[0].score);
  }
}

// The final encode run ahead: the search decides as without it, the encode at the chosen
// setting has finished when the search returns (where one ran), and every other was told to stop.
TEST(QualitySearchThreadTest, FinalEncodeAheadFinishesOnlyAtTheChosenSetting) {
  const TrialsAheadGuard guard;
  test::InitCodecsOnce();
  const QualitySample sample = NoisySample();
  struct Encode {
    int32_t setting;
    bool finished;
  };
  int ran_ahead = 0;
  int finished_ahead = 0;
  for (const int32_t level : {2, 7, 10}) {
    for (const int32_t first : {20, 50, 90}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " first " << first);
      QualitySearchResult results[2];
      std::vector<Encode> encodes;
      std::mutex mutex;
      std::atomic<int> running{0};
      // An encode that takes far longer than the whole search and gives up when told to.
      const QualityFinalEncode final_encode = [&](int32_t setting, const std::atomic<bool>& stop) {
        running.fetch_add(1);
        bool finished = true;
        for (int i = 0; i < 250 && finished; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          finished = !stop.load();
        }
        {
          const std::lock_guard<std::mutex> lock(mutex);
          encodes.push_back({setting, finished});
        }
        running.fetch_sub(1);
      };
      for (const bool ahead : {false, true}) {
        SetQualityTrialsAhead(ahead ? QualityTrialsAhead::kOn : QualityTrialsAhead::kOff);
        ScriptedTrial trial{&sample, [](int32_t s) { return (100 - s) / 6; }};
        trial.every_trial_ms = 2;
        results[ahead] =
            SearchQualitySettingAtLevel(sample, level, {0, 100, first}, std::ref(trial), false, final_encode);
        EXPECT_EQ(running.load(), 0) << "an encode still runs after the search";
        if (!ahead) {
          EXPECT_TRUE(encodes.empty()) << "an encode ran ahead without a second thread";
        }
      }
      EXPECT_EQ(results[1].found, results[0].found);
      EXPECT_EQ(results[1].setting, results[0].setting);
      EXPECT_EQ(results[1].trials, results[0].trials);
      EXPECT_EQ(results[1].score, results[0].score);
      for (const Encode& encode : encodes) {
        if (encode.finished) {
          EXPECT_EQ(encode.setting, results[1].setting) << "finished at another setting";
          ++finished_ahead;
        }
      }
      ran_ahead += static_cast<int>(encodes.size());
    }
  }
  EXPECT_GT(ran_ahead, finished_ahead) << "no encode ahead was stopped: the test shows nothing";
  EXPECT_GT(finished_ahead, 0) << "no encode ahead finished: the test shows nothing";
}

// The encoders' own trials run side by side: their files are the same either way.
TEST(QualitySearchThreadTest, LossyEncodersWriteTheSameBytesWithTrialsAhead) {
  const TrialsAheadGuard guard;
  test::InitCodecsOnce();
  test::TempDir dir;
  const test::Picture picture = test::MakeTestPicture(200, 152, 11);
  struct Case {
    const char* name;
    uint32_t id;
    int32_t level;
  };
  // AVIF runs no trial ahead of its own; its goal is found beside the first trial.
  const Case cases[] = {{"jpeg", kFormatJpeg, 3}, {"jpeg", kFormatJpeg, 7}, {"jpeg", kFormatJpeg, 10},
                        {"webp", kFormatWebp, 3}, {"webp", kFormatWebp, 7}, {"webp", kFormatWebp, 10},
                        {"avif", kFormatAvif, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " level " << c.level);
    std::vector<uint8_t> bytes[2];
    for (const bool ahead : {false, true}) {
      SetQualityTrialsAhead(ahead ? QualityTrialsAhead::kOn : QualityTrialsAhead::kOff);
      const std::string path = dir.File(std::string(ahead ? "ahead." : "alone.") + c.name);
      ASSERT_EQ(WriteImageWithEncoder(path.c_str(), picture.rgba.data(), c.id, picture.width, picture.height,
                                      picture.width * 4, 32, 0, c.level, 24),
                1);
      bytes[ahead] = test::ReadFileBytes(path);
    }
    ASSERT_FALSE(bytes[0].empty());
    EXPECT_EQ(bytes[1], bytes[0]);
  }
}

}  // namespace
}  // namespace pixolind
