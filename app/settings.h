// SPDX-License-Identifier: GPL-3.0-or-later
// Settings store ("config.dat") and the options window.
#pragma once

#include <string>

namespace pixolind {

inline constexpr int kSettingsLoad = 1;
inline constexpr int kSettingsSave = 2;

// Loads (mode 1) or saves (mode 2) AppSettings in the settings folder's file `file_name`.
bool SettingsFile(int mode, const std::string& file_name);
// The settings folder: $XDG_CONFIG_HOME/Pixolind, or ~/.config/Pixolind.
std::string SettingsFolder();

// Mode 0 opens the options window (an open one only comes to the front, keeping its choices);
// mode 1 asks "Save the Settings?" (Yes, No, Cancel), saves on Yes, and closes window `window`
// on Yes or No.
bool OptionsWindow(int mode, int window);
// Closes the options window without its question (program end, Quit).
void CloseOptionsWindowSilently();

}  // namespace pixolind
