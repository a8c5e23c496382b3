// SPDX-License-Identifier: GPL-3.0-or-later
// The folder job: worker thread, extension filter, status check, the question and the reveal.
// The test thread plays the GUI thread: it runs the work other threads hand to the platform
// and the event loop's status check.
#include "jobs/folder_job.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/application.h"
#include "codecs/metadata.h"
#include "jobs/shrink_jobs.h"
#include "platform/quit_signals.h"
#include "platform/window_ids.h"
#include "support/image_fixtures.h"
#include "support/load_helpers.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

namespace fs = std::filesystem;

const char kQuestionStart[] = "Image Ordner ist gespeichert unter: ";
const char kQuestionEnd[] = "\r Möchtest du das Verzeichnis mit den Bilder öffnen?";

// The closing question of a job over `output` that wrote, kept and failed so many pictures.
std::string Question(const std::string& output, int written, int kept = 0, int failed = 0) {
  return kQuestionStart + output + kQuestionEnd + "\r\r Geschrumpft: " + std::to_string(written) +
         ", als Original behalten: " + std::to_string(kept) + ", fehlgeschlagen: " + std::to_string(failed);
}

// Waits for a condition without assuming anything about the machine's speed.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WriteGifFile(const std::string& path, int width, int height) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  if (!gif) return false;
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i) {
    map->Colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i), static_cast<GifByteType>(i / 2)};
  }
  bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(static_cast<size_t>(width));
  for (int y = 0; ok && y < height; ++y) {
    for (int x = 0; x < width; ++x) line[static_cast<size_t>(x)] = static_cast<GifPixelType>((x * 5 + y * 3) & 255);
    ok = EGifPutLine(gif, line.data(), width) == GIF_OK;
  }
  GifFreeMapObject(map);
  return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the worker's alerts that wait for the GUI thread.
class WatchingPlatform : public ScriptedPlatform {
 public:
  AlertAnswer ShowAlert(AlertKind kind, const std::string& heading, const std::string& text) override {
    const bool worker = std::this_thread::get_id() != gui_thread_;
    if (worker) ++waiting_alerts;
    const AlertAnswer answer = ScriptedPlatform::ShowAlert(kind, heading, text);
    if (worker) --waiting_alerts;
    return answer;
  }
  std::atomic<int> waiting_alerts{0};

 private:
  const std::thread::id gui_thread_ = std::this_thread::get_id();
};

class FolderJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InitCodecsOnce(); }
  void SetUp() override {
    test::UseHomeFolder(home_.path());
    SetCurrentPlatform(&platform_);
    platform_.OpenWindow(kMainWindow, "Pixolind", 300, 340, 0);
    platform_.AddProgressBar(kMainWindow, kProgressBar, {5, 90, 290, 10});
    SetJobProgressReporter([this](int percent) { platform_.SetProgress(kMainWindow, kProgressBar, percent); });
  }
  void TearDown() override {
    JoinFolderJobWorker();
    SetJobProgressReporter({});
    SetCurrentPlatform(nullptr);
  }
  // The progress of a job run without the worker, onto the same bar.
  FolderJobHooks ProgressHooks() {
    FolderJobHooks hooks;
    hooks.progress = [this](int percent) { platform_.SetProgress(kMainWindow, kProgressBar, percent); };
    return hooks;
  }

  // The event loop's part: carries the worker's GUI work and checks the status, until the
  // result has been handled and the worker has ended.
  bool RunJobToTheEnd() {
    return WaitUntil([&] {
      platform_.RunPending();
      CheckFolderJob();
      return !FolderJobAwaited() && !FolderJobWorking();
    });
  }
  std::string Folder(const std::string& name) {
    fs::create_directories(home_.path() / name);
    return (home_.path() / name).string();
  }
  std::vector<ScriptedPlatform::AlertRecord> Questions() const {
    std::vector<ScriptedPlatform::AlertRecord> questions;
    for (const auto& alert : platform_.Alerts()) {
      if (alert.kind == AlertKind::kInfoQuestion) questions.push_back(alert);
    }
    return questions;
  }

  test::TempDir home_;
  WatchingPlatform platform_;
};

