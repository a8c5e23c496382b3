// The shrink jobs: one file, the single-image command and the folder job.
#pragma once

#include <cstdint>
#include <string>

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

// Loads `source`, applies the size rule, saves `output_base` + ".jpg" or ".png" by
// `settings`; failures are shown as alerts through the current platform.
void ShrinkImageFile(const std::string& source, const std::string& output_base, const ShrinkSettings& settings);

// The command behind "Einzelnes Bild schrumpfen".
void ShrinkSingleImage(const ShrinkSettings& settings);

// The command behind "Ordner mit Bilder schrumpfen": chooser, then a worker thread that
// shrinks with `settings`.
void StartFolderJob(const ShrinkSettings& settings);
// Run by the event loop while a folder job's result is awaited.
void CheckFolderJob();
// True while a folder job's result is awaited (the worker handle is non-zero).
bool FolderJobAwaited();

}  // namespace pixolind
