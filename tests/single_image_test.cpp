// SPDX-License-Identifier: GPL-3.0-or-later
// The single-image command: the chooser, the naming rule and the progress bar.
#include <gtest/gtest.h>

#include "app/application.h"
#include "jobs/shrink_jobs.h"
#include "platform/window_ids.h"
#include "support/image_fixtures.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

// Checks the naming rules as plain functions on strings, then the command that shrinks one chosen
// picture. For the command, a scripted platform answers the file chooser from a queue and records
// alerts and progress, so an answer has to be queued before the call. SingleImageTest calls
// ShrinkSingleImage directly and therefore opens the window and the bar itself; the last test goes
// through RunApplication and checks the progress left by each click.
TEST(NameRulesTest, FileNameWithoutExtension) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/pics/IMG 1.jpeg", "IMG 1"},
      {"/pics/a.b.png", "a.b"},
      {"/pics/photo.", "photo."},
      {"/pics/.profile", ".profile"},
      {"/pics/compres_x.jpg", "compres_x"},
      {"/pics/noext", "noext"},
      {"/pics/notes.jpg old", "notes.jpg old"},
      {"/pics.d/readme", "readme"},
      {"/pics/..jpg", "."},
      {"plain.gif", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNameWithoutExtension(c.path), c.name) << c.path;
}

// The extension is what follows the last dot, with its case kept. It is empty when the dot starts
// the name, also right after a slash or backslash, when nothing follows it, or when a space comes
// after it: "IMG 1.JPG" gives JPG, "notes.jpg old" gives none.
TEST(NameRulesTest, FileExtension) {
  const struct {
    const char* name;
    const char* extension;
  } cases[] = {
      {"photo.jpeg", "jpeg"}, {"a.tar.gz", "gz"}, {"IMG 1.JPG", "JPG"}, {"notes.jpg old", ""},
      {".jpg", ""},           {"._a.jpg", "jpg"}, {"photo.", ""},       {"noext", ""},
      {"a\\.jpg", ""},        {"dir/.jpg", ""},   {"dir/x", ""},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExtension(c.name), c.extension) << c.name;
}

// One job's sources that would share an output: the first keeps it, the later ones get their
// extension after it; the result depends only on the list.
TEST(NameRulesTest, DistinctOutputBases) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no twins", {"/p/a.jpg", "/p/b.png", "/q/a.png"}, {"/p/compres_a", "/p/compres_b", "/q/compres_a"}},
      {"one base, three types",
       {"/p/a.png", "/p/a.jpg", "/p/a.gif"},
       {"/p/compres_a", "/p/compres_a-jpg", "/p/compres_a-gif"}},
      {"phone and camera", {"/p/IMG_1.HEIC", "/p/IMG_1.JPG"}, {"/p/compres_IMG_1", "/p/compres_IMG_1-JPG"}},
      // Case is ignored: a memory card does not tell them apart.
      {"case twins", {"/p/IMG_1.JPG", "/p/img_1.jpg"}, {"/p/compres_IMG_1", "/p/compres_img_1-jpg"}},
      // A source whose own name is a twin's new name keeps it, even when listed after it.
      {"taken new name",
       {"/p/a.jpg", "/p/a.png", "/p/a-png.jpg", "/p/a.PNG"},
       {"/p/compres_a", "/p/compres_a-png-2", "/p/compres_a-png", "/p/compres_a-PNG-3"}},
      {"no extension", {"/p/a", "/p/a.jpg", "/p/a."}, {"/p/compres_a", "/p/compres_a-jpg", "/p/compres_a."}},
      {"listed twice", {"/p/a.jpg", "/p/a.png", "/p/a.jpg"}, {"/p/compres_a", "/p/compres_a-png", "/p/compres_a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bases;
    for (const std::string& source : c.sources) bases.push_back(OutputBaseBeside(source));
    // In "taken new name", a.png wants compres_a-png, but that is the base of a-png.jpg, so it
    // gets -2; a.PNG then meets both names, since case is ignored, and gets -3. The same path
    // listed twice keeps one shared base, as both entries mean the same file.
    EXPECT_EQ(DistinctOutputBases(c.sources, bases), c.expected);
  }
}

class SingleImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void SetUp() override {
    test::UseHomeFolder(dir_.path());
    SetCurrentPlatform(&platform_);
    platform_.OpenWindow(kMainWindow, "Pixolind", 300, 340, 0);
    platform_.AddProgressBar(kMainWindow, kProgressBar, {5, 90, 290, 10});
    // The reporter holds a pointer to this fixture, so TearDown has to clear it before platform_
    // goes away.
    SetJobProgressReporter([this](int percent) { platform_.SetProgress(kMainWindow, kProgressBar, percent); });
  }
  void TearDown() override {
    SetJobProgressReporter({});
    SetCurrentPlatform(nullptr);
  }

  test::TempDir dir_;
  ScriptedPlatform platform_;
};

