// SPDX-License-Identifier: GPL-3.0-or-later
// A codec library opened on first use rather than linked: a program start then does not pay for
// mapping and relocating the libraries that most shrinks never call. The module that uses a
// library keeps a table of the functions it calls, typed by the library's own declarations
// (decltype(&function)), and fills it once through this.
#pragma once

namespace pixolind {

class SharedLibrary {
 public:
  // Opens `soname` with every symbol bound at once and none made global. A library that opened
  // stays open for the life of the process, so the functions found in it stay valid.
  explicit SharedLibrary(const char* soname);

  bool Loaded() const { return handle_ != nullptr; }

  // Looks up `name` into `function`; false (and `function` null) when the library lacks it.
  template <typename Function>
  bool Find(const char* name, Function* function) const {
    *function = reinterpret_cast<Function>(Symbol(name));
    return *function != nullptr;
  }

 private:
  void* Symbol(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace pixolind
