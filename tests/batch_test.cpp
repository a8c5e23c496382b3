// SPDX-License-Identifier: GPL-3.0-or-later
// The batch command as a user runs it: exit codes, naming, settings fallback, and the same
// output bytes as the GUI's folder job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/app_state.h"
#include "codecs/metadata.h"
#include "jobs/folder_job.h"
#include "jobs/shrink_jobs.h"
#include "support/image_fixtures.h"
#include "support/library_decoders.h"
#include "support/load_helpers.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

extern char** environ;

namespace pixolind {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // the exit status, or -1 when it did not exit
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

std::string ShrinkBinary() { return PIXOLIND_BUILD_DIR "/batch/pixolind-shrink"; }

// How a child is started besides its arguments.
struct SpawnOptions {
  // Set to be ignored in the child, as nohup or a shell's background job does.
  std::vector<int> ignored;
  // A process group of its own, which the caller signals as a terminal would.
  bool own_group = false;
};

// Runs `argv` in `cwd`, standard output and error captured in files; `while_running`, when
// given, gets the process id before the wait.
RunResult RunProgram(std::vector<std::string> argv_strings, const fs::path& cwd,
                     const std::function<void(pid_t)>& while_running = {}, const SpawnOptions& options = {}) {
  const std::string out_path = (cwd / ".out.txt").string();
  const std::string err_path = (cwd / ".err.txt").string();
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The quit signals start at their default action whatever the test runner ignores (a
  // shell's background job ignores SIGINT), except those the test means to be ignored.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    if (std::find(options.ignored.begin(), options.ignored.end(), signal_number) == options.ignored.end()) {
      sigaddset(&defaults, signal_number);
    }
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  // An ignored disposition is inherited through exec; the test's own is restored at once.
  std::vector<struct sigaction> saved(options.ignored.size());
  for (size_t i = 0; i < options.ignored.size(); ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(options.ignored[i], &ignore, &saved[i]);
  }
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
  for (size_t i = 0; i < options.ignored.size(); ++i) sigaction(options.ignored[i], &saved[i], nullptr);
  RunResult result;
  if (started) {
    if (while_running) while_running(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  posix_spawnattr_destroy(&attributes);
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

RunResult RunShrink(const std::vector<std::string>& args, const fs::path& cwd,
                    const std::function<void(pid_t)>& while_running = {}, const SpawnOptions& options = {}) {
  std::vector<std::string> argv{ShrinkBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, cwd, while_running, options);
}

// Waits (with a generous guard against a hang) until `done` holds.
void WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether `signal_number` is in the mask of /proc/PID/status line `field` (SigCgt: caught,
// ShdPnd: sent to the process and not yet taken by any of its threads).
bool SignalInProcessMask(pid_t pid, const std::string& field, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (signal_number - 1) & 1) != 0;
    }
  }
  return false;
}

// The first child process of `pid`'s main thread, or 0 when it has none.
pid_t FirstChild(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  return children >> child ? child : 0;
}

// The names in `folder` (not below it).
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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
                                                       {"--quality", "7"},
                                                       {"--metadata", "some", "x.png"},
                                                       {"--metadata"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult run = RunShrink(args, dir_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("Usage: pixolind-shrink"), std::string::npos);
  }
  const RunResult help = RunShrink({"--help"}, dir_.path());
  EXPECT_EQ(help.status, 0);
  // Every extension the jobs take is named.
  for (const char* extension : kPictureExtensions) {
    EXPECT_NE(help.out.find(std::string("*.") + extension), std::string::npos) << extension;
  }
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

  // Arguments that share a name keep both outputs, the first one's under the plain name.
  ASSERT_TRUE(test::WritePngFile((pics_ / "a.png").string(), test::MakeTestPicture(48, 40)));
  ASSERT_TRUE(test::WriteJpegFile((pics_ / "a.jpg").string(), test::MakeTestPicture(48, 36)));
  const RunResult twins = RunShrink({"pics/a.jpg", "pics/a.png"}, dir_.path());
  EXPECT_EQ(twins.status, 0) << twins.err;
  EXPECT_EQ(test::LoadImagePath((pics_ / "compres_a.jpg").string()).height, 36);
  EXPECT_EQ(test::LoadImagePath((pics_ / "compres_a-png.jpg").string()).height, 40);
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
  WriteSettings("OutputImageEncode = 6\n");
  fs::remove(pics_ / "compres_p.png");
  const RunResult run = RunShrink({"pics/p.png"}, dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("writes nothing"), std::string::npos);
  EXPECT_FALSE(fs::exists(pics_ / "compres_p.png"));
}

TEST_F(BatchTest, JpegWebpAndAvifFormats) {
  ASSERT_TRUE(test::WritePngFile((pics_ / "p.png").string(), test::MakeTestPicture(2400, 90)));
  const RunResult jpeg = RunShrink({"--format", "jpeg", "pics/p.png"}, dir_.path());
  const RunResult webp = RunShrink({"--format=webp", "--quality", "3", "pics/p.png"}, dir_.path());
  EXPECT_EQ(jpeg.status, 0) << jpeg.err;
  EXPECT_EQ(webp.status, 0) << webp.err;
  const test::DecodedRgb jpeg_output = test::DecodeJpegWithLibjpeg((pics_ / "compres_p.jpg").string());
  const test::DecodedRgb webp_output = test::DecodeWebpWithLibwebp((pics_ / "compres_p.webp").string());
  EXPECT_TRUE(jpeg_output.ok && jpeg_output.width == 1200 && jpeg_output.height == 45);
  EXPECT_TRUE(webp_output.ok && webp_output.width == 1200 && webp_output.height == 45);
  const RunResult avif = RunShrink({"--format", "avif", "--quality=9", "pics/p.png"}, dir_.path());
  EXPECT_EQ(avif.status, 0) << avif.err;
  const test::DecodedRgb avif_output = test::DecodeAvifWithLibavif((pics_ / "compres_p.avif").string());
  EXPECT_TRUE(avif_output.ok && avif_output.width == 1200 && avif_output.height == 45);

  const RunResult unknown = RunShrink({"--format", "gif", "pics/p.png"}, dir_.path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown format \"gif\" (jpeg2000, png, jpeg, webp or avif)"), std::string::npos);
}

