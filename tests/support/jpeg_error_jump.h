// SPDX-License-Identifier: GPL-3.0-or-later
// libjpeg error handling for the tests' own compress and decompress calls: an error longjmps
// to `jump` (call setjmp on it in a frame without destructors), messages are dropped.
#pragma once

#include <csetjmp>
#include <cstdio>

// After <cstdio>: the library header uses FILE and size_t without declaring them.
#include <jpeglib.h>

namespace pixolind::test {

struct JpegErrorJump {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// Sets `error` up and returns the manager to store in the libjpeg object's `err`.
jpeg_error_mgr* UseJpegErrorJump(JpegErrorJump* error);

}  // namespace pixolind::test
