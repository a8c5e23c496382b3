// The file rules of the jobs: which files a folder job picks up, what the file chooser offers
// and how an output is named.
#pragma once

#include <string>

namespace pixolind {

// The single-image chooser's filter: a label and its patterns, separated by "|".
extern const char kPictureFileFilter[];
// The chooser's default pattern.
extern const char kPictureFileDefaultPattern[];

// True for the extensions a folder job picks up: exactly jpg, jpeg, png, gif, heic, heif, avif,
// webp, tif or tiff; with `any_case` also in upper or mixed case.
bool IsPickedExtension(const std::string& extension, bool any_case = false);

// Name rules: "IMG 1.jpeg" -> "IMG 1", ".profile" -> ".profile", "photo." -> "photo.".
std::string FileNameWithoutExtension(const std::string& path);
// "photo.jpeg" -> "jpeg", "IMG 1.JPG" -> "JPG", "notes.jpg old" -> "", ".jpg" -> "".
std::string FileExtension(const std::string& name);

// The output base of `source` written into `output_folder` (ending in "/", or empty for the
// current folder): the folder, "compres_" and the source's name without its extension.
std::string OutputBaseFor(const std::string& source, const std::string& output_folder);
// The output base of `source` written next to it.
std::string OutputBaseBeside(const std::string& source);

}  // namespace pixolind
