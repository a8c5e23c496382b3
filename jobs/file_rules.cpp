// SPDX-License-Identifier: GPL-3.0-or-later
// Which files the jobs take and how their outputs are named.
#include "jobs/file_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

namespace pixolind {

const char kPictureFileDefaultPattern[] = "*.jpg";

std::string PictureFilePatterns(const std::string& separator) {
  std::string patterns;
  for (const char* extension : kPictureExtensions) {
    if (!patterns.empty()) patterns += separator;
    patterns += std::string("*.") + extension;
  }
  return patterns;
}

std::string PictureFileFilter() {
  std::string label;
  for (const char* extension : kPictureExtensions) {
    if (!label.empty()) label += ',';
    label += extension;
  }
  return "Unterstütze Bilddateien (" + label + ")|" + PictureFilePatterns(";");
}

bool IsPickedExtension(const std::string& extension, bool any_case) {
  for (const char* picked : kPictureExtensions) {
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

namespace {

// Bases compare without regard to ASCII case: a folder on a memory card or a phone does not
// tell compres_A.jpg from compres_a.jpg.
std::string FoldedCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::vector<std::string> DistinctOutputBases(const std::vector<std::string>& sources, std::vector<std::string> bases) {
  std::set<std::string> taken;
  std::map<std::string, size_t> first_of_source;
  std::vector<size_t> later;  // indices whose base was taken by an earlier source
  for (size_t i = 0; i < bases.size(); ++i) {
    if (!first_of_source.emplace(sources[i], i).second) continue;
    if (!taken.insert(FoldedCase(bases[i])).second) later.push_back(i);
  }
  // After every first holder has its base, so that "a-png.jpg" keeps "compres_a-png" even when
  // it is listed after a.png.
  for (const size_t i : later) {
    const std::string extension = FileExtension(sources[i].substr(sources[i].rfind('/') + 1));
    const std::string stem = extension.empty() ? bases[i] : bases[i] + "-" + extension;
    std::string candidate = stem;
    for (unsigned number = 2; candidate == bases[i] || !taken.insert(FoldedCase(candidate)).second; ++number) {
      candidate = stem + "-" + std::to_string(number);
    }
    bases[i] = candidate;
  }
  for (size_t i = 0; i < bases.size(); ++i) bases[i] = bases[first_of_source.at(sources[i])];
  return bases;
}

}  // namespace pixolind
