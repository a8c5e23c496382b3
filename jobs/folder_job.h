// The folder job: every image directly inside one folder shrunk into its sub-folder
// "_compressOUT/", on a worker thread whose status the event loop picks up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jobs/shrink_jobs.h"
#include "jobs/shrink_settings.h"

namespace pixolind {

inline constexpr int8_t kFolderJobNoStatus = 0;
inline constexpr int8_t kFolderJobNoOutputFolder = 2;
inline constexpr int8_t kFolderJobFinished = 3;
inline constexpr int8_t kFolderJobStopped = 4;  // asked to stop before its last picture

// The record shared by the GUI thread and the worker. The GUI thread writes the texts before
// the worker starts and clears them only after the worker has left a status; the worker
// copies them first and afterwards writes only Status, once.
struct FolderJobRecord {
  std::string InputFolder;   // ends in "/"
  std::string OutputFolder;  // InputFolder + "_compressOUT/"
  ShrinkSettings Settings;
  std::atomic<int8_t> Status{kFolderJobNoStatus};
  // Pictures scaled down below their size choice to fit the byte limit (for the closing
  // question); written by the worker before its status.
  std::atomic<int> ScaledToFit{0};
};

// The program-wide record (never freed: a worker may outlive the event loop).
FolderJobRecord& FolderJob();

// The worker's thread procedure.
void FolderJobWorker(FolderJobRecord* job);

// One folder's work, without the GUI: lists `input_folder`, creates `output_folder`
// (owner-only; it must not exist yet) and shrinks every picked file (see PickedFiles) with
// `settings` into the same place below it, two pictures at a time. Failures of single files
// are shown as alerts through the current platform, in list order, and the progress bar shows
// pictures done of pictures found. `before_image`, when given, is called with each source path
// before its shrink, in order (from a worker thread); `after_image` with each source path and
// what its shrink wrote, in list order, where the alerts are shown. Stops after the current picture once a stop or a
// quit signal is requested. Returns 0 when the folder cannot be listed, kFolderJobNoOutputFolder, kFolderJobStopped or
// kFolderJobFinished.
int8_t RunFolderJob(const std::string& input_folder, const std::string& output_folder, const ShrinkSettings& settings,
                    const std::function<void(const std::string& source)>& before_image = {},
                    const std::function<void(const std::string& source, const ShrinkResult& result)>& after_image = {});

// The folder below every job's top folder that holds its outputs.
inline constexpr char kOutputFolderName[] = "_compressOUT";

// The files a folder job takes from `folder`, as paths below it, in listing order: entries
// that are not folders and whose extension IsPickedExtension accepts (in any case with
// `any_case_extensions`); with `include_subfolders` also those of every sub-folder that is not
// hidden, not an output folder and not a link. Empty when it cannot be listed.
std::vector<std::string> PickedFiles(const std::string& folder, const ShrinkSettings& settings);

// The output folder of an input folder ("/pics" and "/pics/" give "/pics/_compressOUT/").
std::string FolderJobOutputFolder(const std::string& input_folder);

// True while a worker thread is still working (it clears this at its end).
bool FolderJobWorking();

// Asks a running folder job to stop after its current picture (the program is ending). Cleared
// when the next job starts.
void RequestFolderJobStop();
// Waits for a started worker thread to end (GUI thread; program end).
void JoinFolderJobWorker();

}  // namespace pixolind
