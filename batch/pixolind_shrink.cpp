// SPDX-License-Identifier: GPL-3.0-or-later
// pixolind-shrink: shrinks files and folders exactly as the program's single-image command and
// folder job do, with the alerts as lines on standard error.
//   pixolind-shrink [--format jpeg2000|png|jpeg|webp|avif] [--quality 1-10] [--never-bigger]
//                   [--metadata none|all|no-location] [--keep-file-date]
//                   [--max-side N | --fit WxH | --scale PCT] [--max-bytes SIZE] PATH...
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "app/settings.h"
#include "codecs/codecs.h"
#include "image/allocator_tuning.h"
#include "jobs/folder_job.h"
#include "jobs/shrink_jobs.h"
#include "platform/console_platform.h"
#include "platform/quit_signals.h"

namespace pixolind {
namespace {

// Turns command-line paths into shrink jobs. ParseArguments fills Options, and Run lays the given
// ones over the loaded program settings, then handles the paths in order: files through
// ShrinkImageFile, folders through RunFolderJob. Alerts, folder hooks and result lines share one
// ProgressLine, which is cleared before other text is printed so that the lines do not mix on a
// terminal. The exit status joins the platform's error count with the folder failures, unless a
// quit signal came, which then ends the process itself.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The lines of `text`, broken at spaces to fit 80 columns, each after `indent`.
std::string Wrapped(const std::string& text, const std::string& indent) {
  std::string lines;
  std::string line = indent;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The first word after the indent is taken whatever its length, so an overlong word gets a
    // line of its own instead of looping or leaving an empty line. Otherwise a line of 74
    // characters still takes a word of 5 (74 + 1 + 5 = 80), while one of 6 starts the next line.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > 80) {
      lines += line + "\n";
      line = indent;
    }
    line += (line.size() > indent.size() ? " " : "") + word;
    start = end + 1;
  }
  // The line being filled has not been added yet, so it is appended here; empty text therefore
  // gives the indent and a line break.
  return lines + line + "\n";
}

// The file patterns come from PictureFilePatterns rather than from fixed text, so their length can
// vary and this part alone is wrapped at run time.
std::string Usage() {
  return "Usage: pixolind-shrink [--format jpeg2000|png|jpeg|webp|avif] [--quality 1-10] [--never-bigger]\n"
         "                       [--metadata none|all|no-location] [--keep-file-date]\n"
         "                       [--max-side N | --fit WxH | --scale PCT] [--max-bytes SIZE]\n"
         "                       [--recursive] [--any-case] PATH...\n"
         "Shrinks each picture file next to itself (compres_<name>.jpg, .png, .webp or .avif) and each\n"
         "folder's pictures into its sub-folder _compressOUT/. A folder's pictures are its files\n" +
         Wrapped("named " + PictureFilePatterns(", ") + ".", "") +
         "Sources that share a name get distinct outputs: compres_a.jpg, compres_a-png.jpg.\n"
         "Options not given take the settings of the Pixolind program.\n"
         "  --format jpeg2000   JPEG 2000 codestream under .jpg (the default)\n"
         "  --format png        256-colour PNG\n"
         "  --format jpeg       JPEG (.jpg), opened by every viewer and browser\n"
         "  --format webp       WebP (.webp), smaller than JPEG at the same quality\n"
         "  --format avif       AVIF (.avif), smaller still, opened by current browsers\n"
         "  --quality N         1 (smallest) to 10 (best) for JPEG 2000, JPEG, WebP and AVIF;\n"
         "                      JPEG, WebP and AVIF look alike at one level; default 7\n"
         "  --never-bigger      where the output would not be smaller than its source, write the\n"
         "                      source's own bytes instead (compres_<name> with the source's\n"
         "                      extension) and say so on standard output\n"
         "  --metadata all      carry the source's Exif, XMP and IPTC (date, camera, author,\n"
         "                      copyright, place) into JPEG, PNG and WebP outputs; a JPEG 2000\n"
         "                      codestream holds none\n"
         "  --metadata no-location\n"
         "                      the same without GPS and place fields\n"
         "  --metadata none     carry nothing (the default)\n"
         "  --keep-file-date    give each output its source's modification and access times\n"
         "  --max-side N        the longer side at most N pixels\n"
         "  --fit WxH           inside W x H pixels, e.g. --fit 1920x1080\n"
         "  --scale PCT         each side PCT percent (1-100) of the picture's\n"
         "                      (without these three: sides above 3000 pixels divided by 3, above\n"
         "                      2000 by 2; no size choice ever enlarges a picture)\n"
         "  --max-bytes SIZE    every output at most SIZE bytes (K = 1000, M = 1000000, e.g. 500K):\n"
         "                      the quality is searched for the largest that fits; a picture too\n"
         "                      big even at the lowest quality is scaled down until it fits, and\n"
         "                      that is said on standard output; 0 turns a configured limit off\n"
         "  --recursive         folders: also the pictures of sub-folders (not hidden ones, not links)\n"
         "  --any-case          folders: also upper- and mixed-case extensions (IMG_0001.JPG)\n"
         "  --help, --version\n";
}

