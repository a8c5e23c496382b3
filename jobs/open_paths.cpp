// Files and folders handed to the program by a drop or as its arguments.
#include <sys/stat.h>

#include <deque>

#include "jobs/folder_job.h"
#include "jobs/shrink_jobs.h"
#include "platform/platform.h"
#include "platform/window_ids.h"

namespace pixolind {

namespace {

// Folders waiting for their job; touched by the GUI thread only.
std::deque<std::string>& QueuedFolders() {
  static std::deque<std::string> folders;
  return folders;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void OpenPaths(const std::vector<std::string>& paths, const ShrinkSettings& settings) {
  Platform* platform = CurrentPlatform();
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (IsFolder(path)) {
      QueuedFolders().push_back(path);
      continue;
    }
    ShrinkImageFile(path, OutputBaseBeside(path), settings);
    if (platform) platform->SetProgress(kMainWindow, kProgressBar, 100);
  }
  StartQueuedFolderJob(settings);
}

void StartQueuedFolderJob(const ShrinkSettings& settings) {
  std::deque<std::string>& folders = QueuedFolders();
  if (folders.empty() || FolderJobWorking()) return;
  if (!StartFolderJobOn(folders.front(), settings)) return;
  folders.pop_front();
  if (Platform* platform = CurrentPlatform()) platform->SetProgress(kMainWindow, kProgressBar, 0);
}

size_t QueuedFolderCount() { return QueuedFolders().size(); }

}  // namespace pixolind
