// The shrink jobs: one file, the single-image command and the folder job.
#pragma once

#include <string>

namespace pixolind {

// Loads `source`, applies the size rule, saves `output_base` + ".jpg" or ".png" by the
// settings; failures are shown as alerts through the current platform.
void ShrinkImageFile(const std::string& source, const std::string& output_base);

// The command behind "Einzelnes Bild schrumpfen".
void ShrinkSingleImage();

// The command behind "Ordner mit Bilder schrumpfen": chooser, then a worker thread.
void StartFolderJob();
// Run by the event loop while a folder job's result is awaited.
void CheckFolderJob();
// True while a folder job's result is awaited (the worker handle is non-zero).
bool FolderJobAwaited();

// Name rules: "IMG 1.jpeg" -> "IMG 1", ".profile" -> ".profile", "photo." -> "photo.".
std::string FileNameWithoutExtension(const std::string& path);
// "photo.jpeg" -> "jpeg", "IMG 1.JPG" -> "JPG", "notes.jpg old" -> "", ".jpg" -> "".
std::string FileExtension(const std::string& name);

}  // namespace pixolind
