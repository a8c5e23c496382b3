// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the hostile files of tests/support/hostile_files into a folder: those that must be
// refused as <name>_<scale>.<extension> (scales 1 to 3), and those at the largest size the
// rules let through as <name>.<extension>.
#include <cstdio>
#include <string>
#include <vector>

#include "support/hostile_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (int scale = 0; scale <= 3; ++scale) {
    const std::vector<pixolind::test::HostileFile> set =
        scale == 0 ? pixolind::test::BoundaryFileSet() : pixolind::test::HostileFileSet(scale);
    for (const pixolind::test::HostileFile& file : set) {
      const std::string kind = file.name.substr(0, file.name.find('_'));
      const std::string extension = kind == "jpeg" ? "jpg" : kind;
      const std::string suffix = scale == 0 ? "" : "_" + std::to_string(scale);
      const std::string path = std::string(argv[1]) + "/" + file.name + suffix + "." + extension;
      FILE* out = std::fopen(path.c_str(), "wb");
      if (!out || std::fwrite(file.bytes.data(), 1, file.bytes.size(), out) != file.bytes.size()) return 1;
      std::fclose(out);
    }
  }
  return 0;
}
