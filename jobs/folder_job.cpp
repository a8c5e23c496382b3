// The folder command, its worker thread and the event loop's status check.
#include "jobs/folder_job.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "image/memory_budget.h"
#include "jobs/shrink_jobs.h"
#include "platform/home_folder.h"
#include "platform/platform.h"
#include "platform/quit_signals.h"
#include "platform/window_ids.h"

namespace pixolind {

namespace {

// Non-zero from the start of a job until the event loop has handled its status.
std::atomic<bool> g_worker_handle{false};
// Set while a worker thread runs; a worker that ended without a status clears it too, so
// that it never blocks the next job.
std::atomic<bool> g_worker_working{false};
std::atomic<bool> g_stop_requested{false};
// The worker thread; started and joined on the GUI thread only. Never destroyed, so a worker
// still joinable at exit cannot end the process.
std::thread* const g_worker = new std::thread;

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
// to `names`, in the order the file system lists them. With sub-folders included, each
// sub-folder follows its folder's files; hidden folders, output folders and links to folders
// are never entered, and a folder met twice (a bind mount loop) is entered once.
void ListPickedFiles(DIR* listing, const std::string& folder, const std::string& relative,
                     const ShrinkSettings& settings, std::set<std::pair<dev_t, ino_t>>& visited,
                     std::vector<std::string>& names) {
  std::vector<std::string> sub_folders;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (lstat((folder + name).c_str(), &info) != 0) continue;  // unreadable status: skipped
    if (S_ISDIR(info.st_mode)) {
      if (settings.include_subfolders && !IsHiddenName(name) && name != kOutputFolderName &&
          visited.insert({info.st_dev, info.st_ino}).second) {
        sub_folders.push_back(name);
      }
    } else if (IsPickedExtension(FileExtension(name), settings.any_case_extensions)) {
      names.push_back(relative + name);
    }
  }
  for (const std::string& sub : sub_folders) {
    if (DIR* sub_listing = opendir((folder + sub + "/").c_str())) {
      ListPickedFiles(sub_listing, folder + sub + "/", relative + sub + "/", settings, visited, names);
      closedir(sub_listing);
    }
  }
}

std::vector<std::string> ListPickedFiles(DIR* listing, const std::string& folder, const ShrinkSettings& settings) {
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) visited.insert({info.st_dev, info.st_ino});
  std::vector<std::string> names;
  ListPickedFiles(listing, folder, "", settings, visited, names);
  return names;
}

// Shrinks the picked file `relative` (its path below the top folder) into the same place below
// `output`, making the folders on the way owner-only like the output folder itself. The alert
// to show is in the result.
ShrinkResult ShrinkListed(const std::string& input, const std::string& output, const std::string& relative,
                          const ShrinkSettings& settings) {
  const size_t last_slash = relative.rfind('/');
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    mkdir((output + relative.substr(0, slash)).c_str(), 0700);
  }
  const std::string folder = last_slash == std::string::npos ? output : output + relative.substr(0, last_slash + 1);
  return ShrinkImageFileQuietly(input + relative, OutputBaseFor(relative, folder), settings);
}

// Two pictures in flight: two lanes load, resize and save pictures in list order, each
// starting a picture at most kPicturesAhead past the one whose result is reported; the calling
// thread reports the results (alerts, progress) strictly in list order, so what the user sees
// is what one picture after the other would show, and the outputs are the same files. A lane
// that finishes first goes on with the next picture instead of waiting for the other lane's
// result to be reported; a finished picture holds no pixels, so memory stays that of two.
constexpr size_t kPicturesInFlight = 2;
constexpr size_t kPicturesAhead = 4;

using AfterImage = std::function<void(const std::string& source, const ShrinkResult& result)>;

