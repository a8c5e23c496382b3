// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pixolind {

// Takes a non-empty HOME first, then the password entry of the real user id, else returns an empty
// string.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

}  // namespace pixolind