TEST_F(SingleImageTest, OutputGoesNextToTheSourceUnderItsName) {
  // The prefix is added even to a name that already has it, and "photo." keeps its dot, which
  // gives two dots before jpg.
  const struct {
    const char* source;
    const char* output;
  } cases[] = {
      {"IMG 1.jpeg", "compres_IMG 1.jpg"},        {"a.b.png", "compres_a.b.jpg"},
      {"photo.", "compres_photo..jpg"},           {".profile", "compres_.profile.jpg"},
      {"compres_x.jpg", "compres_compres_x.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = dir_.File(c.source);
    // Content decides the format: a JPEG file here, PNG files elsewhere.
    const test::Picture picture = test::MakeTestPicture(40, 36);
    ASSERT_TRUE(c.source[0] == 'I' ? test::WriteJpegFile(source, picture) : test::WritePngFile(source, picture));
    const std::vector<uint8_t> before = test::ReadFileBytes(source);
    platform_.QueueChooserAnswer(source);
    ShrinkSingleImage(ShrinkSettings{});
    EXPECT_TRUE(std::filesystem::exists(dir_.File(c.output)));
    EXPECT_EQ(test::ReadFileBytes(source), before);  // the source is untouched
    // The history grows over the cases, so only its last entry is compared: each run must end at
    // 100.
    EXPECT_EQ(platform_.ProgressHistory().back(), 100);
  }
  EXPECT_TRUE(platform_.Alerts().empty());

  const auto choosers = platform_.Choosers();
  // Stops here on an empty list, because the next lines index its first entry.
  ASSERT_FALSE(choosers.empty());
  EXPECT_FALSE(choosers[0].folder);
  EXPECT_EQ(choosers[0].title, "Pixolind Open Inputfile");
  EXPECT_EQ(choosers[0].initial, "*.jpg");
  EXPECT_EQ(choosers[0].filter,
            "Unterstütze Bilddateien (png,jpg,jpeg,gif,heic,heif,avif,webp,tif,tiff)"
            "|*.png;*.jpg;*.jpeg;*.gif;*.heic;*.heif;*.avif;*.webp;*.tif;*.tiff");
}

TEST_F(SingleImageTest, UndecodableSourceStillEndsAtFullProgress) {
  const std::string source = dir_.File("broken.png");
  test::WriteFileText(source, "not a picture");
  platform_.QueueChooserAnswer(source);
  ShrinkSingleImage(ShrinkSettings{});
  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::kError);
  EXPECT_EQ(alerts[0].text, "ERROR: Can't open this Image: " + source);
  // The history holds a single 100, since the failure reports no step before it, and no event loop
  // is running to reset the bar to 0.
  EXPECT_EQ(platform_.ProgressHistory(), std::vector<int>{100});
  EXPECT_FALSE(std::filesystem::exists(dir_.File("compres_broken.jpg")));
}

// Through the event loop, which resets the bar to 0 for every control event: a cancelled
// chooser leaves it at 0, a shrink ends at 100.
TEST(SingleImageLoopTest, ProgressAfterCancelAndAfterAShrink) {
  test::TempDir dir;
  test::UseHomeFolder(dir.path());
  const std::string source = dir.File("holiday.png");
  ASSERT_TRUE(test::WritePngFile(source, test::MakeTestPicture(48, 48)));

  ScriptedPlatform platform;
  platform.QueueEvent({EventKind::kControl, kButtonSingleImage, kMainWindow});
  platform.QueueChooserAnswer("");  // cancelled
  platform.QueueEvent({EventKind::kControl, kButtonSingleImage, kMainWindow});
  platform.QueueChooserAnswer(source);
  platform.QueueEvent({EventKind::kMenu, kMenuQuit, kMainWindow});
  std::vector<int> after_first;
  int polls = 0;
  // The second poll comes when the first click has been handled and the second hasn't started, so
  // the copy of the history holds just what the cancelled chooser left.
  platform.SetPollHook([&] {
    if (++polls == 2) after_first = platform.ProgressHistory();
  });
  EXPECT_EQ(RunApplication(platform), 0);
  // platform is a local object, so it stops being the current one before the test returns.
  SetCurrentPlatform(nullptr);

  EXPECT_EQ(after_first, std::vector<int>{0});
  // The first 0 is from the cancelled click, the second 0 and the 100 from the shrink; the Quit
  // menu event adds nothing, as it is no control event.
  EXPECT_EQ(platform.ProgressHistory(), (std::vector<int>{0, 0, 100}));
  EXPECT_TRUE(platform.Alerts().empty());
  EXPECT_TRUE(std::filesystem::exists(dir.File("compres_holiday.jpg")));
}

}  // namespace
}  // namespace pixolind
