// SPDX-License-Identifier: GPL-3.0-or-later
// The folder command, its worker thread and the event loop's status check.
#include "jobs/folder_job.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "image/core_share.h"
#include "image/memory_budget.h"
#include "jobs/shrink_jobs.h"
#include "platform/home_folder.h"
#include "platform/platform.h"
#include "platform/quit_signals.h"

namespace pixolind {

namespace {

// Non-zero from the start of a job until the event loop has handled its status.
std::atomic<bool> g_worker_handle{false};
// Set while a worker thread runs; a worker that ended without a status clears it too, so
// that it never blocks the next job.
std::atomic<bool> g_worker_working{false};
std::atomic<bool> g_stop_requested{false};
std::atomic<bool> g_cancelled{false};  // the stop was the user's
// The worker thread; started and joined on the GUI thread only. Never destroyed, so a worker
// still joinable at exit cannot end the process.
std::thread* const g_worker = new std::thread;

std::mutex g_progress_mutex;
JobProgress g_progress;

bool StopRequested() { return g_stop_requested.load(std::memory_order_acquire) || QuitSignalReceived() != 0; }

void ShowAlert(AlertKind kind, const std::string& text, AlertAnswer* answer = nullptr) {
  Platform* platform = CurrentPlatform();
  if (!platform) return;
  const AlertAnswer result = platform->ShowAlert(kind, kAppTitle, text);
  if (answer) *answer = result;
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder;
}

bool IsHiddenName(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Appends the picked files of the open `listing` of `folder` (`relative` below the top folder)
// to `names`, in the order the file system lists them, and counts what it leaves. With
// sub-folders included, each sub-folder follows its folder's files; hidden folders, output
// folders and links to folders are never entered, and a folder met twice (a bind mount loop)
// is entered once.
void ListPickedFiles(DIR* listing, const std::string& folder, const std::string& relative,
                     const ShrinkSettings& settings, std::set<std::pair<dev_t, ino_t>>& visited,
                     std::vector<std::string>& names, SkippedEntries& skipped) {
  std::vector<std::string> sub_folders;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (lstat((folder + name).c_str(), &info) != 0) continue;  // unreadable status: skipped
    if (S_ISDIR(info.st_mode)) {
      if (IsHiddenName(name) || name == kOutputFolderName) continue;
      if (!settings.include_subfolders) {
        ++skipped.sub_folders;
      } else if (visited.insert({info.st_dev, info.st_ino}).second) {
        sub_folders.push_back(name);
      }
      continue;
    }
    const std::string extension = FileExtension(name);
    if (IsPickedExtension(extension, settings.any_case_extensions)) {
      names.push_back(relative + name);
    } else if (IsPickedExtension(extension, true)) {
      ++skipped.upper_case;
    } else {
      ++skipped.other;
    }
  }
  for (const std::string& sub : sub_folders) {
    if (DIR* sub_listing = opendir((folder + sub + "/").c_str())) {
      ListPickedFiles(sub_listing, folder + sub + "/", relative + sub + "/", settings, visited, names, skipped);
      closedir(sub_listing);
    }
  }
}

std::vector<std::string> ListPickedFiles(DIR* listing, const std::string& folder, const ShrinkSettings& settings,
                                         SkippedEntries& skipped) {
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) visited.insert({info.st_dev, info.st_ino});
  std::vector<std::string> names;
  ListPickedFiles(listing, folder, "", settings, visited, names, skipped);
  return names;
}

// Shrinks `source` into `output_base`, first making the folders between `output` and the base
// owner-only like the output folder itself.
ShrinkResult ShrinkBelow(const std::string& source, const std::string& output, const std::string& output_base,
                         const ShrinkSettings& settings) {
  for (size_t slash = output_base.find('/', output.size()); slash != std::string::npos;
       slash = output_base.find('/', slash + 1)) {
    mkdir(output_base.substr(0, slash).c_str(), 0700);
  }
  return ShrinkImageFileQuietly(source, output_base, settings);
}

void Count(JobCounts& counts, ShrinkOutcome outcome) {
  switch (outcome) {
    case ShrinkOutcome::kShrunk: ++counts.written; break;
    case ShrinkOutcome::kKeptOriginal: ++counts.kept; break;
    case ShrinkOutcome::kFailed: ++counts.failed; break;
    case ShrinkOutcome::kNothingWritten: break;
  }
}

// Several pictures in flight (FolderJobLanes): lanes load, resize and save pictures in list
// order, each starting a picture at most two per lane past the one whose result is reported;
// the calling thread reports the results (alerts, progress) strictly in list order, so what the
// user sees is what one picture after the other would show, and the outputs are the same files:
// every output name was decided before. A lane that finishes first goes on with the next picture
// instead of waiting for the others' results to be reported; a finished picture holds no pixels,
// so memory stays that of one picture per lane. The lanes share the job's cores (CoreShare):
// each picture's stages spread over their part, which grows as the last pictures finish.
constexpr size_t kPicturesAheadPerLane = 2;

// What one lane is given of the memory budget: a 24-megapixel picture (96 MB), its resized
// copy and the encoder's working memory, with room to spare. Lanes beyond what the budget
// feeds would only wait for each other's memory.
constexpr uint64_t kLaneMemory = uint64_t{256} << 20;

std::atomic<size_t> g_lane_tuning{0};

// PIXOLIND_FOLDER_LANES, when it holds a count from 1 on; 0 otherwise.
size_t LanesFromEnvironment() {
  const char* text = std::getenv("PIXOLIND_FOLDER_LANES");
  if (!text || *text < '1' || *text > '9') return 0;
  char* end = nullptr;
  const unsigned long long lanes = std::strtoull(text, &end, 10);
  return *end == '\0' ? static_cast<size_t>(std::min<unsigned long long>(lanes, kMaxFolderLanes)) : 0;
}

FolderJobResult ShrinkPictures(const std::vector<std::string>& sources,
                               const std::function<ShrinkResult(size_t index)>& shrink, const FolderJobHooks& hooks) {
  // One reading of the machine's memory for the whole job; the lanes' pictures reserve from it.
  const SharedLoadBudget memory_budget;
  const size_t count = sources.size();
  const size_t wanted = std::min(hooks.pictures_in_flight > 0 ? std::min(hooks.pictures_in_flight, kMaxFolderLanes)
                                                              : FolderJobLanes(LoadMemoryBudget()),
                                 count);
  const size_t pictures_ahead = kPicturesAheadPerLane * std::max<size_t>(wanted, 1);
  CoreShare cores(UsableCores());
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;      // the next picture a lane takes
  size_t reported = 0;  // pictures whose result has been reported
  bool stopped = false;
  std::vector<std::optional<ShrinkResult>> results(count);

  const auto lane = [&] {
    const ScopedCoreShare share(&cores);
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped || next >= count || next < reported + pictures_ahead; });
        if (stopped || next >= count) return;
        if (StopRequested()) {
          stopped = true;
          changed.notify_all();
          return;
        }
        index = next++;
        if (hooks.before_image) hooks.before_image(sources[index]);
      }
      cores.Start();
      ShrinkResult result = shrink(index);
      cores.Finish();
      {
        std::lock_guard lock(mutex);
        results[index] = std::move(result);
      }
      changed.notify_all();
    }
  };

  // One lane is the calling thread alone, as is a job whose threads cannot be started.
  std::vector<std::thread> lanes;
  if (wanted > 1) {
    try {
      lanes.reserve(wanted);
      for (size_t i = 0; i < wanted; ++i) lanes.emplace_back(lane);
    } catch (const std::system_error&) {
      // Fewer lanes (or none: this thread works alone below).
    } catch (const std::bad_alloc&) {
    }
  }

  FolderJobResult outcome;
  bool finished = true;
  for (size_t i = 0; i < count; ++i) {
    ShrinkResult result;
    if (lanes.empty()) {
      if (StopRequested()) {
        finished = false;
        break;
      }
      if (hooks.before_image) hooks.before_image(sources[i]);
      result = shrink(i);
    } else {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return results[i].has_value() || (stopped && next <= i); });
      if (!results[i]) {
        finished = false;
        break;
      }
      result = std::move(*results[i]);
    }
    Count(outcome.counts, result.outcome);
    if (result.scaled_to_fit) ++outcome.counts.scaled;
    if (!result.alert.empty()) PostShrinkAlert(result.alert);
    if (hooks.after_image) hooks.after_image(sources[i], result);
    {
      std::lock_guard lock(mutex);
      reported = i + 1;
    }
    changed.notify_all();
    if (hooks.progress) hooks.progress(static_cast<int>((i + 1) * 100 / count));
    // Keeps the job from monopolising a processor on folders with many entries.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(mutex);
    if (!finished) stopped = true;
  }
  changed.notify_all();
  for (std::thread& thread : lanes) thread.join();
  outcome.status = finished ? kFolderJobFinished : kFolderJobStopped;
  return outcome;
}

}  // namespace

