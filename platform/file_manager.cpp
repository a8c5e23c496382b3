// File-manager reveal (not yet written).
#include "platform/file_manager.h"

namespace pixolind {

void RevealFolderInFileManager(const std::string&) {}

}  // namespace pixolind
