// SPDX-License-Identifier: GPL-3.0-or-later
// The output file of an encoder: opened for writing, and removed again when the encoding
// fails, but only when the encoder created or truncated a regular file there itself.
#pragma once

#include <cstdio>

namespace pixolind {

struct OutputFile {
  FILE* file = nullptr;
  bool remove_on_failure = false;  // a regular file this call created or truncated
};

// Opens `path` with mode "wb"; file is null when that fails (and nothing is removed then).
OutputFile OpenOutputFile(const char* path);
// Closes the file (a failing close fails the encoding too) and removes the path when the
// encoding did not succeed. Returns the final success.
bool CloseOutputFile(OutputFile* output, const char* path, bool succeeded);

}  // namespace pixolind