// What the command line gave, kept apart from the settings. An empty optional means "not given"
// and leaves the configured value alone, which a plain false or 0 could not express: --max-bytes 0
// is a real choice that turns a configured limit off.
struct Options {
  std::optional<int64_t> format;
  std::optional<int64_t> quality;
  std::optional<bool> recursive;
  std::optional<bool> any_case;
  std::optional<bool> never_bigger;
  std::optional<int64_t> metadata;
  std::optional<bool> keep_file_date;
  std::optional<int64_t> size_choice;
  std::optional<int64_t> max_bytes;
  // These four need no optional: their options accept numbers from 1 up, so 0 can stand for "not
  // given".
  int64_t max_side = 0;
  int64_t fit_width = 0;
  int64_t fit_height = 0;
  int64_t scale_percent = 0;
  std::vector<std::string> paths;
};

// The error texts of --max-side and --fit spell this number out, so they must change with it.
constexpr int64_t kMaxSideOption = 1000000;

// A whole decimal number from `low` to `high`: digits only, no sign, no blanks.
std::optional<int64_t> WholeNumber(const std::string& text, int64_t low, int64_t high) {
  // The largest int64_t has 19 digits, so 18 digits always fit and stoll cannot throw for range;
  // the digit test rules out its other exception. Leading zeros count towards the 18.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const int64_t value = std::stoll(text);
  if (value < low || value > high) return {};
  return value;
}

// Bytes, or a number followed by K (1000) or M (1000000), in either case.
std::optional<int64_t> ByteCount(std::string text) {
  int64_t unit = 1;
  // One suffix at most is taken off: "5KM" loses its M, and the "5K" that remains is refused as a
  // number. A lone "K" leaves empty text, which is refused as well.
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = 1000;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = 1000000;
  if (unit != 1) text.pop_back();
  // The upper limit is the largest count that can be multiplied by 1000000 without overflow,
  // 9223372036854, and it holds for each unit. "500K" passes as 500 and returns 500000.
  const std::optional<int64_t> count = WholeNumber(text, 0, INT64_MAX / 1000000);
  if (!count) return {};
  return *count * unit;
}

// Records a size choice; false when a different one was given before.
bool ChooseSize(Options& options, int64_t choice) {
  // Repeating the same option is allowed and the later number wins: --max-side 800 --max-side 600
  // gives 600. A --fit after either is refused.
  if (options.size_choice && *options.size_choice != choice) return false;
  options.size_choice = choice;
  return true;
}

