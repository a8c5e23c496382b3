// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/app_fixture.h"

#include "app/app_state.h"
#include "platform/platform.h"

namespace pixolind::test {

// Implements the shared helpers and the settings fixture: set-up points the home folder at a
// temporary one before it resets the settings, and tear-down clears the platform and resets the
// settings again.
std::string ReadFileText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void ExpectControlGeometry(const ScriptedPlatform::Control& control, const std::string& kind, int id,
                           const Rect& rect) {
  EXPECT_EQ(control.kind, kind);
  EXPECT_EQ(control.id, id);
  EXPECT_EQ(control.rect.x, rect.x);
  EXPECT_EQ(control.rect.y, rect.y);
  EXPECT_EQ(control.rect.width, rect.width);
  EXPECT_EQ(control.rect.height, rect.height);
}

void SettingsFixture::SetUp() {
  UseHomeFolder(home_.path());
  ResetAppSettings();
  SetCurrentPlatform(&platform_);
}

void SettingsFixture::TearDown() {
  // platform_ is destroyed after this, so it must not stay current.
  SetCurrentPlatform(nullptr);
  ResetAppSettings();
}

}  // namespace pixolind::test
