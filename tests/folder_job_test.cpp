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
#include <thread>

#include "app/application.h"
#include "codecs/metadata.h"
#include "jobs/shrink_jobs.h"
#include "platform/quit_signals.h"
#include "platform/window_ids.h"
#include "support/image_fixtures.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

namespace fs = std::filesystem;

const char kQuestionStart[] = "Image Ordner ist gespeichert unter: ";
const char kQuestionEnd[] = "\r Möchtest du das Verzeichnis mit den Bilder öffnen?";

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
  }
  void TearDown() override {
    JoinFolderJobWorker();
    SetCurrentPlatform(nullptr);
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
  EXPECT_EQ(alerts[0].text, kQuestionStart + output + kQuestionEnd);
  EXPECT_EQ(platform_.Revealed(), std::vector<std::string>{output});
  EXPECT_EQ(platform_.ProgressHistory().back(), 100);
  EXPECT_TRUE(FolderJob().InputFolder.empty());
  EXPECT_TRUE(FolderJob().OutputFolder.empty());
  EXPECT_EQ(FolderJob().Status.load(), 0);

  // The same folder again: the output folder exists, nothing is processed, the bar stays.
  const size_t progress_updates = platform_.ProgressHistory().size();
  platform_.QueueChooserAnswer(folder + "/");
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(RunJobToTheEnd());
  const auto second = platform_.Alerts();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].kind, AlertKind::kError);
  EXPECT_EQ(second[1].text, "ERROR: Can't create Output directory!");
  EXPECT_EQ(platform_.ProgressHistory().size(), progress_updates);
  EXPECT_EQ(FolderNames(output).size(), 4u);
}

TEST_F(FolderJobTest, EmptyFolderStillEndsWithTheQuestion) {
  const std::string folder = Folder("empty") + "/";
  platform_.QueueChooserAnswer(folder);
  platform_.QueueAlertAnswer(AlertAnswer::kNo);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(RunJobToTheEnd());
  EXPECT_TRUE(fs::is_directory(folder + "_compressOUT"));
  EXPECT_TRUE(FolderNames(folder + "_compressOUT").empty());
  EXPECT_EQ(platform_.ProgressHistory().back(), 100);
  const auto questions = Questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].text, kQuestionStart + folder + "_compressOUT/" + kQuestionEnd);
  EXPECT_TRUE(platform_.Revealed().empty());
}

TEST_F(FolderJobTest, CancelledChooserStartsNothing) {
  StartFolderJob(ShrinkSettings{});
  EXPECT_FALSE(FolderJobAwaited());
  EXPECT_FALSE(FolderJobWorking());
  EXPECT_TRUE(platform_.ProgressHistory().empty());
}

// A failing file's alert holds the worker until the GUI thread has shown it; meanwhile a
// second start is refused with a notice naming the running folder, and the first job's
// result is still reported once.
TEST_F(FolderJobTest, FailingFileHoldsTheWorkerAndASecondStartIsRefused) {
  const std::string folder = Folder("mixed") + "/";
  test::WriteFileText(folder + "._a.jpg", "resource fork, no picture");
  ASSERT_TRUE(test::WritePngFile(folder + "b.png", test::MakeTestPicture(40, 40)));

  platform_.QueueChooserAnswer(folder);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(WaitUntil([&] { return platform_.waiting_alerts.load() == 1; }));
  // The alert waits for the GUI thread, and so does the worker.
  EXPECT_TRUE(platform_.Alerts().empty());
  EXPECT_TRUE(FolderJobWorking());
  EXPECT_EQ(FolderJob().Status.load(), 0);

  StartFolderJob(ShrinkSettings{});
  auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::kNotice);
  EXPECT_EQ(alerts[0].heading, "Pixolind");
  EXPECT_EQ(alerts[0].text, "Image Ordner wird noch geschrumpft: " + folder + "\r Bitte warte, bis er fertig ist.");
  EXPECT_EQ(platform_.Choosers().size(), 1u);  // refused before the chooser
  EXPECT_EQ(platform_.waiting_alerts.load(), 1);

  ASSERT_TRUE(RunJobToTheEnd());
  alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[1].kind, AlertKind::kError);
  EXPECT_FALSE(alerts[1].from_gui_thread);
  EXPECT_EQ(alerts[1].text, "ERROR: Can't open this Image: " + folder + "._a.jpg");
  EXPECT_EQ(alerts[2].kind, AlertKind::kInfoQuestion);
  EXPECT_EQ(alerts[2].text, kQuestionStart + folder + "_compressOUT/" + kQuestionEnd);
  EXPECT_EQ(FolderNames(folder + "_compressOUT"), std::vector<std::string>{"compres_b.jpg"});
}

