// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

#include "codecs/codecs.h"

namespace pixolind::test {

// Gives tests a private folder, whole-file reads and writes, a redirected home and codecs
// registered one time per process. A TempDir creates its folder on construction, throwing if that
// fails, and deletes it on destruction. mkdtemp replaces the X letters inside the string, so the
// path is taken from it afterwards.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pixolind-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // Tests may have taken away rights on the folder; restoring the owner's lets its content be
  // removed. Errors go into a code, as a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
  std::filesystem::remove_all(path_, error);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void UseHomeFolder(const std::filesystem::path& folder) {
  setenv("HOME", folder.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / ".config").c_str(), 1);
}

void InitCodecsOnce() {
  static std::once_flag once;
  // Later calls, even from other threads, return without registering again.
  std::call_once(once, [] { InitImageCore(); });
}

}  // namespace pixolind::test