TEST_F(FolderJobTest, ShrinksFilesWithExactExtensionsAndOffersTheFolder) {
  const std::string folder = Folder("pics");
  const test::Picture picture = test::MakeTestPicture(40, 40);
  ASSERT_TRUE(test::WriteJpegFile(folder + "/a.jpg", picture));
  ASSERT_TRUE(test::WriteJpegFile(folder + "/b.JPG", picture));
  ASSERT_TRUE(test::WriteJpegFile(folder + "/c.jpeg", picture));
  ASSERT_TRUE(WriteGifFile(folder + "/d.gif", 40, 40));
  ASSERT_TRUE(test::WritePngFile(folder + "/e.bmp", picture));  // a picture, but not by its name
  ASSERT_TRUE(test::WritePngFile(folder + "/f.png", picture));
  fs::create_directories(folder + "/g");
  ASSERT_TRUE(test::WritePngFile(folder + "/g/h.png", picture));

  platform_.QueueChooserAnswer(folder);  // without the trailing "/"
  platform_.QueueAlertAnswer(AlertAnswer::kYes);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(RunJobToTheEnd());

  const std::string output = folder + "/_compressOUT/";
  EXPECT_EQ(FolderNames(output),
            (std::vector<std::string>{"compres_a.jpg", "compres_c.jpg", "compres_d.jpg", "compres_f.jpg"}));
  EXPECT_EQ(FolderNames(folder + "/g"), std::vector<std::string>{"h.png"});
  struct stat info;
  ASSERT_EQ(stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);  // owner-only

  const auto choosers = platform_.Choosers();
  ASSERT_EQ(choosers.size(), 1u);
  EXPECT_TRUE(choosers[0].folder);
  EXPECT_EQ(choosers[0].title, "Pixolind Verzeichnis auswählen");
  EXPECT_EQ(choosers[0].initial, home_.path().string() + "/");

  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::kInfoQuestion);
  EXPECT_EQ(alerts[0].heading, "Pixolind");
  EXPECT_EQ(alerts[0].text, Question(output, 4));
  EXPECT_EQ(platform_.Revealed(), std::vector<std::string>{output});
  EXPECT_EQ(platform_.ProgressHistory().back(), 100);
  EXPECT_TRUE(FolderJob().InputFolder.empty());
  EXPECT_TRUE(FolderJob().OutputFolder.empty());
  EXPECT_EQ(FolderJob().Status.load(), 0);

  // The same folder again: the output folder exists, nothing is processed, the bar stays; the
  // refusal names the folder and why.
  const size_t progress_updates = platform_.ProgressHistory().size();
  platform_.QueueChooserAnswer(folder + "/");
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(RunJobToTheEnd());
  const auto second = platform_.Alerts();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].kind, AlertKind::kError);
  EXPECT_EQ(second[1].text, "ERROR: Can't create Output directory!\r " + output +
                                "\r Den Ordner gibt es schon, wohl von einem früheren Lauf: benenne ihn um oder "
                                "lösche ihn, dann versuche es noch einmal.");
  EXPECT_EQ(platform_.ProgressHistory().size(), progress_updates);
  EXPECT_EQ(FolderNames(output).size(), 4u);
}

// A folder with nothing to take makes no output folder and says what it left and which option
// would take it.
TEST_F(FolderJobTest, NothingToTakeSaysWhyAndMakesNoOutputFolder) {
  const std::string head = "Keine Bilder gefunden in: ";
  const std::string nothing = "\r Es wurde nichts geschrumpft und kein Ordner _compressOUT angelegt.";
  const std::string upper =
      " mit Endung in Großbuchstaben (wie IMG_0001.JPG): die Experten Option \"Ordner: Endungen in jeder "
      "Schreibweise\" nimmt sie mit.";
  const std::string sub = ": die Experten Option \"Ordner: Unterordner mit schrumpfen\" nimmt ihre Bilder mit.";
  const std::string other = " anderer Art (geschrumpft werden png, jpg, jpeg, gif, heic, heif, avif, webp, tif, tiff).";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool recursive;
    std::string reasons;
  };
  const Case cases[] = {
      {"empty", {}, false, "\r Der Ordner ist leer."},
      {"phone",
       {"IMG_0001.JPG", "IMG_0002.Jpeg", "notes.txt", "2026-01/IMG_0003.JPG", "2026-02/IMG_0004.JPG", ".thumbs/a.jpg"},
       false,
       "\r Übersprungen:\r 2 Dateien" + upper + "\r 2 Unterordner" + sub + "\r 1 Datei" + other},
      // With sub-folders on, their files are counted too.
      {"phone, sub-folders on",
       {"2026-01/IMG_0003.JPG", "2026-02/IMG_0004.JPG", "2026-02/clip.mp4", "2026-02/x.bmp"},
       true,
       "\r Übersprungen:\r 2 Dateien" + upper + "\r 2 Dateien" + other},
      {"one folder", {"sub/a.jpg"}, false, "\r Übersprungen:\r 1 Unterordner" + sub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Folder(std::string("nothing ") + c.name) + "/";
    for (const std::string& name : c.files) {
      fs::create_directories(fs::path(folder + name).parent_path());
      test::WriteFileText(folder + name, "x");
    }
    const size_t before = platform_.Alerts().size();
    platform_.QueueChooserAnswer(folder);
    ShrinkSettings settings;
    settings.include_subfolders = c.recursive;
    StartFolderJob(settings);
    ASSERT_TRUE(RunJobToTheEnd());
    const auto alerts = platform_.Alerts();
    ASSERT_EQ(alerts.size(), before + 1);
    EXPECT_EQ(alerts.back().kind, AlertKind::kNotice);
    EXPECT_EQ(alerts.back().text, head + folder + nothing + c.reasons);
    EXPECT_FALSE(fs::exists(folder + "_compressOUT"));
  }
  EXPECT_TRUE(platform_.Revealed().empty());
  EXPECT_TRUE(platform_.ProgressHistory().empty());
}

