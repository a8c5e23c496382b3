// SPDX-License-Identifier: GPL-3.0-or-later
// Files and folders dropped on the main window or given as the program's arguments: the files
// become one job on the worker, folders become folder jobs after it, each after the question of
// the one before was answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/application.h"
#include "jobs/folder_job.h"
#include "jobs/shrink_jobs.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

namespace fs = std::filesystem;

const char kQuestionStart[] = "Image Ordner ist gespeichert unter: ";

class OpenPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseHomeFolder(home_.path());
    // Ends the program once every job has been handled and nothing is queued.
    platform_.SetPollHook([this] {
      if (!quit_queued_ && Questions().size() == expected_questions_ && !FolderJobWorking() && !FolderJobAwaited() &&
          QueuedJobCount() == 0) {
        quit_queued_ = true;
        platform_.QueueEvent({EventKind::kMenu, kMenuQuit, kMainWindow});
      }
    });
  }

  std::string Picture(const std::string& relative) {
    const fs::path path = home_.path() / relative;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(test::WritePngFile(path.string(), test::MakeTestPicture(48, 40)));
    return path.string();
  }
  std::string Folder(const std::string& name) { return (home_.path() / name).string(); }

  std::vector<std::string> Questions() const {
    std::vector<std::string> folders;
    for (const auto& alert : platform_.Alerts()) {
      if (alert.kind != AlertKind::kInfoQuestion) continue;
      const size_t end = alert.text.find("_compressOUT/");
      folders.push_back(alert.text.substr(sizeof kQuestionStart - 1, end - (sizeof kQuestionStart - 1)));
    }
    return folders;
  }
  std::vector<std::string> Outputs(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir home_;
  ScriptedPlatform platform_;
  size_t expected_questions_ = 0;
  bool quit_queued_ = false;
};

TEST_F(OpenPathsTest, DroppedFilesComeFirstAndFoldersQueue) {
  const std::string a = Picture("a.png");
  const std::string b = Picture("b.png");
  Picture("first/x.png");
  Picture("first/y.png");
  Picture("second/z.png");
  Event drop{EventKind::kDrop, 0, kMainWindow};
  drop.paths = {a, Folder("first"), b, Folder("second")};
  platform_.QueueEvent(drop);
  expected_questions_ = 2;

  EXPECT_EQ(RunApplication(platform_), 0);
  EXPECT_TRUE(platform_.WindowState(kMainWindow).accepts_drops);
  EXPECT_TRUE(fs::exists(home_.path() / "compres_a.jpg"));
  EXPECT_TRUE(fs::exists(home_.path() / "compres_b.jpg"));
  // The second folder started only after the first one's question.
  EXPECT_EQ(Questions(), (std::vector<std::string>{Folder("first") + "/", Folder("second") + "/"}));
  EXPECT_EQ(Outputs(Folder("first/_compressOUT")), (std::vector<std::string>{"compres_x.jpg", "compres_y.jpg"}));
  EXPECT_EQ(Outputs(Folder("second/_compressOUT")), std::vector<std::string>{"compres_z.jpg"});
  for (const auto& alert : platform_.Alerts()) EXPECT_EQ(alert.kind, AlertKind::kInfoQuestion) << alert.text;
}

