// SPDX-License-Identifier: GPL-3.0-or-later
// Files and folders handed to the program by a drop or as its arguments.
#include <sys/stat.h>

#include <deque>

#include "jobs/folder_job.h"
#include "jobs/shrink_jobs.h"

namespace pixolind {

namespace {

// A job waiting for the worker: one folder, or the files of one drop.
struct QueuedJob {
  std::string folder;
  std::vector<std::string> files;
};

// Touched by the GUI thread only.
std::deque<QueuedJob>& QueuedJobs() {
  static std::deque<QueuedJob> jobs;
  return jobs;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void OpenPaths(const std::vector<std::string>& paths, const ShrinkSettings& settings) {
  QueuedJob files;
  std::deque<QueuedJob> folders;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (IsFolder(path)) {
      folders.push_back({path, {}});
    } else {
      files.files.push_back(path);
    }
  }
  // The files first, as one job, then the folders in their order.
  if (!files.files.empty()) QueuedJobs().push_back(std::move(files));
  for (QueuedJob& folder : folders) QueuedJobs().push_back(std::move(folder));
  StartQueuedFolderJob(settings);
}

void StartQueuedFolderJob(const ShrinkSettings& settings) {
  std::deque<QueuedJob>& jobs = QueuedJobs();
  if (jobs.empty() || FolderJobWorking()) return;
  const QueuedJob& next = jobs.front();
  if (!(next.files.empty() ? StartFolderJobOn(next.folder, settings) : StartFilesJobOn(next.files, settings))) return;
  jobs.pop_front();
  if (const JobProgress progress = JobProgressReporter()) progress(0);
}

size_t QueuedJobCount() { return QueuedJobs().size(); }

void CancelJobs() {
  QueuedJobs().clear();
  CancelFolderJob();
}

}  // namespace pixolind