// libheif and libavif (with the codecs they pull in) are opened only by a shrink that reads a
// HEIF file or writes an AVIF one, and libjxl only by one whose level search measures (JPEG,
// WebP, AVIF without a byte limit), so other runs do not pay for mapping them: the dynamic loader's own record of
// the files it opened says which were.
TEST_F(BatchTest, HeifAvifAndJxlLibrariesAreOpenedOnlyWhenUsed) {
  const test::Picture picture = test::MakeTestPicture(640, 480);
  ASSERT_TRUE(test::WriteJpegFile((pics_ / "photo.jpg").string(), picture));
  ASSERT_TRUE(test::WritePngFile((pics_ / "art.png").string(), picture));
  const bool heif_written =
      test::WriteHeifFile((pics_ / "photo.heic").string(), picture) ||
      test::WriteHeifFile((pics_ / "photo.heic").string(), picture, {.codec = test::HeifCodec::kAv1});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool heif;
    bool avif;
    bool jxl;
  };
  const Case cases[] = {
      {"JPEG to JPEG", {"--format", "jpeg", "pics/photo.jpg"}, false, false, true},
      {"PNG to WebP", {"--format", "webp", "pics/art.png"}, false, false, true},
      {"JPEG to JPEG 2000", {"--format", "jpeg2000", "pics/photo.jpg"}, false, false, false},
      {"JPEG to PNG", {"--format", "png", "pics/photo.jpg"}, false, false, false},
      {"JPEG to WebP within a byte limit",
       {"--format", "webp", "--max-bytes", "20K", "pics/photo.jpg"},
       false,
       false,
       false},
      {"HEIF to JPEG", {"--format", "jpeg", "pics/photo.heic"}, true, false, true},
      {"PNG to AVIF", {"--format", "avif", "pics/art.png"}, false, true, true},
  };
  const std::string record = (dir_.path() / "loader").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heif && !heif_written) continue;  // libheif has no encoder for the fixture
    pid_t child = 0;
    setenv("LD_DEBUG", "files", 1);
    setenv("LD_DEBUG_OUTPUT", record.c_str(), 1);
    const RunResult run = RunShrink(c.args, dir_.path(), [&](pid_t pid) { child = pid; });
    unsetenv("LD_DEBUG");
    unsetenv("LD_DEBUG_OUTPUT");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> bytes = test::ReadFileBytes(record + "." + std::to_string(child));
    const std::string opened(bytes.begin(), bytes.end());
    ASSERT_NE(opened.find("file=libjpeg"), std::string::npos) << "no record of the loader";
    EXPECT_EQ(opened.find("file=libheif") != std::string::npos, c.heif);
    EXPECT_EQ(opened.find("file=libde265") != std::string::npos, c.heif);
    EXPECT_EQ(opened.find("file=libavif") != std::string::npos, c.avif);
    EXPECT_EQ(opened.find("file=libjxl") != std::string::npos, c.jxl);
    if (!c.heif && !c.avif) {
      EXPECT_EQ(opened.find("file=libaom"), std::string::npos);
    }
  }
}

