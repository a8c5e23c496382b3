// SPDX-License-Identifier: GPL-3.0-or-later
// Folder jobs with any number of pictures in flight: the files, the alerts and the progress are
// those of one picture after the other, whatever the lanes and their share of the cores; the
// number of lanes follows the cores and the memory budget.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/core_share.h"
#include "jobs/folder_job.h"
#include "jobs/shrink_jobs.h"
#include "support/image_fixtures.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;

class FolderLanesThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void SetUp() override {
    test::UseHomeFolder(home_.path());
    SetCurrentPlatform(&platform_);
  }
  void TearDown() override {
    SetCurrentPlatform(nullptr);
    SetFolderJobLaneTuning(0);
  }
  test::TempDir home_;
  ScriptedPlatform platform_;
};

// What a job showed and wrote.
struct JobRecord {
  std::map<std::string, std::vector<uint8_t>> outputs;
  std::vector<std::string> alerts;
  std::vector<std::string> reported;  // after_image, in the order it came
  std::vector<int> progress;
  std::vector<uint32_t> shares;  // the core share each picture's lane saw as it started
};

JobRecord RunWithLanes(const std::string& folder, const ShrinkSettings& settings, size_t lanes,
                       ScriptedPlatform& platform) {
  fs::remove_all(FolderJobOutputFolder(folder));
  const size_t alerts_before = platform.Alerts().size();
  JobRecord record;
  std::mutex mutex;
  FolderJobHooks hooks;
  hooks.pictures_in_flight = lanes;
  hooks.before_image = [&](const std::string&) {
    std::lock_guard lock(mutex);
    record.shares.push_back(ThreadCoreShare());
  };
  hooks.after_image = [&](const std::string& source, const ShrinkResult&) { record.reported.push_back(source); };
  hooks.progress = [&](int percent) { record.progress.push_back(percent); };
  EXPECT_EQ(RunFolderJob(folder, FolderJobOutputFolder(folder), settings, hooks).status, kFolderJobFinished);
  for (const auto& entry : fs::directory_iterator(FolderJobOutputFolder(folder))) {
    record.outputs[entry.path().filename()] = test::ReadFileBytes(entry.path());
  }
  const auto alerts = platform.Alerts();
  for (size_t i = alerts_before; i < alerts.size(); ++i) record.alerts.push_back(alerts[i].text);
  return record;
}

// A folder of pictures of every kind that decodes on threads of its own (JPEG and PNG
// followed during the decode, HEVC and AV1 on worker threads), the first and the last large
// enough for the resize to spread over the cores when alone, and files that fail: text under a
// picture's name, an empty file, a PNG cut short, a picture too small to save (to JPEG 2000).
TEST_F(FolderLanesThreadTest, AnyLaneCountGivesTheFilesAlertsAndProgressOfOneAfterTheOther) {
  const std::string folder = home_.File("mixed");
  ASSERT_TRUE(fs::create_directory(folder));
  const auto path = [&](const std::string& name) { return folder + "/" + name; };
  ASSERT_TRUE(test::WritePngFile(path("a.png"), test::MakeTestPicture(640, 480, 1)));
  ASSERT_TRUE(test::WriteJpegFile(path("b.jpg"), test::MakeTestPicture(300, 228, 2)));
  test::WriteFileText(path("c.jpg"), "not a picture");
  ASSERT_TRUE(test::WritePngFile(path("d.png"), test::MakeTestPicture(240, 320, 3), false));
  test::WriteFileText(path("e.png"), "");
  ASSERT_TRUE(test::WriteWebpFile(path("f.webp"), test::MakeTestPicture(200, 150, 4)));
  ASSERT_TRUE(test::WritePngFile(path("g.png"), test::MakeTestPicture(20, 20, 5)));
  ASSERT_TRUE(test::WriteTiffFile(path("h.tif"), test::MakeTestPicture(210, 150, 6)));
  ASSERT_TRUE(test::WritePngFile(path("i.png"), test::MakeTestPicture(250, 190, 7)));
  std::vector<uint8_t> cut = test::ReadFileBytes(path("i.png"));
  cut.resize(cut.size() / 3);
  test::WriteFileBytes(path("i.png"), cut);
  if (!test::HeifEncoderName(test::HeifCodec::kHevc).empty()) {
    ASSERT_TRUE(test::WriteHeifFile(path("j.heic"), test::MakeTestPicture(180, 136, 8)));
  }
  if (!test::HeifEncoderName(test::HeifCodec::kAv1).empty()) {
    ASSERT_TRUE(
        test::WriteHeifFile(path("k.avif"), test::MakeTestPicture(180, 136, 9), {.codec = test::HeifCodec::kAv1}));
  }
  ASSERT_TRUE(test::WriteJpegFile(path("l.jpg"), test::MakeTestPicture(700, 380, 10)));
  const size_t pictures = PickedFiles(folder, ShrinkSettings{}).size();

  // JPEG 2000 (OpenJPEG's threads), PNG (the quantiser's), JPEG (lanes measuring butteraugli side
  // by side in their level searches) and AVIF (libaom's, the slowest, once).
  const std::vector<std::pair<int64_t, std::vector<size_t>>> runs = {
      {1, {2, 3, 8}}, {2, {2, 3, 8}}, {3, {2, 8}}, {5, {8}}};
  for (const auto& [format, lane_counts] : runs) {
    ShrinkSettings settings;
    settings.output_format = format;
    settings.size_choice = kSizePercent;  // every picture resized
    const JobRecord alone = RunWithLanes(folder, settings, 1, platform_);
    ASSERT_EQ(alone.reported.size(), pictures);
    EXPECT_GE(alone.alerts.size(), 2u);  // at least the text and the empty file
    EXPECT_GE(alone.outputs.size(), 7u);
    EXPECT_EQ(alone.shares, std::vector<uint32_t>(pictures, 0u));  // alone: the stages' own choice
    for (const size_t lanes : lane_counts) {
      SCOPED_TRACE(testing::Message() << "format " << format << ", " << lanes << " lanes");
      const JobRecord record = RunWithLanes(folder, settings, lanes, platform_);
      EXPECT_EQ(record.reported, alone.reported);
      EXPECT_EQ(record.alerts, alone.alerts);
      EXPECT_EQ(record.progress, alone.progress);
      EXPECT_TRUE(std::is_sorted(record.progress.begin(), record.progress.end()));
      EXPECT_EQ(record.progress.back(), 100);
      EXPECT_EQ(record.outputs.size(), alone.outputs.size());
      for (const auto& [name, bytes] : alone.outputs) {
        const auto found = record.outputs.find(name);
        ASSERT_NE(found, record.outputs.end()) << name;
        EXPECT_TRUE(found->second == bytes) << name;
      }
      // Every lane works within the job's cores.
      for (const uint32_t share : record.shares) {
        EXPECT_GE(share, 1u);
        EXPECT_LE(share, UsableCores());
      }
    }
  }
}

