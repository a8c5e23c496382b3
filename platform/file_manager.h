// SPDX-License-Identifier: GPL-3.0-or-later
// Shows a folder in the desktop's file manager; not awaited.
#pragma once

#include <functional>
#include <string>

namespace pixolind {

// Shows `folder` in the file manager: the freedesktop FileManager1 interface on the session bus
// (ShowItems, then ShowFolders), else xdg-open, but only when the desktop's folder handler is not
// this program (it would shrink the folder instead of showing it). `done` runs once on another
// thread, with false when nothing could show the folder.
void RevealFolderInFileManager(const std::string& folder, std::function<void(bool shown)> done);

// Whether the desktop entry `desktop_id` (as `xdg-mime query default` names it) starts this
// program: the entry is pixolind.desktop, or its Exec line runs a program named pixolind or
// named like the running executable. Looks in the applications folders of XDG_DATA_HOME and
// XDG_DATA_DIRS. An empty id is not this program.
bool DesktopEntryStartsThisProgram(const std::string& desktop_id);

}  // namespace pixolind
