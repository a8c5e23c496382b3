// Which files the jobs take and how their outputs are named.
#include "jobs/file_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pixolind {

const char kPictureFileFilter[] =
    "Unterstütze Bilddateien (png,jpg,jpeg,gif,heic,heif,avif,webp,tif,tiff)"
    "|*.png;*.jpg;*.jpeg;*.gif;*.heic;*.heif;*.avif;*.webp;*.tif;*.tiff";
const char kPictureFileDefaultPattern[] = "*.jpg";

bool IsPickedExtension(const std::string& extension, bool any_case) {
  static const char* const kPicked[] = {"jpg", "jpeg", "png", "gif", "heic", "heif", "avif", "webp", "tif", "tiff"};
  for (const char* picked : kPicked) {
    if (extension == picked) return true;
    if (any_case && std::equal(extension.begin(), extension.end(), picked, picked + std::strlen(picked),
                               [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return true;
    }
  }
  return false;
}

std::string FileNameWithoutExtension(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  // Backward from the end; the first character is never the separating dot.
  for (size_t i = name.size(); i-- > 1;) {
    if (name[i] == ' ') return name;
    if (name[i] == '.') return i + 1 == name.size() ? name : name.substr(0, i);
  }
  return name;
}

std::string FileExtension(const std::string& name) {
  for (size_t i = name.size(); i-- > 1;) {
    if (name[i] == ' ' || name[i] == '/') return {};
    if (name[i] == '.') return (name[i - 1] == '/' || name[i - 1] == '\\') ? std::string() : name.substr(i + 1);
  }
  return {};
}

std::string OutputBaseFor(const std::string& source, const std::string& output_folder) {
  return output_folder + "compres_" + FileNameWithoutExtension(source);
}

std::string OutputBaseBeside(const std::string& source) {
  return OutputBaseFor(source, source.substr(0, source.rfind('/') + 1));
}

}  // namespace pixolind