// The lanes follow the cores while the memory budget feeds them: more on 8 and 16 cores, two
// at least (what a 2-core machine always ran), never more than the budget gives a picture each.
TEST_F(FolderLanesThreadTest, LaneCountFollowsCoresAndMemory) {
  struct Case {
    uint32_t cores;
    uint64_t budget;
    size_t lanes;
  };
  const Case cases[] = {
      {1, UINT64_MAX, 2},
      {2, UINT64_MAX, 2},
      {8, 16384 * kMiB, 8},
      {16, 16384 * kMiB, 16},
      {16, 1024 * kMiB, 4},
      {16, 100 * kMiB, 2},
      {8, 0, 2},
      {256, UINT64_MAX, kMaxFolderLanes},
      {12, 12 * 256 * kMiB, 12},
      {12, 12 * 256 * kMiB - 1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.budget / kMiB << " MiB");
    EXPECT_EQ(LanesForMachine(c.cores, c.budget), c.lanes);
  }

  // Forced: by the tuning call first, then by the benchmarks' environment variable.
  ASSERT_EQ(unsetenv("PIXOLIND_FOLDER_LANES"), 0);
  EXPECT_EQ(FolderJobLanes(UINT64_MAX), LanesForMachine(UsableCores(), UINT64_MAX));
  ASSERT_EQ(setenv("PIXOLIND_FOLDER_LANES", "5", 1), 0);
  EXPECT_EQ(FolderJobLanes(UINT64_MAX), 5u);
  SetFolderJobLaneTuning(3);
  EXPECT_EQ(FolderJobLanes(UINT64_MAX), 3u);
  SetFolderJobLaneTuning(0);
  for (const char* ignored : {"0", "-2", "4x", ""}) {
    ASSERT_EQ(setenv("PIXOLIND_FOLDER_LANES", ignored, 1), 0);
    EXPECT_EQ(FolderJobLanes(UINT64_MAX), LanesForMachine(UsableCores(), UINT64_MAX)) << ignored;
  }
  ASSERT_EQ(unsetenv("PIXOLIND_FOLDER_LANES"), 0);
}

// The cores counted are those the threads may run on; a lane's stages see its share of them
// (twice the even part, within all of them), growing as fewer pictures are left, and a thread
// without a lane the stages' own choice.
TEST_F(FolderLanesThreadTest, CoresAreThoseOfTheAffinityMaskAndSharedBetweenPictures) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  uint32_t usable = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) usable = UsableCores();
  }).join();
  EXPECT_EQ(usable, 1u);
  EXPECT_LE(UsableCores(), std::max(std::thread::hardware_concurrency(), 1u));

  EXPECT_EQ(ThreadCoreShare(), 0u);
  EXPECT_EQ(StageCores(), std::thread::hardware_concurrency());
  CoreShare eight(8);
  const ScopedCoreShare lane(&eight);
  // {pictures in flight, threads each}
  for (const auto& [busy, threads] :
       std::vector<std::pair<uint32_t, uint32_t>>{{1, 8}, {3, 6}, {8, 2}, {12, 2}, {16, 1}, {40, 1}}) {
    for (uint32_t i = 0; i < busy; ++i) eight.Start();
    EXPECT_EQ(StageCores(), threads) << busy;
    for (uint32_t i = 0; i < busy; ++i) eight.Finish();
  }
  {
    CoreShare two(2);
    const ScopedCoreShare inner(&two);
    EXPECT_EQ(ThreadCoreShare(), 2u);
  }
  EXPECT_EQ(ThreadCoreShare(), 8u);
}

}  // namespace
}  // namespace pixolind
