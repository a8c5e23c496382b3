// SPDX-License-Identifier: GPL-3.0-or-later
// The preference store behind "config.dat": an INI-style text file read whole into a list of
// comments, group headers and key lines, looked up without regard to ASCII case and written
// back whole (UTF-8 with byte-order mark) when something changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pixolind {

struct PreferenceEntry {
  enum class Kind { kComment, kGroup, kKey };
  Kind kind = Kind::kKey;
  std::string key;    // comment text, group name or key
  std::string value;  // key lines only
};

class PreferenceFile {
 public:
  PreferenceFile() = default;
  ~PreferenceFile();  // writes back a changed store
  PreferenceFile(const PreferenceFile&) = delete;
  PreferenceFile& operator=(const PreferenceFile&) = delete;

  // The store of the calling thread.
  static PreferenceFile& ForThisThread();

  // Closes the open store, then reads `path`. False when the file does not exist or cannot be
  // opened; the store then remembers the path so that Close can create the file.
  bool Open(const std::string& path);
  int64_t ReadInteger(std::string_view key, int64_t default_value) const;
  bool HasKey(std::string_view key) const;
  void WriteInteger(std::string_view key, int64_t value);
  // Writes the file back when changed (not when read-only), then forgets everything.
  void Close();

  const std::vector<PreferenceEntry>& Entries() const { return entries_; }

 private:
  enum class Encoding { kNone, kUtf8 };

  bool IsOpen() const { return file_ != nullptr || !path_.empty(); }
  // Index of the first entry of the current section and of the entry that ends it.
  size_t SectionBegin() const;
  size_t SectionEnd() const;
  ptrdiff_t FindKey(std::string_view key) const;
  void Parse(std::string_view content);
  void WriteBack();

  FILE* file_ = nullptr;
  std::string path_;  // only when the file did not exist at open time
  bool read_only_ = false;
  Encoding encoding_ = Encoding::kNone;
  bool changed_ = false;
  std::vector<PreferenceEntry> entries_;
  ptrdiff_t current_group_ = -1;  // the program never sets a current group
};

}  // namespace pixolind
