// SPDX-License-Identifier: GPL-3.0-or-later
// The file rules of the jobs: which files a folder job picks up, what the file chooser offers
// and how an output is named.
#pragma once

#include <string>
#include <vector>

namespace pixolind {

// The extensions the jobs take, in lower case, in the order the chooser and the batch help
// list them. The one table behind the chooser's filter, the folder rule and the help.
inline constexpr const char* kPictureExtensions[] = {"png",  "jpg",  "jpeg", "gif", "heic",
                                                     "heif", "avif", "webp", "tif", "tiff"};

// The single-image chooser's filter: a label and its patterns, separated by "|".
std::string PictureFileFilter();
// The chooser's default pattern.
extern const char kPictureFileDefaultPattern[];
// The patterns of the table joined by `separator`: "*.png, *.jpg, ..." with ", ".
std::string PictureFilePatterns(const std::string& separator);

// True for the extensions a folder job picks up: exactly one of kPictureExtensions; with
// `any_case` also in upper or mixed case.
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

// Gives every source of one job its own output, decided once for the whole list. `bases[i]`
// is the base the rule above gives `sources[i]`; two bases that are equal when case is ignored
// (a.jpg and a.png, IMG_1.HEIC and IMG_1.JPG, IMG_1.JPG and IMG_1.jpg) would write one file,
// whatever the output format and whether the source's own bytes are kept. The first source in
// list order keeps its base; each later one gets its base with "-" and its own extension
// ("compres_a-png"), and where that is taken too, "-2", "-3", ... after it. A source listed
// twice keeps one base. The result does not depend on anything but the two lists.
std::vector<std::string> DistinctOutputBases(const std::vector<std::string>& sources, std::vector<std::string> bases);

}  // namespace pixolind
