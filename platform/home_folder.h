// SPDX-License-Identifier: GPL-3.0-or-later
// The user's home folder: $HOME, else the password database's entry.
#pragma once

#include <string>

namespace pixolind {

// Empty when neither names one.
std::string HomeFolder();

}  // namespace pixolind