TEST_F(FolderJobTest, CancelledChooserStartsNothing) {
  StartFolderJob(ShrinkSettings{});
  EXPECT_FALSE(FolderJobAwaited());
  EXPECT_FALSE(FolderJobWorking());
  EXPECT_TRUE(platform_.ProgressHistory().empty());
}

// A failing file's alert does not hold the job: the pictures after it are written while the
// alert still waits for the GUI thread. Meanwhile a second start is refused with a notice naming
// the running folder; the closing question comes after the last alert, once, with the counts.
TEST_F(FolderJobTest, JobGoesOnBehindAFailingFilesAlert) {
  const std::string folder = Folder("mixed") + "/";
  test::WriteFileText(folder + "._a.jpg", "resource fork, no picture");
  test::WriteFileText(folder + "._b.jpg", "another one");
  for (const char* name : {"c.png", "d.png", "e.png"}) {
    ASSERT_TRUE(test::WritePngFile(folder + name, test::MakeTestPicture(40, 40)));
  }
  platform_.QueueChooserAnswer(folder);
  StartFolderJob(ShrinkSettings{});
  // The test thread runs no GUI work here, so no alert has been shown.
  ASSERT_TRUE(WaitUntil([&] {
    return fs::exists(folder + "_compressOUT/compres_c.jpg") && fs::exists(folder + "_compressOUT/compres_d.jpg") &&
           fs::exists(folder + "_compressOUT/compres_e.jpg");
  }));
  EXPECT_TRUE(platform_.Alerts().empty());
  EXPECT_EQ(platform_.waiting_alerts.load(), 0);
  EXPECT_EQ(FolderJob().Status.load(), 0);  // the question waits for the alerts

  StartFolderJob(ShrinkSettings{});
  auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::kNotice);
  EXPECT_EQ(alerts[0].heading, "Pixolind");
  EXPECT_EQ(alerts[0].text, "Image Ordner wird noch geschrumpft: " + folder + "\r Bitte warte, bis er fertig ist.");
  EXPECT_EQ(platform_.Choosers().size(), 1u);  // refused before the chooser

  ASSERT_TRUE(RunJobToTheEnd());
  alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 4u);
  // One alert per failing file, in list order.
  std::vector<std::string> expected;
  for (const std::string& name : PickedFiles(folder, ShrinkSettings{})) {
    if (name[0] == '.') expected.push_back("ERROR: Can't open this Image: " + folder + name);
  }
  ASSERT_EQ(expected.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(alerts[i + 1].kind, AlertKind::kError);
    EXPECT_FALSE(alerts[i + 1].from_gui_thread);
    EXPECT_EQ(alerts[i + 1].text, expected[i]);
  }
  EXPECT_EQ(alerts[3].kind, AlertKind::kInfoQuestion);
  EXPECT_EQ(alerts[3].text, Question(folder + "_compressOUT/", 3, 0, 2));
  EXPECT_EQ(FolderNames(folder + "_compressOUT"),
            (std::vector<std::string>{"compres_c.jpg", "compres_d.jpg", "compres_e.jpg"}));
}

// A finished job whose status the loop has not picked up yet is reported before the record
// is reused.
TEST_F(FolderJobTest, WaitingResultIsReportedBeforeTheNextJob) {
  const std::string first = Folder("first") + "/";
  const std::string second = Folder("second") + "/";
  ASSERT_TRUE(test::WritePngFile(first + "a.png", test::MakeTestPicture(40, 40)));
  ASSERT_TRUE(test::WritePngFile(second + "b.png", test::MakeTestPicture(40, 40)));
  platform_.QueueChooserAnswer(first);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(WaitUntil([&] {
    platform_.RunPending();
    return !FolderJobWorking();
  }));
  platform_.QueueChooserAnswer(second);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(RunJobToTheEnd());
  const auto questions = Questions();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].text, Question(first + "_compressOUT/", 1));
  EXPECT_EQ(questions[1].text, Question(second + "_compressOUT/", 1));
}