// --metadata and --keep-file-date on a tagged photo; the program's settings give neither.
TEST_F(BatchTest, MetadataAndFileDateOptions) {
  const std::string source = (pics_ / "m.jpg").string();
  ASSERT_TRUE(test::WriteJpegFile(source, test::MakeTestPicture(64, 48)));
  ASSERT_TRUE(WriteMetadataTags(
      source, {{"Exif.Image.Artist", "Alice Example"}, {"Exif.GPSInfo.GPSLatitude", "48/1 8/1 30/1"}}));
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  const std::string output = (pics_ / "compres_m.jpg").string();
  const struct {
    std::vector<std::string> args;
    bool artist, place, dated;
  } cases[] = {
      {{"--format", "jpeg", "pics/m.jpg"}, false, false, false},
      {{"--format", "jpeg", "--metadata", "all", "pics/m.jpg"}, true, true, false},
      {{"--format", "jpeg", "--metadata=no-location", "--keep-file-date", "pics/m.jpg"}, true, false, true},
      {{"--format", "jpeg", "--metadata", "none", "pics/m.jpg"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult run = RunShrink(c.args, dir_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::map<std::string, std::string> tags = ReadMetadataTags(output);
    EXPECT_EQ(tags.count("Exif.Image.Artist"), c.artist ? 1u : 0u);
    EXPECT_EQ(tags.count("Exif.GPSInfo.GPSLatitude"), c.place ? 1u : 0u);
    struct stat info;
    ASSERT_EQ(stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec == times[1].tv_sec, c.dated);
  }
}

// Size options: each one's message on a bad value (exit 2, the usage after it), and what good
// values do to the output's dimensions and bytes.
TEST_F(BatchTest, SizeOptions) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } errors[] = {
      {{"--max-side", "0", "p.png"}, "--max-side must be a whole number of pixels from 1 to 1000000"},
      {{"--max-side=12a", "p.png"}, "--max-side must be a whole number"},
      {{"--max-side", "-5", "p.png"}, "--max-side must be a whole number"},
      {{"--max-side"}, "--max-side needs a value"},
      {{"--fit", "1920", "p.png"}, "--fit must be WIDTHxHEIGHT"},
      {{"--fit", "0x100", "p.png"}, "--fit must be WIDTHxHEIGHT"},
      {{"--fit=1920x", "p.png"}, "--fit must be WIDTHxHEIGHT"},
      {{"--scale", "0", "p.png"}, "--scale must be a whole percentage from 1 to 100"},
      {{"--scale", "150", "p.png"}, "--scale must be a whole percentage"},
      {{"--scale", "12.5", "p.png"}, "--scale must be a whole percentage"},
      {{"--max-side", "800", "--fit", "800x600", "p.png"}, "--max-side, --fit and --scale cannot be combined"},
      {{"--max-bytes", "300KB", "p.png"}, "--max-bytes must be a number of bytes, optionally followed by K or M"},
      {{"--max-bytes", "K", "p.png"}, "--max-bytes must be a number of bytes"},
      {{"--max-bytes", "-1", "p.png"}, "--max-bytes must be a number of bytes"},
      {{"--max-bytes", "99999999999999999999", "p.png"}, "--max-bytes must be a number of bytes"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult run = RunShrink(c.args, dir_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind(std::string("pixolind-shrink: ") + c.message, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Usage: pixolind-shrink"), std::string::npos);
  }
  const std::string help = RunShrink({"--help"}, dir_.path()).out;
  for (const char* option : {"--max-side N", "--fit WxH", "--scale PCT", "--max-bytes SIZE"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }

  ASSERT_TRUE(test::WritePngFile((pics_ / "p.png").string(), test::MakeTestPicture(900, 600, 3)));
  const struct {
    std::vector<std::string> args;
    int width, height;
  } sizes[] = {{{"--max-side", "300"}, 300, 200},
               {{"--fit=100x100"}, 100, 67},
               {{"--scale", "10%"}, 90, 60},
               {{"--max-side", "5000"}, 900, 600}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "jpeg", "pics/p.png"});
    const RunResult run = RunShrink(args, dir_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const test::DecodedRgb output = test::DecodeJpegWithLibjpeg((pics_ / "compres_p.jpg").string());
    EXPECT_EQ(output.width, c.width);
    EXPECT_EQ(output.height, c.height);
  }

  // A limit met at the chosen size says nothing; one that needs a smaller picture says so.
  const RunResult fits = RunShrink({"--format", "webp", "--max-bytes", "20k", "pics/p.png"}, dir_.path());
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.out, "");
  EXPECT_LE(fs::file_size(pics_ / "compres_p.webp"), 20000u);
  const RunResult scaled = RunShrink({"--format", "jpeg", "--max-bytes=1500", "pics/p.png"}, dir_.path());
  EXPECT_EQ(scaled.status, 0) << scaled.err;
  EXPECT_EQ(scaled.out.rfind("scaled down to ", 0), 0u) << scaled.out;
  EXPECT_NE(scaled.out.find(" to fit the byte limit: pics/compres_p.jpg\n"), std::string::npos) << scaled.out;
  EXPECT_LE(fs::file_size(pics_ / "compres_p.jpg"), 1500u);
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
  EXPECT_EQ(again.err,
            "ERROR: Can't create Output directory! pics/_compressOUT/: it exists already (from an earlier run?)\n");

  // The folder options: upper-case extensions and sub-folders, mirrored below the output.
  fs::remove_all(pics_ / "_compressOUT");
  fs::create_directory(pics_ / "march");
  ASSERT_TRUE(test::WritePngFile((pics_ / "march" / "c.png").string(), test::MakeTestPicture(48, 40)));
  EXPECT_EQ(RunShrink({"--recursive", "--any-case", "pics"}, dir_.path()).status, 0);
  EXPECT_TRUE(fs::exists(pics_ / "_compressOUT" / "compres_b.jpg"));
  EXPECT_TRUE(fs::exists(pics_ / "_compressOUT" / "march" / "compres_c.jpg"));
}

// A folder with nothing to take fails with the reasons and the options that would take it, and
// makes no output folder.
TEST_F(BatchTest, FolderWithNothingToTakeSaysWhyAndExitsWithOne) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::string err;
  } cases[] = {
      {"empty", {}, "pixolind-shrink: no picture taken from pics, nothing written: the folder is empty\n"},
      {"phone",
       {"IMG_0001.JPG", "IMG_0002.JPG", "2026-01/IMG_0003.JPG", "notes.txt"},
       "pixolind-shrink: no picture taken from pics, nothing written: 2 files with an upper-case extension "
       "(--any-case takes them), 1 sub-folder (--recursive takes its pictures), 1 file of another type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pics_);
    for (const std::string& name : c.files) {
      fs::create_directories((pics_ / name).parent_path());
      test::WriteFileText((pics_ / name).string(), "x");
    }
    fs::create_directories(pics_);
    const RunResult run = RunShrink({"pics"}, dir_.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(fs::exists(pics_ / "_compressOUT"));
  }
}

// SIGTERM, SIGINT and SIGHUP stop a folder run after the picture in hand, and the command then
// ends by that signal (as a shell sees it); no hidden temporary file is left.
TEST_F(BatchTest, QuitSignalsStopAfterTheCurrentPictureAndEndTheProcess) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(
        test::WritePngFile((pics_ / ("p" + std::to_string(i) + ".png")).string(), test::MakeTestPicture(1200, 900)));
  }
  const fs::path output = pics_ / "_compressOUT";
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    fs::remove_all(output);
    const RunResult run = RunShrink({"pics"}, dir_.path(), [&](pid_t pid) {
      // As soon as the first output is there, the second picture is in hand.
      WaitFor([&] { return !NamesIn(output).empty(); });
      kill(pid, signal_number);
    });
    EXPECT_EQ(run.signal, signal_number);
    EXPECT_EQ(run.status, -1);
    const std::vector<std::string> names = NamesIn(output);
    for (const std::string& name : names) EXPECT_EQ(name.rfind("compres_", 0), 0u) << name;
    EXPECT_GE(names.size(), 1u);
    EXPECT_LT(names.size(), 8u);
  }
}