// Parses the value of a size or byte option into `options`; the usage error's text, or empty.
std::string ParseSizeOption(const std::string& option, const std::string& value, Options& options) {
  // The byte limit is handled before ChooseSize because it may be combined with any of the three
  // size options.
  if (option == "--max-bytes") {
    options.max_bytes = ByteCount(value);
    return options.max_bytes ? "" : "--max-bytes must be a number of bytes, optionally followed by K or M";
  }
  // Whatever is not --max-side or --fit counts as --scale here, so callers must first check the
  // name with IsSizeOption.
  const int64_t choice = option == "--max-side" ? kSizeLongestSide : option == "--fit" ? kSizeFitBox : kSizePercent;
  if (!ChooseSize(options, choice)) return "--max-side, --fit and --scale cannot be combined";
  if (choice == kSizeLongestSide) {
    const std::optional<int64_t> side = WholeNumber(value, 1, kMaxSideOption);
    if (!side) return "--max-side must be a whole number of pixels from 1 to 1000000";
    options.max_side = *side;
  } else if (choice == kSizeFitBox) {
    // The split is at the first x: "1920x1080" gives 1920 and 1080. A second x stays in the height
    // part, where WholeNumber refuses it, as it does an empty side in "1920x".
    const size_t x = value.find_first_of("xX");
    const std::optional<int64_t> width =
        x == std::string::npos ? std::nullopt : WholeNumber(value.substr(0, x), 1, kMaxSideOption);
    const std::optional<int64_t> height =
        x == std::string::npos ? std::nullopt : WholeNumber(value.substr(x + 1), 1, kMaxSideOption);
    if (!width || !height) return "--fit must be WIDTHxHEIGHT in pixels (1 to 1000000 each), e.g. 1920x1080";
    options.fit_width = *width;
    options.fit_height = *height;
  } else {
    std::string percent = value;
    // One percent sign is dropped, so "50%" and "50" both give 50.
    if (!percent.empty() && percent.back() == '%') percent.pop_back();
    const std::optional<int64_t> scale = WholeNumber(percent, 1, 100);
    if (!scale) return "--scale must be a whole percentage from 1 to 100";
    options.scale_percent = *scale;
  }
  return {};
}

// ParseArguments asks this twice: to decide whether an option takes the next argument as its
// value, and to pass it on to ParseSizeOption. A new size option must be named here and handled
// there.
bool IsSizeOption(const std::string& option) {
  return option == "--max-side" || option == "--fit" || option == "--scale" || option == "--max-bytes";
}

// Returns the exit status so that the parser can report a mistake and leave in one statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "pixolind-shrink: %s\n%s", message.c_str(), Usage().c_str());
  return kExitUsage;
}

// Parses the arguments; returns -1 to go on, or the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
  // Set by "--": from then on each argument is a path, even one that begins with a dash.
  bool only_paths = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (only_paths || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_paths = true;
      continue;
    }
    // Help and version end the parsing at once, so arguments after them are not checked, while a
    // mistake before them has already been reported.
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return kExitOk;
    }
    if (arg == "--recursive" || arg == "--any-case") {
      (arg == "--recursive" ? options.recursive : options.any_case) = true;
      continue;
    }
    // Switches are compared with the whole argument, before the split at "=", so one written with
    // a value falls through to the unknown-option error.
    if (arg == "--never-bigger") {
      options.never_bigger = true;
      continue;
    }
    if (arg == "--keep-file-date") {
      options.keep_file_date = true;
      continue;
    }
    if (arg == "--version") {
      std::printf("pixolind-shrink %s\n", PIXOLIND_VERSION);
      return kExitOk;
    }
    std::string value;
    const size_t equals = arg.find('=');
    // Both spellings end up alike: "--quality=7" is split here into name and value, and "--quality
    // 7" takes the next argument. Stepping i keeps that value from being read as a path. The next
    // argument is taken even when it begins with a dash.
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (arg == "--format" || arg == "--quality" || arg == "--metadata" || IsSizeOption(arg)) {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--format") {
      const OutputFormat* format = FindOutputFormatNamed(value);
      if (!format) return UsageError("unknown format \"" + value + "\" (" + OutputFormatNames() + ")");
      options.format = format->setting;
    } else if (arg == "--quality") {
      char* end = nullptr;
      const long quality = std::strtol(value.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "7.5" leaves end at the point and is
      // refused. A number too large for long comes back as the largest long, which the range test
      // refuses.
      if (value.empty() || *end != '\0' || quality < 1 || quality > 10) {
        return UsageError("quality must be a number from 1 to 10");
      }
      options.quality = quality;
    } else if (arg == "--metadata") {
      // The position in the list becomes the setting, so "no-location" is stored as 2; reordering
      // the names would change what they select.
      const char* const kChoices[] = {"none", "all", "no-location"};  // the setting's values in order
      for (int64_t choice = 0; choice < 3; ++choice) {
        if (value == kChoices[choice]) options.metadata = choice;
      }
      if (!options.metadata) return UsageError("unknown metadata choice \"" + value + "\" (none, all or no-location)");
    } else if (IsSizeOption(arg)) {
      if (const std::string error = ParseSizeOption(arg, value, options); !error.empty()) return UsageError(error);
    } else {
      return UsageError("unknown option " + arg);
    }
  }
  if (options.paths.empty()) return UsageError("no PATH given");
  return -1;
}