size_t LanesForMachine(uint32_t cores, uint64_t memory_budget) {
  size_t lanes = std::max<size_t>(cores, 2);
  const uint64_t fed = memory_budget / kLaneMemory;
  if (fed < lanes) lanes = static_cast<size_t>(std::max<uint64_t>(fed, 2));
  return std::min(lanes, kMaxFolderLanes);
}

void SetFolderJobLaneTuning(size_t lanes) { g_lane_tuning.store(std::min(lanes, kMaxFolderLanes)); }

size_t FolderJobLanes(uint64_t memory_budget) {
  if (const size_t forced = g_lane_tuning.load()) return forced;
  if (const size_t forced = LanesFromEnvironment()) return forced;
  return LanesForMachine(UsableCores(), memory_budget);
}

void SetJobProgressReporter(JobProgress progress) {
  std::lock_guard lock(g_progress_mutex);
  g_progress = std::move(progress);
}

JobProgress JobProgressReporter() {
  std::lock_guard lock(g_progress_mutex);
  return g_progress;
}

FolderJobRecord& FolderJob() {
  static FolderJobRecord* const record = new FolderJobRecord;
  return *record;
}

std::string FolderJobOutputFolder(const std::string& input_folder) {
  return WithSlash(input_folder) + kOutputFolderName + "/";
}

