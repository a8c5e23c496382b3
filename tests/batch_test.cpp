// The batch command as a user runs it: exit codes, naming, settings fallback, and the same
// output bytes as the GUI's folder job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/app_state.h"
#include "jobs/folder_job.h"
#include "jobs/shrink_jobs.h"
#include "support/image_fixtures.h"
#include "support/library_decoders.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

extern char** environ;

namespace pixolind {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ShrinkBinary() { return PIXOLIND_BUILD_DIR "/batch/pixolind-shrink"; }

// Runs pixolind-shrink with `args` in `cwd`, standard output and error captured in files;
// `while_running`, when given, gets the process id before the wait.
RunResult RunShrink(const std::vector<std::string>& args, const fs::path& cwd,
                    const std::function<void(pid_t)>& while_running = {}) {
  const std::string out_path = (cwd / ".out.txt").string();
  const std::string err_path = (cwd / ".err.txt").string();
  std::vector<std::string> argv_strings{ShrinkBinary()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  RunResult result;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    if (while_running) while_running(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto read = [](const std::string& path) {
    const auto bytes = test::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
  };
  result.out = read(out_path);
  result.err = read(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return result;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseHomeFolder(home_.path());
    pics_ = dir_.path() / "pics";
    fs::create_directory(pics_);
  }

  void WriteSettings(const std::string& text) {
    fs::create_directories(home_.path() / ".config" / "Pixolind");
    test::WriteFileText((home_.path() / ".config" / "Pixolind" / "config.dat").string(), text);
  }

  test::TempDir home_;
  test::TempDir dir_;
  fs::path pics_;
};

TEST_F(BatchTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"--format", "gif", "x.png"},
                                                       {"--quality", "11", "x.png"},
                                                       {"--quality", "abc", "x.png"},
                                                       {"--bogus", "x.png"},
                                                       {"--format"},
                                                       {"--quality", "7"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult run = RunShrink(args, dir_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("Usage: pixolind-shrink"), std::string::npos);
  }
  EXPECT_EQ(RunShrink({"--help"}, dir_.path()).status, 0);
  const RunResult version = RunShrink({"--version"}, dir_.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pixolind-shrink ", 0), 0u);
}

TEST_F(BatchTest, FilesAreShrunkNextToThemselvesWithTheNameRule) {
  ASSERT_TRUE(test::WritePngFile((pics_ / "IMG 1.jpeg").string(), test::MakeTestPicture(40, 40)));
  ASSERT_TRUE(test::WritePngFile((pics_ / "a.b.png").string(), test::MakeTestPicture(40, 40)));
  const RunResult run = RunShrink({"--format", "png", "pics/IMG 1.jpeg", (pics_ / "a.b.png").string()}, dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(fs::exists(pics_ / "compres_IMG 1.png"));
  EXPECT_TRUE(fs::exists(pics_ / "compres_a.b.png"));
}

TEST_F(BatchTest, AnyFailureExitsWithOneAndSaysWhyOnStandardError) {
  ASSERT_TRUE(test::WritePngFile((pics_ / "good.png").string(), test::MakeTestPicture(40, 40)));
  test::WriteFileText((pics_ / "text.jpg").string(), "not a picture");
  const RunResult run = RunShrink({"pics/good.png", "pics/text.jpg", "pics/missing.png"}, dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "ERROR: Can't open this Image: pics/text.jpg\n"
            "ERROR: Can't open this Image: pics/missing.png\n");
  EXPECT_TRUE(fs::exists(pics_ / "compres_good.jpg"));  // the others go on

  // A picture the JPEG 2000 encoder cannot write (below 32 pixels) is a save failure.
  ASSERT_TRUE(test::WritePngFile((pics_ / "tiny.png").string(), test::MakeTestPicture(20, 20)));
  const RunResult tiny = RunShrink({"--format", "jpeg2000", "pics/tiny.png"}, dir_.path());
  EXPECT_EQ(tiny.status, 1);
  EXPECT_EQ(tiny.err, "ERROR: Can't save this Image: pics/compres_tiny\n");
}

TEST_F(BatchTest, SettingsFileIsTheFallbackAndIsNeverWritten) {
  ASSERT_TRUE(test::WritePngFile((pics_ / "p.png").string(), test::MakeTestPicture(40, 40)));
  const std::string settings = "OutputImageEncode = 2\noutputimagequalirate = 3\n";
  WriteSettings(settings);
  EXPECT_EQ(RunShrink({"pics/p.png"}, dir_.path()).status, 0);
  EXPECT_TRUE(fs::exists(pics_ / "compres_p.png"));
  EXPECT_FALSE(fs::exists(pics_ / "compres_p.jpg"));
  EXPECT_EQ(RunShrink({"--format", "jpeg2000", "pics/p.png"}, dir_.path()).status, 0);
  EXPECT_TRUE(fs::exists(pics_ / "compres_p.jpg"));
  const auto bytes = test::ReadFileBytes((home_.path() / ".config" / "Pixolind" / "config.dat").string());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), settings);

  // A hand-edited format that writes nothing is reported, and nothing is written.
  WriteSettings("OutputImageEncode = 5\n");
  fs::remove(pics_ / "compres_p.png");
  const RunResult run = RunShrink({"pics/p.png"}, dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("writes nothing"), std::string::npos);
  EXPECT_FALSE(fs::exists(pics_ / "compres_p.png"));
}

TEST_F(BatchTest, JpegAndWebpFormats) {
  ASSERT_TRUE(test::WritePngFile((pics_ / "p.png").string(), test::MakeTestPicture(2400, 90)));
  const RunResult jpeg = RunShrink({"--format", "jpeg", "pics/p.png"}, dir_.path());
  const RunResult webp = RunShrink({"--format=webp", "--quality", "3", "pics/p.png"}, dir_.path());
  EXPECT_EQ(jpeg.status, 0) << jpeg.err;
  EXPECT_EQ(webp.status, 0) << webp.err;
  const test::DecodedRgb jpeg_output = test::DecodeJpegWithLibjpeg((pics_ / "compres_p.jpg").string());
  const test::DecodedRgb webp_output = test::DecodeWebpWithLibwebp((pics_ / "compres_p.webp").string());
  EXPECT_TRUE(jpeg_output.ok && jpeg_output.width == 1200 && jpeg_output.height == 45);
  EXPECT_TRUE(webp_output.ok && webp_output.width == 1200 && webp_output.height == 45);

  const RunResult unknown = RunShrink({"--format", "gif", "pics/p.png"}, dir_.path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown format \"gif\" (jpeg2000, png, jpeg or webp)"), std::string::npos);
}

// A folder of small and large pictures with never bigger: every output is at most as large as
// its source, and each kept original is one line on standard output; the run succeeds.
TEST_F(BatchTest, NeverBiggerFolderRunKeepsEveryOutputAtMostItsSourceSize) {
  ASSERT_TRUE(test::WriteJpegFile((pics_ / "small.jpg").string(), test::MakeTestPicture(320, 240, 4), 25));
  test::Picture checker = test::MakeSolidPicture(128, 128, 250, 250, 250);
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      if ((x / 2 + y / 2) % 2) std::fill_n(checker.Pixel(x, y), 3, uint8_t{20});
    }
  }
  ASSERT_TRUE(test::WritePngFile((pics_ / "checker.png").string(), checker));
  ASSERT_TRUE(test::WritePngFile((pics_ / "large.png").string(), test::MakeTestPicture(2100, 1400, 3)));
  ASSERT_TRUE(test::WriteJpegFile((pics_ / "large.jpeg").string(), test::MakeTestPicture(2100, 1400, 5), 95));

  for (const char* format : {"webp", "jpeg2000"}) {
    SCOPED_TRACE(format);
    fs::remove_all(pics_ / "_compressOUT");
    const RunResult run = RunShrink({"--never-bigger", "--format", format, "pics"}, dir_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    // One line per kept original in listing order, then the output folder.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(run.out.substr(at, end - at));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "pics/_compressOUT/");
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"kept the original: pics/_compressOUT/compres_checker.png",
                                               "kept the original: pics/_compressOUT/compres_small.jpg"}));
    const std::string extension = std::string(format) == "webp" ? ".webp" : ".jpg";
    for (const char* source : {"small.jpg", "checker.png", "large.png", "large.jpeg"}) {
      SCOPED_TRACE(source);
      const fs::path output =
          pics_ / "_compressOUT" /
          ("compres_" + fs::path(source).stem().string() +
           (std::string(source).starts_with("large") ? extension : fs::path(source).extension().string()));
      ASSERT_TRUE(fs::exists(output));
      EXPECT_LE(fs::file_size(output), fs::file_size(pics_ / source));
    }
  }

  // A single file, with the option from the settings file.
  WriteSettings("OutputImageEncode = 4\nOutputNeverBigger = 1\n");
  const RunResult single = RunShrink({"pics/small.jpg"}, dir_.path());
  EXPECT_EQ(single.status, 0);
  EXPECT_EQ(single.out, "kept the original: pics/compres_small.jpg\n");
  EXPECT_EQ(test::ReadFileBytes((pics_ / "compres_small.jpg").string()),
            test::ReadFileBytes((pics_ / "small.jpg").string()));
}