// Ctrl-C reaches the whole foreground group: a shell loop over single files stops with the
// command instead of going on with the next file.
TEST_F(BatchTest, CtrlCStopsAShellLoopAroundTheCommand) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash";
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        test::WritePngFile((pics_ / ("p" + std::to_string(i) + ".png")).string(), test::MakeTestPicture(1200, 900)));
  }
  const std::string loop = "for f in pics/*.png; do '" + ShrinkBinary() + "' \"$f\"; done";
  auto outputs = [&] {
    std::vector<std::string> names = NamesIn(pics_);
    std::erase_if(names, [](const std::string& name) { return name.rfind("compres_", 0) != 0; });
    return names;
  };
  // The signal goes out once the second command has started and taken SIGINT: in the moment
  // between two commands, bash sees the first one end normally and goes on with the loop,
  // whatever the command does; and a signal in a process's first moments (before it runs its
  // own code, or while a sanitizer's runtime starts) tests nothing of the program.
  const RunResult run = RunProgram(
      {"/bin/bash", "-c", loop}, dir_.path(),
      [&](pid_t pid) {
        pid_t first = 0;
        WaitFor([&] { return (first = FirstChild(pid)) != 0; });
        WaitFor([&] { return !outputs().empty(); });
        WaitFor([&] {
          const pid_t now = FirstChild(pid);
          if (now == 0 || now == first) return false;
          std::error_code error;
          const fs::path exe = fs::read_symlink("/proc/" + std::to_string(now) + "/exe", error);
          return !error && fs::equivalent(exe, ShrinkBinary(), error) && SignalInProcessMask(now, "SigCgt", SIGINT);
        });
        kill(-pid, SIGINT);
      },
      {.ignored = {}, .own_group = true});
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_LT(outputs().size(), 4u);
  for (const std::string& name : NamesIn(pics_)) EXPECT_NE(name[0], '.') << name;
}

