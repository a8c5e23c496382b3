// SPDX-License-Identifier: GPL-3.0-or-later
// The Qt Widgets backend of the platform layer, the one the program runs on.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace pixolind {

// Creates the application object (name "Pixolind"; it does not quit when its last window
// closes) and the platform on top of it. `argc` and `argv` must outlive the platform.
// Only SetProgress and ShowAlert may be called from other threads; everything else, and the
// destruction, belongs to the thread that created it.
std::unique_ptr<Platform> CreateQtPlatform(int& argc, char** argv);

// Turns the program's filter "label|*.a;*.b" into the file dialog's "label (*.a *.b *.A *.B)":
// every pattern also in upper and lower case, so that IMG_0001.JPG is listed beside photo.jpg.
// Empty text (all files) when there are no patterns.
std::string QtFileDialogFilter(const std::string& filter);

}  // namespace pixolind