// A folder that cannot be listed ends the worker silently; it must not block the next job.
TEST_F(FolderJobTest, UnlistableFolderEndsSilentlyWithoutBlockingTheNextJob) {
  const std::string missing = home_.File("missing/");
  platform_.QueueChooserAnswer(missing);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(WaitUntil([&] {
    platform_.RunPending();
    CheckFolderJob();
    return !FolderJobWorking();
  }));
  CheckFolderJob();
  EXPECT_TRUE(FolderJobAwaited());  // no status ever arrives
  EXPECT_TRUE(platform_.Alerts().empty());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(platform_.ProgressHistory().empty());

  const std::string folder = Folder("next") + "/";
  ASSERT_TRUE(test::WritePngFile(folder + "a.png", test::MakeTestPicture(40, 40)));
  platform_.QueueChooserAnswer(folder);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(RunJobToTheEnd());
  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].text, Question(folder + "_compressOUT/", 1));
}

// The synchronous form used without the GUI.
TEST_F(FolderJobTest, RunFolderJobReportsItsStatus) {
  const std::string folder = Folder("sync");
  ASSERT_TRUE(test::WritePngFile(folder + "/x.png", test::MakeTestPicture(40, 40)));
  test::WriteFileText(folder + "/y.txt", "text");
  test::WriteFileText(folder + "/z.jpg", "no picture");
  std::vector<std::string> seen;
  size_t listed = 0;
  FolderJobHooks hooks;
  hooks.listed = [&](size_t count) { listed = count; };
  hooks.before_image = [&](const std::string& s) { seen.push_back(s); };
  EXPECT_EQ(FolderJobOutputFolder(folder), folder + "/_compressOUT/");
  const FolderJobResult result = RunFolderJob(folder, FolderJobOutputFolder(folder), ShrinkSettings{}, hooks);
  EXPECT_EQ(result.status, kFolderJobFinished);
  EXPECT_EQ(result.counts.written, 1u);
  EXPECT_EQ(result.counts.kept, 0u);
  EXPECT_EQ(result.counts.failed, 1u);
  EXPECT_EQ(listed, 2u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{folder + "/x.png", folder + "/z.jpg"}));
  EXPECT_TRUE(fs::exists(folder + "/_compressOUT/compres_x.jpg"));
  EXPECT_EQ(platform_.Alerts().size(), 1u);  // z.jpg's

  const FolderJobResult again = RunFolderJob(folder, FolderJobOutputFolder(folder), ShrinkSettings{});
  EXPECT_EQ(again.status, kFolderJobNoOutputFolder);
  EXPECT_EQ(again.error, EEXIST);
  EXPECT_EQ(RunFolderJob(folder + "/none", FolderJobOutputFolder(folder + "/none"), ShrinkSettings{}).status,
            kFolderJobNoStatus);
  const std::string upper = Folder("sync upper");
  test::WriteFileText(upper + "/A.PNG", "x");
  const FolderJobResult nothing = RunFolderJob(upper, FolderJobOutputFolder(upper), ShrinkSettings{});
  EXPECT_EQ(nothing.status, kFolderJobNothingPicked);
  EXPECT_EQ(nothing.skipped.upper_case, 1u);
  EXPECT_FALSE(fs::exists(upper + "/_compressOUT"));
  EXPECT_EQ(platform_.Alerts().size(), 1u);
}

