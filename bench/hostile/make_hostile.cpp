// Writes the hostile files of tests/support/hostile_files at every size into a folder:
// <name>_<scale>.<extension>, scales 1 to 3.
#include <cstdio>
#include <string>

#include "support/hostile_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (int scale = 1; scale <= 3; ++scale) {
    for (const pixolind::test::HostileFile& file : pixolind::test::HostileFileSet(scale)) {
      const std::string kind = file.name.substr(0, file.name.find('_'));
      const std::string extension = kind == "jpeg" ? "jpg" : kind;
      const std::string path = std::string(argv[1]) + "/" + file.name + "_" + std::to_string(scale) + "." + extension;
      FILE* out = std::fopen(path.c_str(), "wb");
      if (!out || std::fwrite(file.bytes.data(), 1, file.bytes.size(), out) != file.bytes.size()) return 1;
      std::fclose(out);
    }
  }
  return 0;
}