int8_t ShrinkPictures(const std::string& input, const std::string& output, const std::vector<std::string>& names,
                      const ShrinkSettings& settings,
                      const std::function<void(const std::string& source)>& before_image,
                      const AfterImage& after_image) {
  Platform* platform = CurrentPlatform();
  // One reading of the machine's memory for the whole job; the lanes' pictures reserve from it.
  const SharedLoadBudget memory_budget;
  const size_t count = names.size();
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;      // the next picture a lane takes
  size_t reported = 0;  // pictures whose result has been reported
  bool stopped = false;
  std::vector<std::optional<ShrinkResult>> results(count);

  const auto lane = [&] {
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped || next >= count || next < reported + kPicturesAhead; });
        if (stopped || next >= count) return;
        if (StopRequested()) {
          stopped = true;
          changed.notify_all();
          return;
        }
        index = next++;
        if (before_image) before_image(input + names[index]);
      }
      ShrinkResult result = ShrinkListed(input, output, names[index], settings);
      {
        std::lock_guard lock(mutex);
        results[index] = std::move(result);
      }
      changed.notify_all();
    }
  };

  std::vector<std::thread> lanes;
  try {
    for (size_t i = 0; i < std::min(kPicturesInFlight, count); ++i) lanes.emplace_back(lane);
  } catch (const std::system_error&) {
    // Fewer lanes (or none: this thread works alone below).
  }

  bool finished = true;
  for (size_t i = 0; i < count; ++i) {
    ShrinkResult result;
    if (lanes.empty()) {
      if (StopRequested()) {
        finished = false;
        break;
      }
      if (before_image) before_image(input + names[i]);
      result = ShrinkListed(input, output, names[i], settings);
    } else {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return results[i].has_value() || (stopped && next <= i); });
      if (!results[i]) {
        finished = false;
        break;
      }
      result = std::move(*results[i]);
    }
    if (!result.alert.empty()) ShowShrinkAlert(result.alert);
    if (after_image) after_image(input + names[i], result);
    {
      std::lock_guard lock(mutex);
      reported = i + 1;
    }
    changed.notify_all();
    if (platform) platform->SetProgress(kMainWindow, kProgressBar, static_cast<int>((i + 1) * 100 / count));
    // Keeps the job from monopolising a processor on folders with many entries.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(mutex);
    if (!finished) stopped = true;
  }
  changed.notify_all();
  for (std::thread& thread : lanes) thread.join();
  return finished ? kFolderJobFinished : kFolderJobStopped;
}

}  // namespace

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

void JoinFolderJobWorker() {
  if (g_worker->joinable()) g_worker->join();
}

std::vector<std::string> PickedFiles(const std::string& folder, const ShrinkSettings& settings) {
  const std::string input = WithSlash(folder);
  DIR* listing = opendir(input.c_str());
  if (!listing) return {};
  std::vector<std::string> names = ListPickedFiles(listing, input, settings);
  closedir(listing);
  return names;
}

int8_t RunFolderJob(const std::string& input_folder, const std::string& output_folder, const ShrinkSettings& settings,
                    const std::function<void(const std::string& source)>& before_image, const AfterImage& after_image) {
  const std::string input = WithSlash(input_folder);
  const std::string output = WithSlash(output_folder);
  DIR* listing = opendir(input.c_str());
  if (!listing) return kFolderJobNoStatus;
  if (mkdir(output.c_str(), 0700) != 0) {
    closedir(listing);
    return kFolderJobNoOutputFolder;
  }
  // Listed before the first output is written, so the job's own files are never picked up.
  const std::vector<std::string> names = ListPickedFiles(listing, input, settings);
  closedir(listing);
  return ShrinkPictures(input, output, names, settings, before_image, after_image);
}

void FolderJobWorker(FolderJobRecord* job) {
  const std::string input = job->InputFolder;
  const std::string output = job->OutputFolder;
  const ShrinkSettings settings = job->Settings;
  const int8_t status =
      RunFolderJob(input, output, settings, {}, [job](const std::string&, const ShrinkResult& result) {
        if (result.scaled_to_fit) job->ScaledToFit.fetch_add(1, std::memory_order_relaxed);
      });
  if (status == kFolderJobFinished) {
    if (Platform* platform = CurrentPlatform()) platform->SetProgress(kMainWindow, kProgressBar, 100);
  }
  if (status != kFolderJobNoStatus) job->Status.store(status, std::memory_order_release);
  // After the status, so that the GUI thread never sees an idle worker without its result.
  g_worker_working.store(false, std::memory_order_release);
}