// Which files a folder job takes under each folder option: sub-folders only when asked for,
// never hidden ones, output folders or links to folders (no loops); any-case extensions only
// when asked for.
TEST_F(FolderJobTest, PickedFilesFollowTheFolderOptions) {
  const std::string top = Folder("tree");
  for (const char* name : {"a.jpg", "B.JPG", "c.Png", "notes.txt", "sub/d.png", "sub/deeper/E.gif", ".hidden/f.png",
                           "_compressOUT/g.png", "sub/_compressOUT/h.png"}) {
    fs::create_directories(fs::path(top + "/" + name).parent_path());
    test::WriteFileText(top + "/" + name, "x");
  }
  fs::create_directory_symlink(top + "/sub", top + "/linked");
  fs::create_directory_symlink(top, top + "/sub/deeper/up");
  struct Case {
    const char* name;
    bool recursive;
    bool any_case;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"top folder, exact case", false, false, {"a.jpg"}},
      {"any case", false, true, {"B.JPG", "a.jpg", "c.Png"}},
      {"sub-folders", true, false, {"a.jpg", "sub/d.png", "sub/deeper/E.gif"}},
      {"both", true, true, {"B.JPG", "a.jpg", "c.Png", "sub/d.png", "sub/deeper/E.gif"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShrinkSettings settings;
    settings.include_subfolders = c.recursive;
    settings.any_case_extensions = c.any_case;
    std::vector<std::string> picked = PickedFiles(top, settings);
    std::sort(picked.begin(), picked.end());
    EXPECT_EQ(picked, c.expected);
  }
}

// Phone, web and scanner formats are picked by their lower-case extensions like the first four
// (upper case only with the option), recognised by content and named by the same rule.
TEST_F(FolderJobTest, NewerFormatsArePickedByTheirExtensions) {
  const std::string top = Folder("mixed");
  const test::Picture picture = test::MakeTestPicture(48, 40);
  std::vector<std::string> expected = {"compres_a.jpg", "compres_d.jpg", "compres_e.jpg", "compres_f.jpg"};
  const bool hevc = !test::HeifEncoderName(test::HeifCodec::kHevc).empty();
  const bool av1 = !test::HeifEncoderName(test::HeifCodec::kAv1).empty();
  if (hevc) {
    ASSERT_TRUE(test::WriteHeifFile(top + "/b.heic", picture));
    ASSERT_TRUE(test::WriteHeifFile(top + "/c.heif", picture));
    expected.insert(expected.end(), {"compres_b.jpg", "compres_c.jpg"});
  }
  if (av1) {
    ASSERT_TRUE(test::WriteHeifFile(top + "/g.avif", picture, {.codec = test::HeifCodec::kAv1}));
    expected.push_back("compres_g.jpg");
  }
  ASSERT_TRUE(test::WriteJpegFile(top + "/a.jpg", picture));
  ASSERT_TRUE(test::WriteWebpFile(top + "/d.webp", picture));
  ASSERT_TRUE(test::WriteTiffFile(top + "/e.tif", picture));
  ASSERT_TRUE(test::WriteTiffFile(top + "/f.tiff", picture, true));
  ASSERT_TRUE(test::WriteWebpFile(top + "/H.WEBP", picture));
  ASSERT_TRUE(test::WriteTiffFile(top + "/I.TIF", picture));
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), ShrinkSettings{}).status, kFolderJobFinished);
  EXPECT_TRUE(platform_.Alerts().empty());
  EXPECT_EQ(FolderNames(top + "/_compressOUT/"), expected);

  fs::remove_all(top + "/_compressOUT");
  ShrinkSettings any_case;
  any_case.any_case_extensions = true;
  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), any_case).status, kFolderJobFinished);
  EXPECT_TRUE(platform_.Alerts().empty());
  expected.insert(expected.end(), {"compres_H.jpg", "compres_I.jpg"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderNames(top + "/_compressOUT/"), expected);
}

// A job over sub-folders mirrors the tree below its output folder; the progress bar shows
// pictures done of pictures found, in order, ending at 100.
TEST_F(FolderJobTest, SubFoldersAreMirroredAndProgressMoves) {
  const std::string top = Folder("phone");
  for (const char* name : {"IMG_0001.JPG", "2026-01/IMG_0002.JPG", "2026-01/IMG_0003.jpg", "2026-02/x/IMG_0004.PNG"}) {
    fs::create_directories(fs::path(top + "/" + name).parent_path());
    ASSERT_TRUE(test::WriteJpegFile(top + "/" + name, test::MakeTestPicture(40, 40)));
  }
  ShrinkSettings settings;
  settings.include_subfolders = true;
  settings.any_case_extensions = true;
  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), settings, ProgressHooks()).status, kFolderJobFinished);
  EXPECT_TRUE(platform_.Alerts().empty());
  for (const char* output : {"compres_IMG_0001.jpg", "2026-01/compres_IMG_0002.jpg", "2026-01/compres_IMG_0003.jpg",
                             "2026-02/x/compres_IMG_0004.jpg"}) {
    EXPECT_TRUE(fs::exists(top + "/_compressOUT/" + output)) << output;
  }
  EXPECT_EQ(platform_.ProgressHistory(), (std::vector<int>{25, 50, 75, 100}));
}

// Two pictures in flight give the same files as one after the other, and the alerts come in
// the order of the list.
TEST_F(FolderJobTest, TwoInFlightMatchOneAfterTheOther) {
  const std::string top = Folder("mixed");
  std::vector<std::string> expected_alerts;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "p" + std::to_string(i);
    if (i % 4 == 1) {
      test::WriteFileText(top + "/" + name + ".jpg", "not a picture");
    } else if (i % 4 == 2) {
      ASSERT_TRUE(test::WritePngFile(top + "/" + name + ".png", test::MakeTestPicture(20, 20)));  // too small
    } else {
      ASSERT_TRUE(test::WritePngFile(top + "/" + name + ".png", test::MakeTestPicture(300 + 37 * i, 200 + 11 * i)));
    }
  }
  const std::vector<std::string> listed = PickedFiles(top, ShrinkSettings{});
  ASSERT_EQ(listed.size(), 9u);
  const std::string sequential = Folder("sequential") + "/";
  for (const std::string& name : listed) {
    const std::string alert =
        ShrinkImageFileQuietly(top + "/" + name, OutputBaseFor(name, sequential), ShrinkSettings{}).alert;
    if (alert.empty()) continue;
    // The same alert, named as the job names it.
    const bool open_failure = alert.rfind("ERROR: Can't open", 0) == 0;
    expected_alerts.push_back(open_failure ? alert
                                           : "ERROR: Can't save this Image: " + top + "/_compressOUT/compres_" +
                                                 FileNameWithoutExtension(name));
  }
  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), ShrinkSettings{}).status, kFolderJobFinished);
  std::vector<std::string> alerts;
  for (const auto& alert : platform_.Alerts()) alerts.push_back(alert.text);
  EXPECT_EQ(alerts, expected_alerts);
  EXPECT_EQ(FolderNames(top + "/_compressOUT"), FolderNames(sequential));
  for (const std::string& name : FolderNames(sequential)) {
    EXPECT_EQ(test::ReadFileBytes(top + "/_compressOUT/" + name), test::ReadFileBytes(sequential + name)) << name;
  }
}

