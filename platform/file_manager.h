// Shows a folder in the desktop's file manager, selected in its parent; not awaited.
#pragma once

#include <string>

namespace pixolind {

void RevealFolderInFileManager(const std::string& folder);

}  // namespace pixolind