// A finished job whose status the loop has not picked up yet is reported before the record
// is reused.
TEST_F(FolderJobTest, WaitingResultIsReportedBeforeTheNextJob) {
  const std::string first = Folder("first") + "/";
  const std::string second = Folder("second") + "/";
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
  EXPECT_EQ(questions[0].text, kQuestionStart + first + "_compressOUT/" + kQuestionEnd);
  EXPECT_EQ(questions[1].text, kQuestionStart + second + "_compressOUT/" + kQuestionEnd);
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
  platform_.QueueChooserAnswer(folder);
  StartFolderJob(ShrinkSettings{});
  ASSERT_TRUE(RunJobToTheEnd());
  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].text, kQuestionStart + folder + "_compressOUT/" + kQuestionEnd);
}

// The synchronous form used without the GUI.
TEST_F(FolderJobTest, RunFolderJobReportsItsStatus) {
  const std::string folder = Folder("sync");
  ASSERT_TRUE(test::WritePngFile(folder + "/x.png", test::MakeTestPicture(40, 40)));
  test::WriteFileText(folder + "/y.txt", "text");
  std::vector<std::string> seen;
  EXPECT_EQ(FolderJobOutputFolder(folder), folder + "/_compressOUT/");
  EXPECT_EQ(RunFolderJob(folder, FolderJobOutputFolder(folder), ShrinkSettings{},
                         [&](const std::string& s) { seen.push_back(s); }),
            kFolderJobFinished);
  EXPECT_EQ(seen, std::vector<std::string>{folder + "/x.png"});
  EXPECT_TRUE(fs::exists(folder + "/_compressOUT/compres_x.jpg"));
  EXPECT_EQ(RunFolderJob(folder, FolderJobOutputFolder(folder), ShrinkSettings{}), kFolderJobNoOutputFolder);
  EXPECT_EQ(RunFolderJob(folder + "/none", FolderJobOutputFolder(folder + "/none"), ShrinkSettings{}),
            kFolderJobNoStatus);
  EXPECT_TRUE(platform_.Alerts().empty());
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

  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), ShrinkSettings{}), kFolderJobFinished);
  EXPECT_TRUE(platform_.Alerts().empty());
  EXPECT_EQ(FolderNames(top + "/_compressOUT/"), expected);

  fs::remove_all(top + "/_compressOUT");
  ShrinkSettings any_case;
  any_case.any_case_extensions = true;
  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), any_case), kFolderJobFinished);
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
  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), settings), kFolderJobFinished);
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
  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), ShrinkSettings{}), kFolderJobFinished);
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
  EXPECT_EQ(RunFolderJob(top, FolderJobOutputFolder(top), settings), kFolderJobFinished);
  for (int i = 0; i < kPictures; ++i) {
    const std::map<std::string, std::string> tags =
        ReadMetadataTags(top + "/_compressOUT/compres_p" + std::to_string(i) + ".webp");
    EXPECT_EQ(tags.count("Exif.Image.Artist") ? tags.at("Exif.Image.Artist") : "", "Artist " + std::to_string(i));
    EXPECT_NE(
        tags.count("Xmp.dc.title") ? tags.at("Xmp.dc.title").find("Title " + std::to_string(i)) : std::string::npos,
        std::string::npos);
  }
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

  EXPECT_EQ(RunFolderJob(folder, FolderJobOutputFolder(folder), ShrinkSettings{}), kFolderJobFinished);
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
  const int8_t status = RunFolderJob(folder, FolderJobOutputFolder(folder), ShrinkSettings{}, [&](const std::string&) {
    if (++started == 1) raise(SIGTERM);
  });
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

}  // namespace
}  // namespace pixolind