// What the caller set to be ignored stays ignored (nohup; a shell's background job ignores
// SIGINT): the run goes on to the end.
TEST_F(BatchTest, IgnoredSignalsStayIgnored) {
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        test::WritePngFile((pics_ / ("p" + std::to_string(i) + ".png")).string(), test::MakeTestPicture(1200, 900)));
  }
  const fs::path output = pics_ / "_compressOUT";
  const RunResult run = RunShrink({"pics"}, dir_.path(),
                                  [&](pid_t pid) {
                                    WaitFor([&] { return !NamesIn(output).empty(); });
                                    kill(pid, SIGHUP);
                                    kill(pid, SIGINT);
                                  },
                                  {.ignored = {SIGHUP, SIGINT}, .own_group = false});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(NamesIn(output),
            (std::vector<std::string>{"compres_p0.jpg", "compres_p1.jpg", "compres_p2.jpg", "compres_p3.jpg"}));
}

// A second Ctrl-C does not wait for the picture in hand: the command ends by it at once, and
// the temporary output being written goes with it.
TEST_F(BatchTest, SecondCtrlCEndsAtOnceWithoutLeavingATemporaryFile) {
  ASSERT_TRUE(test::WritePngFile((pics_ / "big.png").string(), test::MakeTestPicture(2400, 1800)));
  // Two signals, the second once the first was taken (no longer pending), so that they are
  // not merged into one.
  auto interrupt_twice = [](pid_t pid) {
    kill(pid, SIGINT);
    WaitFor([&] { return !SignalInProcessMask(pid, "ShdPnd", SIGINT); });
    kill(pid, SIGINT);
  };
  const struct {
    const char* name;
    bool while_saving;
  } cases[] = {{"while loading", false}, {"while saving", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pics_ / "compres_big.jpg");
    const RunResult run = RunShrink({"pics/big.png"}, dir_.path(), [&](pid_t pid) {
      if (c.while_saving) {
        WaitFor([&] {
          const std::vector<std::string> names = NamesIn(pics_);
          return std::any_of(names.begin(), names.end(),
                             [](const std::string& name) { return name.ends_with(".part"); });
        });
      } else {
        // The handlers are in place: the program is at work on the picture.
        WaitFor([&] { return SignalInProcessMask(pid, "SigCgt", SIGINT); });
      }
      interrupt_twice(pid);
    });
    EXPECT_EQ(run.signal, SIGINT);
    const std::vector<std::string> names = NamesIn(pics_);
    for (const std::string& name : names) EXPECT_NE(name[0], '.') << name;
    // Started on a picture that takes far longer than two signals: nothing was written.
    if (!c.while_saving) {
      EXPECT_EQ(names, std::vector<std::string>{"big.png"});
    }
  }
}

// The batch command and the GUI's folder job write the same bytes from the same folder.
TEST_F(BatchTest, FolderRunMatchesTheGuiFolderJobByteForByte) {
  const fs::path gui_pics = dir_.path() / "gui";
  fs::create_directory(gui_pics);
  const struct {
    const char* name;
    int width, height;
  } files[] = {{"a.jpg", 2100, 90}, {"a.png", 130, 70}, {"c.png", 120, 80}, {"d.png", 96, 3100}};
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
    EXPECT_EQ(compared, 4);
  }
}

}  // namespace
}  // namespace pixolind
