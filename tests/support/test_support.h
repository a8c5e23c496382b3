// SPDX-License-Identifier: GPL-3.0-or-later
// Shared helpers of the tests: temporary folders, whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pixolind::test {

// A fresh folder below the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);

// Points HOME and XDG_CONFIG_HOME at `folder` so that no test touches the user's settings.
void UseHomeFolder(const std::filesystem::path& folder);

// Registers every codec once (the program's start-up order).
void InitCodecsOnce();

}  // namespace pixolind::test