// Two pictures in flight read and write metadata at the same time: each output carries its own.
TEST_F(FolderJobTest, MetadataOfPicturesInFlightStaysWithEachPicture) {
  const std::string top = Folder("tagged");
  constexpr int kPictures = 6;
  for (int i = 0; i < kPictures; ++i) {
    const std::string path = top + "/p" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(test::WriteJpegFile(path, test::MakeTestPicture(120 + 7 * i, 90)));
    ASSERT_TRUE(WriteMetadataTags(
        path, {{"Exif.Image.Artist", "Artist " + std::to_string(i)}, {"Xmp.dc.title", "Title " + std::to_string(i)}}));
  }
  ShrinkSettings settings;
  settings.output_format = 4;
  settings.metadata = 1;
  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), settings).status, kFolderJobFinished);
  for (int i = 0; i < kPictures; ++i) {
    const std::map<std::string, std::string> tags =
        ReadMetadataTags(top + "/_compressOUT/compres_p" + std::to_string(i) + ".webp");
    EXPECT_EQ(tags.count("Exif.Image.Artist") ? tags.at("Exif.Image.Artist") : "", "Artist " + std::to_string(i));
    EXPECT_NE(
        tags.count("Xmp.dc.title") ? tags.at("Xmp.dc.title").find("Title " + std::to_string(i)) : std::string::npos,
        std::string::npos);
  }
}

// With a size choice and a byte limit (met at some pictures' size, scaled down at others), two
// pictures in flight give the bytes of one after the other.
TEST_F(FolderJobTest, SizeChoiceAndByteLimitGiveTheSameFilesInFlight) {
  const std::string top = Folder("limited");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(test::WritePngFile(top + "/p" + std::to_string(i) + ".png",
                                   test::MakeTestPicture(500 + 150 * i, 400 - 30 * i, static_cast<uint32_t>(i))));
  }
  ShrinkSettings settings;
  settings.output_format = 4;  // WebP: drafts and full encodes
  settings.size_choice = kSizeLongestSide;
  settings.max_side = 700;
  settings.max_bytes = 1000;
  const std::string sequential = Folder("sequential") + "/";
  for (const std::string& name : PickedFiles(top, settings)) {
    ASSERT_EQ(ShrinkImageFileQuietly(top + "/" + name, OutputBaseFor(name, sequential), settings).alert, "");
  }
  const FolderJobResult result = RunFolderJob(top, FolderJobOutputFolder(top), settings);
  EXPECT_EQ(result.status, kFolderJobFinished);
  EXPECT_GT(result.counts.scaled, 0u);
  EXPECT_EQ(FolderNames(top + "/_compressOUT"), FolderNames(sequential));
  for (const std::string& name : FolderNames(sequential)) {
    EXPECT_LE(std::filesystem::file_size(sequential + name), 1000u) << name;
    EXPECT_EQ(test::ReadFileBytes(top + "/_compressOUT/" + name), test::ReadFileBytes(sequential + name)) << name;
  }
  EXPECT_TRUE(platform_.Alerts().empty());
}

// A pipe, a socket or a device named like a picture is refused at once with the open alert (a
// plain open would block on the pipe for ever); a link to a picture is taken like the picture.
TEST_F(FolderJobTest, OnlyRegularFilesAreOpened) {
  const std::string folder = Folder("special");
  ASSERT_TRUE(test::WritePngFile(folder + "/real.png", test::MakeTestPicture(40, 40)));
  ASSERT_EQ(mkfifo((folder + "/pipe.jpg").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = folder + "/socket.png";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(folder + "/real.png", folder + "/link.png");
  fs::create_symlink("/dev/zero", folder + "/device.gif");

  EXPECT_EQ(RunFolderJob(folder, FolderJobOutputFolder(folder), ShrinkSettings{}).status, kFolderJobFinished);
  close(sock);
  std::vector<std::string> refused;
  for (const auto& alert : platform_.Alerts()) refused.push_back(alert.text);
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"ERROR: Can't open this Image: " + folder + "/device.gif",
                                               "ERROR: Can't open this Image: " + folder + "/pipe.jpg",
                                               "ERROR: Can't open this Image: " + folder + "/socket.png"}));
  EXPECT_EQ(FolderNames(folder + "/_compressOUT"), (std::vector<std::string>{"compres_link.jpg", "compres_real.jpg"}));
}

