// SPDX-License-Identifier: GPL-3.0-or-later
// The shrink jobs: one file, the single-image command and the folder job.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jobs/file_rules.h"
#include "jobs/shrink_settings.h"

namespace pixolind {

// The outputs a shrink can write, by the setting `OutputImageEncode`; any other value writes
// nothing.
struct OutputFormat {
  int64_t setting;
  const char* name;       // the batch command's --format value
  const char* extension;  // appended to the output base
  uint32_t encoder;
  int32_t depth;  // passed to the save
};
const OutputFormat* FindOutputFormat(int64_t setting);  // null: the setting writes nothing
const OutputFormat* FindOutputFormatNamed(const std::string& name);
// The --format values in table order, for messages: "jpeg2000, png, jpeg or webp".
std::string OutputFormatNames();

enum class ShrinkOutcome {
  kFailed,          // see the alert
  kNothingWritten,  // the format setting writes nothing
  kShrunk,
  kKeptOriginal,  // never bigger: the source's own bytes were written
};
struct ShrinkResult {
  ShrinkOutcome outcome = ShrinkOutcome::kFailed;
  std::string output;  // the file written, when one was
  std::string alert;   // with kFailed: the alert's text
  // With a byte limit: the picture was scaled down below its chosen size to fit, to this size.
  bool scaled_to_fit = false;
  int32_t width = 0;
  int32_t height = 0;
};

// Loads `source`, applies the size choice (OutputSizeOf), saves `output_base` + the format's extension by
// `settings`; failures are shown as alerts through the current platform. With never_bigger,
// an output not smaller than the source is replaced by the source's own bytes, saved as
// `output_base` + the source's own extension. With max_bytes, the output is at most that large
// (SaveWithinBytes).
ShrinkResult ShrinkImageFile(const std::string& source, const std::string& output_base, const ShrinkSettings& settings);
// The same without the alert (its text is in the result).
ShrinkResult ShrinkImageFileQuietly(const std::string& source, const std::string& output_base,
                                    const ShrinkSettings& settings);
// Shows a shrink's failure alert (error, heading "Pixolind") through the current platform.
void ShowShrinkAlert(const std::string& text);
// The same without waiting for it (see Platform::PostAlert).
void PostShrinkAlert(const std::string& text);

// Receives a job's progress, 0..100, from the thread that runs the job (a worker's too).
using JobProgress = std::function<void(int percent)>;
// Where the GUI's jobs report their progress (the program's progress bar); set before the
// first job, on the thread that starts the jobs. Empty: nowhere.
void SetJobProgressReporter(JobProgress progress);
JobProgress JobProgressReporter();

// The command behind "Einzelnes Bild schrumpfen".
void ShrinkSingleImage(const ShrinkSettings& settings);

// The command behind "Ordner mit Bilder schrumpfen": chooser, then a worker thread that
// shrinks with `settings`.
void StartFolderJob(const ShrinkSettings& settings);
// A folder job on `folder` as if it had been chosen; false (nothing started) while a job is
// still running or its result not yet handled.
bool StartFolderJobOn(const std::string& folder, const ShrinkSettings& settings);

// Paths handed to the program (dropped on the main window, or its arguments): the files of
// one call become one job on the worker, shrunk as if picked in the single-image chooser, and
// each folder a folder job after it. The jobs queue and start one after the other, each when
// the one before has finished and its question was answered.
void OpenPaths(const std::vector<std::string>& paths, const ShrinkSettings& settings);
// Starts the next queued job when no job is running or awaited (run by the event loop).
void StartQueuedFolderJob(const ShrinkSettings& settings);
// Jobs still waiting in the queue.
size_t QueuedJobCount();
// The user's stop: the running job ends after the pictures in hand, the queue is emptied.
void CancelJobs();
// Run by the event loop while a folder job's result is awaited.
void CheckFolderJob();
// True while a folder job's result is awaited (the worker handle is non-zero).
bool FolderJobAwaited();

}  // namespace pixolind