bool FolderJobAwaited() { return g_worker_handle.load(std::memory_order_acquire); }
bool FolderJobWorking() { return g_worker_working.load(std::memory_order_acquire); }

void RequestFolderJobStop() { g_stop_requested.store(true, std::memory_order_release); }

void CancelFolderJob() {
  g_cancelled.store(true, std::memory_order_release);
  RequestFolderJobStop();
}

void JoinFolderJobWorker() {
  if (g_worker->joinable()) g_worker->join();
}

std::vector<std::string> PickedFiles(const std::string& folder, const ShrinkSettings& settings) {
  const std::string input = WithSlash(folder);
  DIR* listing = opendir(input.c_str());
  if (!listing) return {};
  SkippedEntries skipped;
  std::vector<std::string> names = ListPickedFiles(listing, input, settings, skipped);
  closedir(listing);
  return names;
}

FolderJobResult RunFolderJob(const std::string& input_folder, const std::string& output_folder,
                             const ShrinkSettings& settings, const FolderJobHooks& hooks) {
  const std::string input = WithSlash(input_folder);
  const std::string output = WithSlash(output_folder);
  FolderJobResult result;
  DIR* listing = opendir(input.c_str());
  if (!listing) return result;
  // Listed before the output folder exists, so the job's own files are never picked up.
  std::vector<std::string> names = ListPickedFiles(listing, input, settings, result.skipped);
  closedir(listing);
  if (names.empty()) {
    result.status = kFolderJobNothingPicked;
    return result;
  }
  result.skipped = {};
  if (mkdir(output.c_str(), 0700) != 0) {
    result.error = errno;
    result.status = kFolderJobNoOutputFolder;
    return result;
  }
  if (hooks.listed) hooks.listed(names.size());
  std::vector<std::string> bases;
  bases.reserve(names.size());
  for (const std::string& name : names) bases.push_back(output + name.substr(0, name.rfind('/') + 1));
  for (size_t i = 0; i < names.size(); ++i) bases[i] = OutputBaseFor(names[i], bases[i]);
  bases = DistinctOutputBases(names, std::move(bases));
  for (std::string& name : names) name.insert(0, input);
  return ShrinkPictures(
      names, [&](size_t index) { return ShrinkBelow(names[index], output, bases[index], settings); }, hooks);
}

FolderJobResult RunFilesJob(const std::vector<std::string>& files, const ShrinkSettings& settings,
                            const FolderJobHooks& hooks) {
  std::vector<std::string> bases;
  bases.reserve(files.size());
  for (const std::string& file : files) bases.push_back(OutputBaseBeside(file));
  bases = DistinctOutputBases(files, std::move(bases));
  if (hooks.listed) hooks.listed(files.size());
  return ShrinkPictures(
      files, [&](size_t index) { return ShrinkImageFileQuietly(files[index], bases[index], settings); }, hooks);
}