// A quit signal stops the job after the picture in hand: that one is complete, no hidden
// temporary file is left, the rest is not started.
TEST_F(FolderJobTest, QuitSignalStopsAfterTheCurrentPicture) {
  const std::string folder = Folder("stop");
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    ASSERT_TRUE(test::WritePngFile(folder + "/" + name, test::MakeTestPicture(40, 40)));
  }
  InstallQuitSignalHandlers();
  int started = 0;
  FolderJobHooks hooks;
  hooks.before_image = [&](const std::string&) {
    if (++started == 1) raise(SIGTERM);
  };
  const int8_t status = RunFolderJob(folder, FolderJobOutputFolder(folder), ShrinkSettings{}, hooks).status;
  EXPECT_EQ(QuitSignalReceived(), SIGTERM);
  ClearQuitSignal();
  EXPECT_EQ(status, kFolderJobStopped);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(FolderNames(folder + "/_compressOUT").size(), 1u);  // one complete output, nothing hidden
}

// Quitting the program while a folder job runs waits for the job to stop: the program returns
// 0 with the worker ended and no hidden temporary file in the output folder.
TEST_F(FolderJobTest, QuitDuringAJobEndsItInOrder) {
  const std::string folder = Folder("quit");
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(test::WritePngFile(folder + "/p" + std::to_string(i) + ".png", test::MakeTestPicture(600, 400)));
  }
  SetCurrentPlatform(nullptr);
  ScriptedPlatform platform;
  platform.QueueChooserAnswer(folder);
  platform.QueueEvent({EventKind::kControl, kButtonFolder, kMainWindow});
  platform.QueueEvent({EventKind::kMenu, kMenuQuit, kMainWindow});
  EXPECT_EQ(RunApplication(platform), 0);
  EXPECT_FALSE(FolderJobWorking());
  CheckFolderJob();  // what the next start would do with the stopped job's status
  EXPECT_FALSE(FolderJobAwaited());
  for (const std::string& name : FolderNames(folder + "/_compressOUT")) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
  SetCurrentPlatform(&platform_);
}

