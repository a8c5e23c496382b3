// Files and folders dropped on the main window or given as the program's arguments: files are
// shrunk at once, folders become folder jobs one after the other, each after the question of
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
          QueuedFolderCount() == 0) {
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

TEST_F(OpenPathsTest, DroppedFilesAreShrunkAtOnceAndFoldersQueue) {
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
