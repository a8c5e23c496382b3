// SPDX-License-Identifier: GPL-3.0-or-later
// Output files of the encoders: a failed encoding leaves no file behind, yet never removes
// an entry it did not create or truncate (a folder, a device, a file it could not open).
#include "codecs/encoders/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace pixolind {

OutputFile OpenOutputFile(const char* path) {
  OutputFile output;
  if (!path || !*path) return output;
  output.file = std::fopen(path, "wb");
  if (!output.file) return output;
  struct stat info {};
  output.remove_on_failure = fstat(fileno(output.file), &info) == 0 && S_ISREG(info.st_mode);
  // Encoders write in small pieces; a larger buffer saves system calls.
  std::setvbuf(output.file, nullptr, _IOFBF, 1 << 16);
  return output;
}

bool CloseOutputFile(OutputFile* output, const char* path, bool succeeded) {
  if (output->file && std::fclose(output->file) != 0) succeeded = false;
  output->file = nullptr;
  if (!succeeded && output->remove_on_failure) unlink(path);
  return succeeded;
}

}  // namespace pixolind