// A path that does not exist is not a folder, so Run treats it as a file and leaves the error to
// the picture job.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One-line progress display on a terminal: files done of total, current name, elapsed time.
// Locked: a folder job's worker thread starts pictures while alerts clear the line.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}

  // Called for each folder, so the count and the elapsed time start afresh with it.
  void Start(int total) {
    std::lock_guard lock(mutex_);
    total_ = total;
    done_ = 0;
    start_ = std::chrono::steady_clock::now();
  }
  // The count goes up after printing, so it shows the pictures started before this one: the first
  // of 12 appears as [0/12].
  void Next(const std::string& source) {
    // enabled_ is const, so it can be tested before taking the lock.
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    const std::string name = source.substr(source.rfind('/') + 1);
    // The carriage return and the erase sequence replace the previous text, and no line break
    // follows, so the display stays on one line. 75 seconds appear as 1:15.
    std::fprintf(stderr, "\r\033[K[%d/%d] %s  %lld:%02lld", done_, total_, name.c_str(),
                 static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
    std::fflush(stderr);
    shown_ = true;
    ++done_;
  }
  // Does nothing when no progress text is on the screen, so it can be called before any other
  // output without erasing something else.
  void Clear() {
    std::lock_guard lock(mutex_);
    if (!enabled_ || !shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  const bool enabled_;
  std::mutex mutex_;
  bool shown_ = false;
  int total_ = 0;
  int done_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// One line on standard output for an output that is the source's own bytes, or a picture scaled
// down below its size choice to fit the byte limit.
void ReportKeptOriginal(const ShrinkResult& result, ProgressLine& progress) {
  if (result.outcome == ShrinkOutcome::kKeptOriginal) {
    progress.Clear();
    std::printf("kept the original: %s\n", result.output.c_str());
  } else if (result.scaled_to_fit) {
    progress.Clear();
    std::printf("scaled down to %dx%d to fit the byte limit: %s\n", result.width, result.height, result.output.c_str());
  } else {
    // An ordinary result prints nothing and leaves the progress text in place.
    return;
  }
  // Standard output is usually held in a buffer when it goes to a pipe or file; flushing lets a
  // reader see the line while later pictures are still being worked on.
  std::fflush(stdout);
}

std::string Counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Why a folder gave no picture, and the option that would take what it left.
std::string NothingPickedMessage(const std::string& folder, const SkippedEntries& skipped) {
  std::string message = "pixolind-shrink: no picture taken from " + folder + ", nothing written: ";
  std::vector<std::string> reasons;
  // Each kind of skipped entry adds a reason, and the reasons are joined by commas. Two files and
  // one sub-folder give "2 files with an upper-case extension (--any-case takes them), 1
  // sub-folder (--recursive takes its pictures)".
  if (skipped.upper_case > 0) {
    reasons.push_back(Counted(skipped.upper_case, "file", "files") +
                      " with an upper-case extension (--any-case takes " + (skipped.upper_case == 1 ? "it)" : "them)"));
  }
  if (skipped.sub_folders > 0) {
    reasons.push_back(Counted(skipped.sub_folders, "sub-folder", "sub-folders") + " (--recursive takes " +
                      (skipped.sub_folders == 1 ? "its" : "their") + " pictures)");
  }
  if (skipped.other > 0) reasons.push_back(Counted(skipped.other, "file", "files") + " of another type");
  if (reasons.empty()) return message + "the folder is empty";
  for (size_t i = 0; i < reasons.size(); ++i) message += (i > 0 ? ", " : "") + reasons[i];
  return message;
}

std::string OutputFolderReason(int error) {
  // The system's text for EEXIST would not tell the user that the folder may hold the results of
  // an earlier run; other errors keep the system's wording.
  if (error == EEXIST) return "it exists already (from an earlier run?)";
  return std::generic_category().message(error);
}

// Returns false when the folder gave no output folder.
bool ShrinkFolder(const std::string& folder, const ShrinkSettings& settings, ProgressLine& progress) {
  const std::string output = FolderJobOutputFolder(folder);
  FolderJobHooks hooks;
  // The hooks feed the display: the list size sets the total and restarts the clock, each
  // picture's start redraws the line, and its result may add a line on standard output.
  hooks.listed = [&](size_t count) { progress.Start(static_cast<int>(count)); };
  hooks.before_image = [&](const std::string& source) { progress.Next(source); };
  hooks.after_image = [&](const std::string&, const ShrinkResult& result) { ReportKeptOriginal(result, progress); };
  const FolderJobResult result = RunFolderJob(folder, output, settings, hooks);
  progress.Clear();
  std::string message;
  switch (result.status) {
    case kFolderJobFinished:
      // The output folder goes to standard output and failures go to standard error, so a script
      // can read the finished folders alone.
      std::printf("%s\n", output.c_str());
      std::fflush(stdout);
      return true;
    // A stopped job is not a failure, but its output folder is not announced as finished either.
    case kFolderJobStopped: return true;
    case kFolderJobNoOutputFolder:
      message = "ERROR: Can't create Output directory! " + output + ": " + OutputFolderReason(result.error);
      break;
    case kFolderJobNothingPicked: message = NothingPickedMessage(folder, result.skipped); break;
    default: message = "ERROR: Can't open this Image: " + folder; break;
  }
  // Printed directly rather than as a platform alert, so the false returned below is what carries
  // this failure into the exit status.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return false;
}

int Run(int argc, char** argv) {
  Options options;
  // Parsing comes before any setup, so help, version and usage errors end the run without signal
  // handlers, platform or settings.
  if (const int status = ParseArguments(argc, argv, options); status >= 0) return status;

  TuneAllocatorForLargeBlocks();
  InstallQuitSignalHandlers();
  ConsolePlatform platform;
  // The display goes to standard error, so it is switched off when that is redirected and no
  // control sequences end up in a log.
  ProgressLine progress(isatty(STDERR_FILENO) != 0);
  platform.SetBeforeAlert([&] { progress.Clear(); });
  SetCurrentPlatform(&platform);
  InitImageCore();

  // The program's settings, read as the GUI reads them (never written here); options win.
  ResetAppSettings();
  // Without a settings file, the load fills in the default for each setting.
  SettingsFile(kSettingsLoad, "config.dat");
  // The options below change this local record, not AppSettings, so they last for this run alone.
  ShrinkSettings settings = CurrentShrinkSettings();
  if (options.format) settings.output_format = *options.format;
  if (options.quality) settings.quality_rate = *options.quality;
  if (options.recursive) settings.include_subfolders = *options.recursive;
  if (options.any_case) settings.any_case_extensions = *options.any_case;
  if (options.never_bigger) settings.never_bigger = *options.never_bigger;
  if (options.metadata) settings.metadata = *options.metadata;
  if (options.keep_file_date) settings.keep_file_date = *options.keep_file_date;
  // The numbers count only together with a size choice. The test for zero keeps a configured
  // number in place for each option that was not given.
  if (options.size_choice) {
    settings.size_choice = *options.size_choice;
    if (options.max_side) settings.max_side = options.max_side;
    if (options.fit_width) settings.fit_width = options.fit_width;
    if (options.fit_height) settings.fit_height = options.fit_height;
    if (options.scale_percent) settings.scale_percent = options.scale_percent;
  }
  // The test is whether the option was given, not whether it is nonzero, so --max-bytes 0 replaces
  // a configured limit with 0.
  if (options.max_bytes) settings.max_bytes = *options.max_bytes;
  const int64_t format = settings.output_format;
  // A format from --format was found by name and is known, but the one from the settings file is
  // loaded as any integer, so it is checked before a picture is touched.
  if (!FindOutputFormat(format)) {
    std::fprintf(stderr,
                 "pixolind-shrink: the configured output format %lld writes nothing (config.dat in %s); "
                 "use --format %s\n",
                 static_cast<long long>(format), SettingsFolder().c_str(), OutputFormatNames().c_str());
    return kExitFailed;
  }

  // The file arguments' outputs are named together, so that a.jpg and a.png keep both.
  std::vector<std::string> files;
  // Runs parallel to files: bases[i] belongs to files[i], and the loop below relies on that order.
  std::vector<std::string> bases;
  for (const std::string& path : options.paths) {
    // Folders are left out because their job names its own outputs inside the output folder.
    if (IsFolder(path)) continue;
    files.push_back(path);
    bases.push_back(OutputBaseBeside(path));
  }
  bases = DistinctOutputBases(files, std::move(bases));

  bool failed = false;
  size_t file_index = 0;
  for (const std::string& path : options.paths) {
    // A quit signal stops after the current picture (its output complete), as shells expect.
    if (QuitSignalReceived()) break;
    // Files were collected in the order of the paths, so a path equal to the next waiting file is
    // a file and anything else is a folder. With "a.jpg dir b.jpg", dir does not match the waiting
    // b.jpg and goes to ShrinkFolder. This keeps the decision made above, so names and files stay
    // in step even if the disk changes meanwhile.
    if (file_index < files.size() && path == files[file_index]) {
      ReportKeptOriginal(ShrinkImageFile(path, bases[file_index++], settings), progress);
    } else if (!ShrinkFolder(path, settings, progress)) {
      // One failed folder does not stop the run; the remaining paths are still handled.
      failed = true;
    }
  }
  // The platform is a local object, so the global pointer to it is withdrawn before it goes out of
  // scope.
  SetCurrentPlatform(nullptr);
  progress.Clear();
  // Nothing is being written any more: a quit signal from here on ends the process at once,
  // and one that came before ends it the same way, by the signal itself, so that a calling
  // shell loop stops as well.
  StopCatchingQuitSignals();
  // Asked after the handlers are gone, so a signal caught after the loop's last test still counts.
  if (const int signal_number = QuitSignalReceived()) {
    // Death by a signal skips the flush that a normal exit does, so buffered lines would be lost
    // without this.
    std::fflush(stdout);
    std::fflush(stderr);
    EndByQuitSignal(signal_number);
    // Reached only if the signal did not end the process; 128 plus the number is the status shells
    // use for it, such as 130 for SIGINT.
    return 128 + signal_number;
  }
  // Both sources are needed: the platform counts the errors raised as alerts, and failed covers
  // the folder messages that ShrinkFolder prints itself.
  return platform.ErrorCount() == 0 && !failed ? kExitOk : kExitFailed;
}

}  // namespace
}  // namespace pixolind

int main(int argc, char** argv) { return pixolind::Run(argc, argv); }