// Dropped files are shrunk on the worker while the event loop goes on: the bar moves picture by
// picture, a failure's alert comes from the worker, and sources that share a name keep both
// outputs.
TEST_F(OpenPathsTest, DroppedFilesAreShrunkOnTheWorkerWithProgress) {
  const std::string a_png = Picture("drop/a.png");
  const std::string a_jpg = home_.File("drop/a.jpg");
  ASSERT_TRUE(test::WriteJpegFile(a_jpg, test::MakeTestPicture(48, 36)));
  const std::string b = Picture("drop/b.png");
  const std::string broken = home_.File("drop/broken.png");
  test::WriteFileText(broken, "not a picture");
  bool polled_while_working = false;
  platform_.SetPollHook([&] {
    if (FolderJobWorking()) polled_while_working = true;
    if (!quit_queued_ && !FolderJobWorking() && !FolderJobAwaited() && QueuedJobCount() == 0 &&
        fs::exists(home_.path() / "drop/compres_b.jpg")) {
      quit_queued_ = true;
      platform_.QueueEvent({EventKind::kMenu, kMenuQuit, kMainWindow});
    }
  });
  Event drop{EventKind::kDrop, 0, kMainWindow};
  drop.paths = {a_png, a_jpg, b, broken};
  platform_.QueueEvent(drop);

  EXPECT_EQ(RunApplication(platform_), 0);
  EXPECT_TRUE(polled_while_working);
  EXPECT_EQ(Outputs(Folder("drop")), (std::vector<std::string>{"a.jpg", "a.png", "b.png", "broken.png",
                                                               "compres_a-jpg.jpg", "compres_a.jpg", "compres_b.jpg"}));
  EXPECT_EQ(test::LoadImagePath(Folder("drop/compres_a-jpg.jpg")).height, 36);
  EXPECT_EQ(platform_.ProgressHistory(), (std::vector<int>{0, 0, 25, 50, 75, 100, 100}));
  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].text, "ERROR: Can't open this Image: " + broken);
  EXPECT_FALSE(alerts[0].from_gui_thread);
}

// Quitting while dropped files are shrunk ends the job after the pictures in hand: complete
// outputs, no temporary file.
TEST_F(OpenPathsTest, QuitDuringDroppedFilesEndsInOrder) {
  Event drop{EventKind::kDrop, 0, kMainWindow};
  for (int i = 0; i < 8; ++i) {
    const fs::path path = home_.path() / "many" / ("p" + std::to_string(i) + ".png");
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(test::WritePngFile(path.string(), test::MakeTestPicture(600, 400)));
    drop.paths.push_back(path.string());
  }
  platform_.SetPollHook({});
  platform_.QueueEvent(drop);
  platform_.QueueEvent({EventKind::kMenu, kMenuQuit, kMainWindow});
  EXPECT_EQ(RunApplication(platform_), 0);
  EXPECT_FALSE(FolderJobWorking());
  CheckFolderJob();
  EXPECT_FALSE(FolderJobAwaited());
  for (const std::string& name : Outputs(Folder("many"))) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    if (name.rfind("compres_", 0) == 0) {
      EXPECT_TRUE(test::LoadImagePath(Folder("many/" + name)).ok) << name;
    }
  }
}

// A folder dropped while a chosen folder's job runs waits for it instead of being refused.
TEST_F(OpenPathsTest, FolderDroppedDuringAJobWaitsForIt) {
  Picture("chosen/x.png");
  Picture("dropped/y.png");
  platform_.QueueChooserAnswer(Folder("chosen"));
  platform_.QueueEvent({EventKind::kControl, kButtonFolder, kMainWindow});
  Event drop{EventKind::kDrop, 0, kMainWindow};
  drop.paths = {Folder("dropped")};
  platform_.QueueEvent(drop);
  expected_questions_ = 2;

  EXPECT_EQ(RunApplication(platform_), 0);
  EXPECT_EQ(Questions(), (std::vector<std::string>{Folder("chosen") + "/", Folder("dropped") + "/"}));
  EXPECT_EQ(platform_.Alerts().size(), 2u);  // no "still running" notice
}

// The program's arguments are taken like a drop once the main window is there.
TEST_F(OpenPathsTest, ArgumentsAreHandledLikeADrop) {
  const std::string a = Picture("a.png");
  Picture("pics/x.png");
  const std::string missing = Folder("missing.png");
  expected_questions_ = 1;

  EXPECT_EQ(RunApplication(platform_, {a, Folder("pics"), missing}), 0);
  EXPECT_TRUE(fs::exists(home_.path() / "compres_a.jpg"));
  EXPECT_EQ(Questions(), std::vector<std::string>{Folder("pics") + "/"});
  const auto alerts = platform_.Alerts();
  EXPECT_TRUE(std::any_of(alerts.begin(), alerts.end(),
                          [&](const auto& alert) { return alert.text == "ERROR: Can't open this Image: " + missing; }));
}

}  // namespace
}  // namespace pixolind