TEST_F(BatchTest, FolderRunPrintsTheOutputFolderAndRefusesASecondRun) {
  ASSERT_TRUE(test::WritePngFile((pics_ / "a.png").string(), test::MakeTestPicture(48, 40)));
  ASSERT_TRUE(test::WritePngFile((pics_ / "b.JPG").string(), test::MakeTestPicture(48, 40)));
  const RunResult run = RunShrink({"pics"}, dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pics/_compressOUT/\n");
  EXPECT_TRUE(run.err.empty());  // not a terminal: no progress display
  EXPECT_TRUE(fs::exists(pics_ / "_compressOUT" / "compres_a.jpg"));
  EXPECT_FALSE(fs::exists(pics_ / "_compressOUT" / "compres_b.jpg"));

  const RunResult again = RunShrink({"pics"}, dir_.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "ERROR: Can't create Output directory!\n");

  // The folder options: upper-case extensions and sub-folders, mirrored below the output.
  fs::remove_all(pics_ / "_compressOUT");
  fs::create_directory(pics_ / "march");
  ASSERT_TRUE(test::WritePngFile((pics_ / "march" / "c.png").string(), test::MakeTestPicture(48, 40)));
  EXPECT_EQ(RunShrink({"--recursive", "--any-case", "pics"}, dir_.path()).status, 0);
  EXPECT_TRUE(fs::exists(pics_ / "_compressOUT" / "compres_b.jpg"));
  EXPECT_TRUE(fs::exists(pics_ / "_compressOUT" / "march" / "compres_c.jpg"));
}

// The batch command and the GUI's folder job write the same bytes from the same folder.
// SIGTERM, SIGINT and SIGHUP stop a folder run after the picture in hand, with the exit status
// shells expect and no hidden temporary file left.
TEST_F(BatchTest, QuitSignalsStopAfterTheCurrentPicture) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(
        test::WritePngFile((pics_ / ("p" + std::to_string(i) + ".png")).string(), test::MakeTestPicture(1200, 900)));
  }
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    fs::remove_all(pics_ / "_compressOUT");
    const RunResult run = RunShrink({"pics"}, dir_.path(), [&](pid_t pid) {
      // As soon as the first output is there, the second picture is in hand.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (std::chrono::steady_clock::now() < deadline &&
             !(fs::exists(pics_ / "_compressOUT") && !fs::is_empty(pics_ / "_compressOUT"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(pid, signal_number);
    });
    EXPECT_EQ(run.status, 128 + signal_number);
    size_t outputs = 0;
    for (const auto& entry : fs::directory_iterator(pics_ / "_compressOUT")) {
      EXPECT_EQ(entry.path().filename().string().rfind("compres_", 0), 0u) << entry.path();
      ++outputs;
    }
    EXPECT_LT(outputs, 8u);
  }
}

