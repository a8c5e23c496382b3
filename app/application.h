// The application shell: start-up, the main window with its menu, the event loop and shutdown.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace pixolind {

// Runs start-up (after the platform services), the event loop until a quit action, and the
// shutdown of windows and images. `paths` (files and folders, the program's arguments) are
// handled like a drop once the main window shows. Returns the exit status (0).
int RunApplication(Platform& platform, const std::vector<std::string>& paths = {});

// The credit line of the main window.
extern const char kCreditLine[];

}  // namespace pixolind
