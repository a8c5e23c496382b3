// SPDX-License-Identifier: GPL-3.0-or-later
// The folder job: every image directly inside one folder shrunk into its sub-folder
// "_compressOUT/", on a worker thread whose status the event loop picks up. The same worker
// also shrinks files dropped on the program or given as its arguments, next to themselves.
#pragma once

#include <atomic>
#include <cstddef>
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
inline constexpr int8_t kFolderJobStopped = 4;        // asked to stop before its last picture
inline constexpr int8_t kFolderJobNothingPicked = 5;  // no file to take: no output folder made

// What a job's pictures came to.
struct JobCounts {
  size_t written = 0;  // shrunk and saved
  size_t kept = 0;     // never bigger: the source's own bytes written
  size_t failed = 0;   // an alert said why
  size_t scaled = 0;   // made smaller in steps to fit the byte limit (among the written)
};

// The entries of the listed folders that a folder job did not take, by the reason.
struct SkippedEntries {
  size_t upper_case = 0;   // files that the any-case option would take (IMG_0001.JPG)
  size_t sub_folders = 0;  // folders that the sub-folder option would enter
  size_t other = 0;        // files of other types
};

struct FolderJobResult {
  int8_t status = kFolderJobNoStatus;
  JobCounts counts;
  SkippedEntries skipped;  // with kFolderJobNothingPicked
  int error = 0;           // with kFolderJobNoOutputFolder: why the folder was not made (errno)
};

// The record shared by the GUI thread and the worker. The GUI thread writes everything but
// Status and Result before the worker starts and clears it only after the worker has left a
// status; the worker copies it first and afterwards writes only Result and Cancelled and then
// Status, once.
struct FolderJobRecord {
  std::string InputFolder;         // ends in "/"; empty for a job over Files
  std::string OutputFolder;        // InputFolder + "_compressOUT/"
  std::vector<std::string> Files;  // a job over files: each shrunk next to itself
  ShrinkSettings Settings;
  JobProgress Progress;
  FolderJobResult Result;
  bool Cancelled = false;  // the user stopped it
  std::atomic<int8_t> Status{kFolderJobNoStatus};
};

// The program-wide record (never freed: a worker may outlive the event loop).
FolderJobRecord& FolderJob();

// The worker's thread procedure.
void FolderJobWorker(FolderJobRecord* job);

// How a job runs and what its caller sees of it; the calls come from the thread that runs it.
struct FolderJobHooks {
  // Progress, pictures done of pictures found, 0..100.
  JobProgress progress;
  // The number of files listed, once, before the first picture.
  std::function<void(size_t count)> listed;
  // Each source path before its shrink, in order (from a lane's thread).
  std::function<void(const std::string& source)> before_image;
  // Each source path and what its shrink wrote, in list order, where the alerts are shown.
  std::function<void(const std::string& source, const ShrinkResult& result)> after_image;
  // Pictures shrunk at the same time (1: one after the other, on the calling thread); 0 follows
  // the machine (FolderJobLanes).
  size_t pictures_in_flight = 0;
};

// Pictures a job keeps in flight when its hooks set none: the lanes forced by
// SetFolderJobLaneTuning or else by the environment variable PIXOLIND_FOLDER_LANES (for
// benchmarks), or else LanesForMachine(UsableCores(), the job's memory budget); at most
// kMaxFolderLanes.
size_t FolderJobLanes(uint64_t memory_budget);
// Forces the lanes of later jobs (tests and benchmarks); 0 lets them follow the machine again.
void SetFolderJobLaneTuning(size_t lanes);
// One lane per usable core and at least two (the stages of one picture are mostly serial, so
// each core takes a picture); no more than the memory budget can feed with a picture each, but
// never fewer than two.
size_t LanesForMachine(uint32_t cores, uint64_t memory_budget);
inline constexpr size_t kMaxFolderLanes = 64;

// One folder's work, without the GUI: lists `input_folder`; when it holds a picked file (see
// PickedFiles), creates `output_folder` (owner-only; it must not exist yet) and shrinks every
// picked file with `settings` into the same place below it, several pictures at a time. Every
// output name is decided from the listing before the first picture (DistinctOutputBases).
// Failures of single files are posted as alerts through the current platform, in list order;
// the job does not wait for them. Stops after the pictures in hand once a stop or a quit
// signal is requested. Status 0 when the folder cannot be listed.
FolderJobResult RunFolderJob(const std::string& input_folder, const std::string& output_folder,
                             const ShrinkSettings& settings, const FolderJobHooks& hooks = {});

// Files shrunk next to themselves as the single-image command would, in the same way: names
// decided first, several at a time, alerts posted in order. Status kFolderJobFinished or
// kFolderJobStopped.
FolderJobResult RunFilesJob(const std::vector<std::string>& files, const ShrinkSettings& settings,
                            const FolderJobHooks& hooks = {});

// A job over `files` as if they had been dropped; false (nothing started) while a job is still
// running or its result not yet handled.
bool StartFilesJobOn(const std::vector<std::string>& files, const ShrinkSettings& settings);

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

// Asks a running job to stop after the pictures in hand (the program is ending). Cleared when
// the job ends or the next one starts.
void RequestFolderJobStop();
// The same asked by the user: the job's end is reported as cancelled.
void CancelFolderJob();
// Waits for a started worker thread to end (GUI thread; program end).
void JoinFolderJobWorker();

}  // namespace pixolind