namespace {

// Fills the record and starts the worker on `folder` (GUI thread; no worker running).
void LaunchFolderJob(const std::string& folder, const ShrinkSettings& settings) {
  FolderJobRecord& job = FolderJob();
  job.InputFolder = WithSlash(folder);
  job.OutputFolder = FolderJobOutputFolder(job.InputFolder);
  job.Settings = settings;
  job.Status.store(kFolderJobNoStatus, std::memory_order_relaxed);
  job.ScaledToFit.store(0, std::memory_order_relaxed);

  JoinFolderJobWorker();  // the previous worker has ended: it is not working any more
  g_stop_requested.store(false, std::memory_order_release);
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

}  // namespace

void StartFolderJob(const ShrinkSettings& settings) {
  Platform* platform = CurrentPlatform();
  if (!platform) return;
  FolderJobRecord& job = FolderJob();
  // The record holds one job: a second one waits until the running worker is done.
  if (FolderJobWorking()) {
    ShowAlert(AlertKind::kNotice,
              "Image Ordner wird noch geschrumpft: " + job.InputFolder + "\r Bitte warte, bis er fertig ist.");
    return;
  }
  // A finished job whose result the loop has not picked up yet is reported before reuse.
  if (FolderJobAwaited() && job.Status.load(std::memory_order_acquire) != kFolderJobNoStatus) CheckFolderJob();

  const std::string chosen =
      platform->ChooseFolder(std::string(kAppTitle) + " Verzeichnis auswählen", WithSlash(HomeFolder()));
  if (chosen.empty()) return;
  LaunchFolderJob(chosen, settings);
}

bool StartFolderJobOn(const std::string& folder, const ShrinkSettings& settings) {
  if (FolderJobWorking()) return false;
  // A finished job's question comes first (the event loop asks it).
  if (FolderJobAwaited() && FolderJob().Status.load(std::memory_order_acquire) != kFolderJobNoStatus) return false;
  LaunchFolderJob(folder, settings);
  return true;
}

namespace {

// The closing question's line on pictures made smaller to fit the byte limit (none: empty).
std::string ScaledToFitLine(int count) {
  if (count <= 0) return {};
  return "\r " + std::to_string(count) + (count == 1 ? " Bild wurde" : " Bilder wurden") +
         " kleiner skaliert, damit die Dateigröße eingehalten wird.";
}

}  // namespace

void CheckFolderJob() {
  if (!FolderJobAwaited()) return;
  FolderJobRecord& job = FolderJob();
  const int8_t status = job.Status.load(std::memory_order_acquire);
  if (status == kFolderJobNoOutputFolder) ShowAlert(AlertKind::kError, "ERROR: Can't create Output directory!");
  if (status == kFolderJobFinished) {
    Platform* platform = CurrentPlatform();
    // The worker's own update may still be on its way to the GUI thread; the question must
    // not appear over a bar that still shows 0.
    if (platform) platform->SetProgress(kMainWindow, kProgressBar, 100);
    AlertAnswer answer = AlertAnswer::kNo;
    ShowAlert(AlertKind::kInfoQuestion,
              "Image Ordner ist gespeichert unter: " + job.OutputFolder + ScaledToFitLine(job.ScaledToFit.load()) +
                  "\r Möchtest du das Verzeichnis mit den Bilder öffnen?",
              &answer);
    if (answer == AlertAnswer::kYes && platform) platform->RevealInFileManager(job.OutputFolder);
  }
  if (status > kFolderJobNoStatus) {
    std::string().swap(job.InputFolder);
    std::string().swap(job.OutputFolder);
    job.Status.store(kFolderJobNoStatus, std::memory_order_relaxed);
    g_worker_handle.store(false, std::memory_order_release);
  }
}

}  // namespace pixolind
