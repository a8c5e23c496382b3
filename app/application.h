// The application shell: start-up, the main window with its menu, the event loop and shutdown.
#pragma once

#include "platform/platform.h"

namespace pixolind {

// Runs start-up (after the platform services), the event loop until a quit action, and the
// shutdown of windows and images. Returns the exit status (0).
int RunApplication(Platform& platform);

// The credit line of the main window.
extern const char kCreditLine[];

}  // namespace pixolind
