// SPDX-License-Identifier: GPL-3.0-or-later
// Shared set-up of the tests that drive the settings and the windows: a private home folder,
// settings reset before and after, and the scripted platform as the current toolkit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind::test {

inline const std::string kUtf8Bom = "\xEF\xBB\xBF";

// The whole file as text ("" when it cannot be read).
std::string ReadFileText(const std::string& path);

// A control's kind, id and rectangle against the expected ones.
void ExpectControlGeometry(const ScriptedPlatform::Control& control, const std::string& kind, int id, const Rect& rect);

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path ConfigFolder() const { return home_.path() / ".config" / "Pixolind"; }
  std::string ConfigFile() const { return (ConfigFolder() / "config.dat").string(); }

  TempDir home_;
  ScriptedPlatform platform_;
};

}  // namespace pixolind::test
