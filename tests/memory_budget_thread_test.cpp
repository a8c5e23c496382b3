// SPDX-License-Identifier: GPL-3.0-or-later
// Loads on several threads share one reading of the memory: a load that fits the reading but not
// beside what another thread holds waits for it instead of failing, and a folder job whose
// pictures fit one at a time but not two at a time writes every one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/codec_registry.h"
#include "image/memory_budget.h"
#include "image/resized_load.h"
#include "jobs/folder_job.h"
#include "jobs/shrink_image.h"
#include "jobs/shrink_jobs.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

class MemoryBudgetThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void TearDown() override { SetLoadMemoryBudget(0); }
  test::TempDir dir_;
};

// Spins until `count` loads wait for memory; the waits themselves are what the tests check.
void AwaitWaitingLoads(uint32_t count) {
  while (LoadsWaitingForMemory() < count) std::this_thread::yield();
}

TEST_F(MemoryBudgetThreadTest, LoadWaitsForWhatAnotherThreadHolds) {
  ImageLoadContext holder{}, waiter{};
  holder.memory_budget = waiter.memory_budget = 100 * kMiB;
  ASSERT_TRUE(LoadFitsBudget(&holder, 60 * kMiB, 0, 0));
  // More than the whole reading: refused at once, nothing to wait for.
  EXPECT_FALSE(LoadFitsBudget(&waiter, 101 * kMiB, 0, 0));

  std::atomic<bool> given_back{false};
  bool fitted = false, after_release = false;
  std::thread other([&] {
    fitted = LoadFitsBudget(&waiter, 60 * kMiB, 0, 0);
    after_release = given_back.load();
  });
  AwaitWaitingLoads(1);
  given_back.store(true);
  ReleaseLoadMemory(&holder);
  other.join();
  EXPECT_TRUE(fitted);
  EXPECT_TRUE(after_release);
  EXPECT_EQ(waiter.reserved_bytes, 60 * kMiB);
  ReleaseLoadMemory(&waiter);
}

TEST_F(MemoryBudgetThreadTest, MemoryKeptAfterALoadIsWaitedForUntilItsOwnerLetsGo) {
  // A shrink keeps its load's share while it resizes and saves; the other lane waits for it.
  ImageLoadContext first{}, second{};
  first.memory_budget = second.memory_budget = 100 * kMiB;
  KeptLoadMemory kept;
  ASSERT_TRUE(LoadFitsBudget(&first, 70 * kMiB, 0, 0));
  kept.Take(&first);
  EXPECT_EQ(first.reserved_bytes, 0u);
  EXPECT_EQ(kept.bytes(), 70 * kMiB);

  bool fitted = false;
  std::thread other([&] { fitted = LoadFitsBudget(&second, 70 * kMiB, 0, 0); });
  AwaitWaitingLoads(1);
  EXPECT_FALSE(fitted);
  kept.Release();
  other.join();
  EXPECT_TRUE(fitted);
  ReleaseLoadMemory(&second);
}

TEST_F(MemoryBudgetThreadTest, TwoWaitingLoadsDoNotWaitForEachOther) {
  // Each waiter replaces its own earlier estimate by a larger one: the earlier share is given
  // back before it waits, so the holder's release lets both through one after the other.
  ImageLoadContext holder{}, first{}, second{};
  holder.memory_budget = first.memory_budget = second.memory_budget = 100 * kMiB;
  ASSERT_TRUE(LoadFitsBudget(&holder, 50 * kMiB, 0, 0));
  ASSERT_TRUE(LoadFitsBudget(&first, 20 * kMiB, 0, 0));
  ASSERT_TRUE(LoadFitsBudget(&second, 20 * kMiB, 0, 0));
  std::atomic<int> fitted{0};
  auto grow = [&](ImageLoadContext* context) {
    if (LoadFitsBudget(context, 60 * kMiB, 0, 0)) ++fitted;
    ReleaseLoadMemory(context);
  };
  std::thread one(grow, &first), two(grow, &second);
  AwaitWaitingLoads(2);
  ReleaseLoadMemory(&holder);
  one.join();
  two.join();
  EXPECT_EQ(fitted.load(), 2);
}

// Pictures whose load (with the resized copy) fits the budget once but not twice, with two lanes
// or as many as there are pictures.
TEST_F(MemoryBudgetThreadTest, FolderOfPicturesThatFitOnlyOneAtATimeIsWrittenWhole) {
  const std::string folder = dir_.File("pictures");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  constexpr size_t kPictures = 4;
  for (size_t i = 0; i < kPictures; ++i) {
    ASSERT_TRUE(test::WritePngFile(folder + "/p" + std::to_string(i) + ".png",
                                   test::MakeTestPicture(2100, 900, static_cast<uint32_t>(i + 1)), false));
  }
  // The estimate of one shrink's load, as the shrink makes it (its rows streamed).
  KeptLoadMemory kept;
  const ImageId image = LoadResizedImage((folder + "/p0.png").c_str(),
                                         [](int32_t width, int32_t height, int32_t* new_width, int32_t* new_height) {
                                           const ShrunkSize size = ShrunkSizeOf(width, height);
                                           *new_width = size.width;
                                           *new_height = size.height;
                                         },
                                         &kept);
  ASSERT_NE(image, 0);
  const uint64_t estimate = CurrentImageLoadContext()->estimated_peak;
  EXPECT_EQ(kept.bytes(), estimate);
  EXPECT_GE(estimate, PictureBytes(1050, 450));
  ReleaseImage(image);
  kept.Release();

  SetLoadMemoryBudget(estimate + estimate / 2);
  ShrinkSettings settings;
  settings.output_format = 3;  // JPEG: the quickest encoder
  // Two lanes, and one for every picture: all but one of them wait for memory at first.
  for (const size_t lanes : {size_t{2}, kPictures}) {
    SCOPED_TRACE(lanes);
    std::filesystem::remove_all(FolderJobOutputFolder(folder));
    std::mutex mutex;
    std::vector<ShrinkOutcome> outcomes;
    FolderJobHooks hooks;
    hooks.pictures_in_flight = lanes;
    hooks.after_image = [&](const std::string&, const ShrinkResult& result) {
      std::lock_guard lock(mutex);
      outcomes.push_back(result.outcome);
    };
    EXPECT_EQ(RunFolderJob(folder, FolderJobOutputFolder(folder), settings, hooks).status, kFolderJobFinished);
    EXPECT_EQ(outcomes, std::vector<ShrinkOutcome>(kPictures, ShrinkOutcome::kShrunk));
    for (size_t i = 0; i < kPictures; ++i) {
      EXPECT_TRUE(std::filesystem::exists(FolderJobOutputFolder(folder) + "compres_p" + std::to_string(i) + ".jpg"))
          << i;
    }
  }
}

TEST_F(MemoryBudgetThreadTest, JobKeepsOneReadingWhileItsPicturesComeAndGo) {
  const SharedLoadBudget job;
  const uint64_t reading = LoadMemoryBudget();
  // Memory the process takes during the job does not lower the job's reading: the loads that
  // take it reserve it from that reading.
  std::vector<uint8_t> taken(64 * kMiB, 1);
  EXPECT_EQ(LoadMemoryBudget(), reading);
  EXPECT_EQ(taken[taken.size() - 1], 1);
}

}  // namespace
}  // namespace pixolind
