// Stand-ins for the shrink commands until they are written.
#include "jobs/shrink_jobs.h"

namespace pixolind {

void ShrinkImageFile(const std::string&, const std::string&) {}
void ShrinkSingleImage() {}    // stands for the single-image command
void StartFolderJob() {}       // stands for the folder command
void CheckFolderJob() {}       // stands for the folder job's status check
bool FolderJobAwaited() { return false; }
std::string FileNameWithoutExtension(const std::string& path) { return path; }
std::string FileExtension(const std::string&) { return {}; }

}  // namespace pixolind