TEST_F(BatchTest, FolderRunMatchesTheGuiFolderJobByteForByte) {
  const fs::path gui_pics = dir_.path() / "gui";
  fs::create_directory(gui_pics);
  const struct {
    const char* name;
    int width, height;
  } files[] = {{"a.jpg", 2100, 90}, {"c.png", 120, 80}, {"d.png", 96, 3100}};
  for (const auto& f : files) {
    const test::Picture picture = test::MakeTestPicture(f.width, f.height, 7);
    for (const fs::path& folder : {pics_, gui_pics}) {
      const std::string path = (folder / f.name).string();
      ASSERT_TRUE(std::string(f.name).ends_with(".jpg") ? test::WriteJpegFile(path, picture)
                                                        : test::WritePngFile(path, picture));
    }
  }
  for (const int64_t format : {1, 2, 3, 4}) {
    SCOPED_TRACE(format);
    fs::remove_all(pics_ / "_compressOUT");
    fs::remove_all(gui_pics / "_compressOUT");
    WriteSettings("OutputImageEncode = " + std::to_string(format) + "\n");
    ASSERT_EQ(RunShrink({"pics"}, dir_.path()).status, 0);

    ResetAppSettings();
    AppSettings().OutputImageEncode.store(format);
    ScriptedPlatform platform;
    SetCurrentPlatform(&platform);
    test::InitCodecsOnce();
    platform.QueueChooserAnswer(gui_pics.string());
    StartFolderJob(CurrentShrinkSettings());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (FolderJobAwaited() && std::chrono::steady_clock::now() < deadline) {
      platform.PollEvent();
      CheckFolderJob();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    JoinFolderJobWorker();
    SetCurrentPlatform(nullptr);
    ASSERT_FALSE(FolderJobAwaited());
    EXPECT_TRUE(platform.Alerts().size() == 1 && platform.Alerts()[0].kind == AlertKind::kInfoQuestion);

    int compared = 0;
    for (const auto& entry : fs::directory_iterator(gui_pics / "_compressOUT")) {
      const fs::path batch_file = pics_ / "_compressOUT" / entry.path().filename();
      SCOPED_TRACE(batch_file.string());
      ASSERT_TRUE(fs::exists(batch_file));
      EXPECT_EQ(test::ReadFileBytes(entry.path().string()), test::ReadFileBytes(batch_file.string()));
      ++compared;
    }
    EXPECT_EQ(compared, 3);
  }
}

}  // namespace
}  // namespace pixolind