void FolderJobWorker(FolderJobRecord* job) {
  const std::string input = job->InputFolder;
  const std::string output = job->OutputFolder;
  const std::vector<std::string> files = job->Files;
  const ShrinkSettings settings = job->Settings;
  FolderJobHooks hooks;
  hooks.progress = job->Progress;
  const FolderJobResult result =
      input.empty() ? RunFilesJob(files, settings, hooks) : RunFolderJob(input, output, settings, hooks);
  if (result.status == kFolderJobFinished && hooks.progress) hooks.progress(100);
  // The closing question follows the last of the job's alerts.
  if (Platform* platform = CurrentPlatform()) platform->WaitForPostedAlerts();
  // A stop asked for this job ends with it.
  job->Cancelled = g_cancelled.exchange(false, std::memory_order_acq_rel);
  g_stop_requested.store(false, std::memory_order_release);
  if (result.status != kFolderJobNoStatus) {
    job->Result = result;
    job->Status.store(result.status, std::memory_order_release);
  }
  // After the status, so that the GUI thread never sees an idle worker without its result.
  g_worker_working.store(false, std::memory_order_release);
}

namespace {

// Starts the worker on the filled record (GUI thread; no worker running).
void LaunchJob(FolderJobRecord& job, const ShrinkSettings& settings) {
  job.Settings = settings;
  job.Progress = JobProgressReporter();
  job.Result = {};
  job.Cancelled = false;
  job.Status.store(kFolderJobNoStatus, std::memory_order_relaxed);

  JoinFolderJobWorker();  // the previous worker has ended: it is not working any more
  g_stop_requested.store(false, std::memory_order_release);
  g_cancelled.store(false, std::memory_order_release);
  g_worker_working.store(true, std::memory_order_release);
  g_worker_handle.store(true, std::memory_order_release);
  try {
    *g_worker = std::thread(FolderJobWorker, &job);
  } catch (const std::system_error&) {
    g_worker_working.store(false, std::memory_order_release);
    g_worker_handle.store(false, std::memory_order_release);
    ShowAlert(AlertKind::kError, "ERROR: No init thread! - Softwarefail");
  }
}

// Fills the record and starts the worker on `folder`.
void LaunchFolderJob(const std::string& folder, const ShrinkSettings& settings) {
  FolderJobRecord& job = FolderJob();
  job.InputFolder = WithSlash(folder);
  job.OutputFolder = FolderJobOutputFolder(job.InputFolder);
  job.Files.clear();
  LaunchJob(job, settings);
}

// A job has ended and its result not been handled yet.
bool ResultWaiting() {
  return FolderJobAwaited() && FolderJob().Status.load(std::memory_order_acquire) != kFolderJobNoStatus;
}

std::string CountsText(const JobCounts& counts) {
  return "Geschrumpft: " + std::to_string(counts.written) + ", als Original behalten: " + std::to_string(counts.kept) +
         ", fehlgeschlagen: " + std::to_string(counts.failed);
}

std::string Counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Why a folder job took nothing, and the option that would take what it left.
std::string NothingPickedText(const std::string& folder, const SkippedEntries& skipped) {
  std::string text = "Keine Bilder gefunden in: " + folder + "\r Es wurde nichts geschrumpft und kein Ordner " +
                     kOutputFolderName + " angelegt.";
  if (skipped.upper_case + skipped.sub_folders + skipped.other == 0) return text + "\r Der Ordner ist leer.";
  text += "\r Übersprungen:";
  if (skipped.upper_case > 0) {
    text += "\r " + Counted(skipped.upper_case, "Datei", "Dateien") +
            " mit Endung in Großbuchstaben (wie IMG_0001.JPG): die Experten Option \"Ordner: Endungen in jeder "
            "Schreibweise\" nimmt sie mit.";
  }
  if (skipped.sub_folders > 0) {
    text += "\r " + Counted(skipped.sub_folders, "Unterordner", "Unterordner") +
            ": die Experten Option \"Ordner: Unterordner mit schrumpfen\" nimmt ihre Bilder mit.";
  }
  if (skipped.other > 0) {
    std::string extensions;
    for (const char* extension : kPictureExtensions)
      extensions += std::string(extensions.empty() ? "" : ", ") + extension;
    text +=
        "\r " + Counted(skipped.other, "Datei", "Dateien") + " anderer Art (geschrumpft werden " + extensions + ").";
  }
  return text;
}

std::string OutputFolderReason(int error) {
  if (error == EEXIST) {
    return "Den Ordner gibt es schon, wohl von einem früheren Lauf: benenne ihn um oder lösche ihn, dann versuche es "
           "noch einmal.";
  }
  return std::generic_category().message(error);
}

}  // namespace