// Sources that share a base name each get their own output, whatever the timing: the first in
// list order the plain name, each later one its extension after it (a-png.jpg keeps its own
// name, so a later a.png takes "-2"). Every run, with one lane or two, gives the same names and
// bytes, and each output is its own source's picture; also with never bigger, where a kept
// original takes its source's extension.
TEST_F(FolderJobTest, SharedBaseNamesGiveDistinctStableOutputs) {
  const std::string top = Folder("shared");
  // Widths tell the sources apart in their outputs.
  const std::map<std::string, int> widths = {{"a.jpg", 300},     {"a.png", 310},     {"a.gif", 320},
                                             {"a-png.jpg", 330}, {"IMG_1.JPG", 340}, {"IMG_1.jpg", 350}};
  for (const auto& [name, width] : widths) {
    const std::string path = top + "/" + name;
    const std::string extension = FileExtension(name);
    const test::Picture picture = test::MakeTestPicture(width, 60, static_cast<uint32_t>(width));
    ASSERT_TRUE(extension == "gif"   ? WriteGifFile(path, width, 60)
                : extension == "png" ? test::WritePngFile(path, picture)
                                     : test::WriteJpegFile(path, picture));
  }
  ShrinkSettings settings;
  settings.any_case_extensions = true;
  settings.output_format = 3;  // JPEG: every output ".jpg", so every shared base would collide

  // The names by the rule, from the order the folder lists its files.
  const std::vector<std::string> listed = PickedFiles(top, settings);
  ASSERT_EQ(listed.size(), widths.size());
  std::map<std::string, std::string> expected;  // output -> source
  std::set<std::string> seen_bases;
  for (const std::string& name : listed) {
    if (name == "a-png.jpg") continue;
    const std::string base = FileNameWithoutExtension(name);
    const bool first = seen_bases.insert(base).second;
    std::string output = "compres_" + base + (first ? "" : "-" + FileExtension(name));
    if (output == "compres_a-png") output += "-2";
    expected[output + ".jpg"] = name;
  }
  expected["compres_a-png.jpg"] = "a-png.jpg";
  ASSERT_EQ(expected.size(), widths.size());

  std::map<std::string, std::vector<uint8_t>> first_run;
  for (const size_t lanes : {2, 1, 2, 2, 1}) {
    SCOPED_TRACE(lanes);
    fs::remove_all(top + "/_compressOUT");
    FolderJobHooks hooks;
    hooks.pictures_in_flight = lanes;
    const FolderJobResult result = RunFolderJob(top, FolderJobOutputFolder(top), settings, hooks);
    EXPECT_EQ(result.status, kFolderJobFinished);
    EXPECT_EQ(result.counts.written, widths.size());
    std::map<std::string, std::vector<uint8_t>> run;
    for (const std::string& name : FolderNames(top + "/_compressOUT")) {
      run[name] = test::ReadFileBytes(top + "/_compressOUT/" + name);
    }
    ASSERT_EQ(run.size(), expected.size());
    for (const auto& [output, source] : expected) {
      ASSERT_TRUE(run.count(output)) << output;
      EXPECT_EQ(test::LoadImagePath(top + "/_compressOUT/" + output).width, widths.at(source)) << output;
    }
    if (first_run.empty()) first_run = run;
    EXPECT_EQ(run, first_run);
  }
  EXPECT_TRUE(platform_.Alerts().empty());

  // Never bigger: a.png's own bytes would be compres_a.png, as would a.jpg's shrink to PNG.
  const std::string kept = Folder("kept");
  ASSERT_TRUE(test::WritePngFile(kept + "/a.png", test::MakeTestPicture(8, 8)));
  ASSERT_TRUE(test::WriteJpegFile(kept + "/a.jpg", test::MakeTestPicture(300, 200), 100));
  ShrinkSettings never_bigger;
  never_bigger.never_bigger = true;
  never_bigger.output_format = 2;
  const FolderJobResult result = RunFolderJob(kept, FolderJobOutputFolder(kept), never_bigger);
  EXPECT_EQ(result.counts.written + result.counts.kept, 2u);
  EXPECT_EQ(result.counts.kept, 1u);
  const std::vector<std::string> outputs = FolderNames(kept + "/_compressOUT");
  ASSERT_EQ(outputs.size(), 2u);
  const bool png_first = PickedFiles(kept, never_bigger).front() == "a.png";
  EXPECT_EQ(outputs,
            (std::vector<std::string>{png_first ? "compres_a-jpg.png" : "compres_a-png.png", "compres_a.png"}));
  EXPECT_EQ(test::ReadFileBytes(kept + (png_first ? "/_compressOUT/compres_a.png" : "/_compressOUT/compres_a-png.png")),
            test::ReadFileBytes(kept + "/a.png"));
}

// The user's stop ends the job after the pictures in hand: each output is complete, no
// temporary file is left, and the end is reported with what was done.
TEST_F(FolderJobTest, CancelStopsAfterThePicturesInHand) {
  const std::string folder = Folder("cancel") + "/";
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(test::WritePngFile(folder + "p" + std::to_string(i) + ".png", test::MakeTestPicture(200, 150)));
  }
  // The first reported picture asks for the stop, from the worker.
  SetJobProgressReporter([this](int percent) {
    platform_.SetProgress(kMainWindow, kProgressBar, percent);
    if (percent > 0) CancelFolderJob();
  });
  platform_.QueueChooserAnswer(folder);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(RunJobToTheEnd());

  const std::vector<std::string> outputs = FolderNames(folder + "_compressOUT");
  EXPECT_GE(outputs.size(), 1u);
  EXPECT_LT(outputs.size(), 12u);
  for (const std::string& name : outputs) {
    EXPECT_EQ(name.rfind("compres_p", 0), 0u) << name;
    EXPECT_TRUE(test::LoadImagePath(folder + "_compressOUT/" + name).ok) << name;
  }
  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::kNotice);
  EXPECT_EQ(alerts[0].text, "Schrumpfen abgebrochen. Bis dahin gespeichert unter: " + folder +
                                "_compressOUT/\r Geschrumpft: " + std::to_string(outputs.size()) +
                                ", als Original behalten: 0, fehlgeschlagen: 0");
  EXPECT_TRUE(platform_.Revealed().empty());
}

// The main window's Escape stops the running job.
TEST(FolderJobKeysTest, EscapeIsBoundToTheStop) {
  test::TempDir home;
  test::UseHomeFolder(home.path());
  ScriptedPlatform platform;
  platform.QueueEvent({EventKind::kMenu, kMenuQuit, kMainWindow});
  EXPECT_EQ(RunApplication(platform), 0);
  SetCurrentPlatform(nullptr);
  EXPECT_EQ(platform.WindowState(kMainWindow).keys, (std::map<std::string, int>{{"Escape", kMenuCancelJob}}));
}

}  // namespace
}  // namespace pixolind
