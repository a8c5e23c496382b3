// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/jpeg_error_jump.h"

namespace pixolind::test {
namespace {

// The cast is valid because manager is the first member of JpegErrorJump and so shares its
// address; error_exit must not return to libjpeg.
[[noreturn]] void JumpOnError(j_common_ptr common) {
  std::longjmp(reinterpret_cast<JpegErrorJump*>(common->err)->jump, 1);
}
void Quiet(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* UseJpegErrorJump(JpegErrorJump* error) {
  jpeg_error_mgr* manager = jpeg_std_error(&error->manager);
  manager->error_exit = JumpOnError;
  manager->output_message = Quiet;
  return manager;
}

}  // namespace pixolind::test