void StartFolderJob(const ShrinkSettings& settings) {
  Platform* platform = CurrentPlatform();
  if (!platform) return;
  FolderJobRecord& job = FolderJob();
  // The record holds one job: a second one waits until the running worker is done.
  if (FolderJobWorking()) {
    ShowAlert(AlertKind::kNotice,
              job.InputFolder.empty()
                  ? "Bilder werden noch geschrumpft: " + job.Files.front() + "\r Bitte warte, bis sie fertig sind."
                  : "Image Ordner wird noch geschrumpft: " + job.InputFolder + "\r Bitte warte, bis er fertig ist.");
    return;
  }
  // A finished job whose result the loop has not picked up yet is reported before reuse.
  if (ResultWaiting()) CheckFolderJob();

  const std::string chosen =
      platform->ChooseFolder(std::string(kAppTitle) + " Verzeichnis auswählen", WithSlash(HomeFolder()));
  if (chosen.empty()) return;
  LaunchFolderJob(chosen, settings);
}

bool StartFolderJobOn(const std::string& folder, const ShrinkSettings& settings) {
  // A finished job's question comes first (the event loop asks it).
  if (FolderJobWorking() || ResultWaiting()) return false;
  LaunchFolderJob(folder, settings);
  return true;
}

namespace {

// The closing question's line on pictures made smaller to fit the byte limit (none: empty).
std::string ScaledToFitLine(size_t count) {
  if (count == 0) return {};
  return "\r " + std::to_string(count) + (count == 1 ? " Bild wurde" : " Bilder wurden") +
         " kleiner skaliert, damit die Dateigröße eingehalten wird.";
}

}  // namespace

bool StartFilesJobOn(const std::vector<std::string>& files, const ShrinkSettings& settings) {
  if (FolderJobWorking() || ResultWaiting()) return false;
  FolderJobRecord& job = FolderJob();
  job.InputFolder.clear();
  job.OutputFolder.clear();
  job.Files = files;
  LaunchJob(job, settings);
  return true;
}

void CheckFolderJob() {
  if (!FolderJobAwaited()) return;
  FolderJobRecord& job = FolderJob();
  const int8_t status = job.Status.load(std::memory_order_acquire);
  if (status == kFolderJobNoStatus) return;
  const FolderJobResult& result = job.Result;
  const bool files_job = job.InputFolder.empty();
  Platform* platform = CurrentPlatform();
  if (status == kFolderJobNoOutputFolder) {
    ShowAlert(AlertKind::kError,
              "ERROR: Can't create Output directory!\r " + job.OutputFolder + "\r " + OutputFolderReason(result.error));
  } else if (status == kFolderJobNothingPicked) {
    ShowAlert(AlertKind::kNotice, NothingPickedText(job.InputFolder, result.skipped));
  } else if (status == kFolderJobStopped && job.Cancelled) {
    ShowAlert(AlertKind::kNotice, files_job ? "Schrumpfen abgebrochen.\r " + CountsText(result.counts)
                                            : "Schrumpfen abgebrochen. Bis dahin gespeichert unter: " +
                                                  job.OutputFolder + "\r " + CountsText(result.counts));
  } else if (status == kFolderJobFinished && !files_job) {
    // The worker's own update may still be on its way to the GUI thread; the question must
    // not appear over a bar that still shows 0.
    if (const JobProgress progress = JobProgressReporter()) progress(100);
    AlertAnswer answer = AlertAnswer::kNo;
    ShowAlert(AlertKind::kInfoQuestion,
              "Image Ordner ist gespeichert unter: " + job.OutputFolder +
                  "\r Möchtest du das Verzeichnis mit den Bilder öffnen?\r\r " + CountsText(result.counts) +
                  ScaledToFitLine(result.counts.scaled),
              &answer);
    if (answer == AlertAnswer::kYes && platform) platform->RevealInFileManager(job.OutputFolder);
  }
  std::string().swap(job.InputFolder);
  std::string().swap(job.OutputFolder);
  std::vector<std::string>().swap(job.Files);
  job.Progress = nullptr;
  job.Status.store(kFolderJobNoStatus, std::memory_order_relaxed);
  g_worker_handle.store(false, std::memory_order_release);
}

}  // namespace pixolind
