// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/shared_library.h"

#include <dlfcn.h>

namespace pixolind {

// Wraps dlopen and dlsym; a failed open leaves the handle null.
SharedLibrary::SharedLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

// glibc's dlsym would take a null handle as RTLD_DEFAULT and search globally.
void* SharedLibrary::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace pixolind
