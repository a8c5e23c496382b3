// SPDX-License-Identifier: GPL-3.0-or-later
// Settings store: the settings folder, first-run bytes, hand-edited files and the notice.
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/app_state.h"
#include "support/app_fixture.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::kUtf8Bom;
using test::ReadFileText;
using test::WriteFileText;

unsigned Mode(const std::filesystem::path& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class SettingsTest : public test::SettingsFixture {
 protected:
  std::filesystem::path Folder() const { return ConfigFolder(); }
  std::string File() const { return ConfigFile(); }
  void Store(int64_t encode, int64_t rate) {
    AppSettings().OutputImageEncode = encode;
    AppSettings().OutputImageQualiRate = rate;
  }
  void Load() { SettingsFile(kSettingsLoad, "config.dat"); }
  void Save() { SettingsFile(kSettingsSave, "config.dat"); }
};

TEST_F(SettingsTest, FolderFollowsXdgConfigHome) {
  EXPECT_EQ(SettingsFolder(), Folder().string());
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(SettingsFolder(), Folder().string());
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SettingsFolder(), Folder().string());
  setenv("XDG_CONFIG_HOME", (home_.path() / "elsewhere/").c_str(), 1);
  EXPECT_EQ(SettingsFolder(), (home_.path() / "elsewhere" / "Pixolind").string());
}

TEST_F(SettingsTest, FirstRunLoadsDefaultsAndSaveWritesExactBytes) {
  Store(5, 5);
  Load();
  EXPECT_EQ(AppSettings().OutputImageEncode, 1);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 7);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config"));  // a load creates nothing

  Save();
  EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\nOutputImageEncode = 1\nOutputImageQualiRate = 7\n");
  // Both the missing parent and the settings folder are owner-only.
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(Folder().parent_path()), 0700u);

  Store(2, 10);
  Save();  // the folder exists now: no notice
  EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\nOutputImageEncode = 2\nOutputImageQualiRate = 10\n");
  Store(1, 1);
  Load();
  EXPECT_EQ(AppSettings().OutputImageEncode, 2);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 10);
  EXPECT_TRUE(platform_.Alerts().empty());
}

TEST_F(SettingsTest, HandEditedFiles) {
  struct Case {
    const char* name;
    std::string file;
    int64_t encode;
    int64_t rate;
    std::string saved;  // after a save of the loaded values
  };
  const Case cases[] = {
      {"lower-case key", "OutputImageEncode = 2\noutputimagequalirate = 3\n", 2, 3,
       kUtf8Bom + "\nOutputImageEncode = 2\nOutputImageQualiRate = 3\n"},
      {"keys below a group header are not seen", "[Main]\nOutputImageEncode = 2\n", 1, 7,
       kUtf8Bom + "\nOutputImageEncode = 1\nOutputImageQualiRate = 7\n[Main]\nOutputImageEncode = 2\n"},
      {"value without digits", "OutputImageEncode = png\nOutputImageQualiRate=11\n", 0, 11,
       kUtf8Bom + "\nOutputImageEncode = 0\nOutputImageQualiRate = 11\n"},
  };
  std::filesystem::create_directories(Folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileText(File(), c.file);
    ResetAppSettings();
    Load();
    EXPECT_EQ(AppSettings().OutputImageEncode, c.encode);
    EXPECT_EQ(AppSettings().OutputImageQualiRate, c.rate);
    EXPECT_EQ(ReadFileText(File()), c.file);  // a load leaves the file alone
    Save();
    EXPECT_EQ(ReadFileText(File()), c.saved);
  }
  EXPECT_TRUE(platform_.Alerts().empty());
}

// The never-bigger setting is written only once it is on or already in the file; values
// other than 0 and 1 load as off.
TEST_F(SettingsTest, NeverBiggerIsWrittenOnlyOnceOnOrPresent) {
  const std::string today = "OutputImageEncode = 1\nOutputImageQualiRate = 7\n";
  Save();
  EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\n" + today);
  Load();
  EXPECT_FALSE(AppSettings().OutputNeverBigger);
  Save();
  EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\n" + today);  // untouched: today's bytes

  const struct {
    const char* value;
    bool loaded;
  } cases[] = {{"1", true}, {"0", false}, {"2", false}, {"-1", false}, {"on", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    WriteFileText(File(), today + "OutputNeverBigger = " + c.value + "\n");
    AppSettings().OutputNeverBigger = !c.loaded;
    Load();
    EXPECT_EQ(AppSettings().OutputNeverBigger, c.loaded);
    Save();  // present: written, with the loaded meaning
    EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\n" + today + "OutputNeverBigger = " + (c.loaded ? "1" : "0") + "\n");
  }
  std::filesystem::remove(File());
  AppSettings().OutputNeverBigger = true;
  Save();
  EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\n" + today + "OutputNeverBigger = 1\n");
}

// The metadata choice and the file-date switch are written only once off their defaults or
// already in the file; values outside their range load as the default.
TEST_F(SettingsTest, MetadataAndFileDateAreWrittenOnlyOnceChangedOrPresent) {
  const std::string today = "OutputImageEncode = 1\nOutputImageQualiRate = 7\n";
  Save();
  EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\n" + today);
  const struct {
    const char* line;
    int64_t metadata;
    bool keep_date;
    const char* saved;
  } cases[] = {
      {"OutputMetadata = 1\n", 1, false, "OutputMetadata = 1\n"},
      {"OutputMetadata = 2\n", 2, false, "OutputMetadata = 2\n"},
      {"OutputMetadata = 3\n", 0, false, "OutputMetadata = 0\n"},
      {"OutputMetadata = -1\n", 0, false, "OutputMetadata = 0\n"},
      {"OutputMetadata = all\n", 0, false, "OutputMetadata = 0\n"},
      {"OutputKeepFileDate = 1\n", 0, true, "OutputKeepFileDate = 1\n"},
      {"OutputKeepFileDate = 2\n", 0, false, "OutputKeepFileDate = 0\n"},
      {"OutputMetadata = 2\nOutputKeepFileDate = 1\n", 2, true, "OutputMetadata = 2\nOutputKeepFileDate = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFileText(File(), today + c.line);
    AppSettings().OutputMetadata = 1 - c.metadata;
    AppSettings().OutputKeepFileDate = !c.keep_date;
    Load();
    EXPECT_EQ(AppSettings().OutputMetadata, c.metadata);
    EXPECT_EQ(AppSettings().OutputKeepFileDate, c.keep_date);
    Save();
    EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\n" + today + c.saved);
  }
  std::filesystem::remove(File());
  AppSettings().OutputMetadata = 0;
  AppSettings().OutputKeepFileDate = false;
  Save();
  EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\n" + today);
  AppSettings().OutputMetadata = 2;
  AppSettings().OutputKeepFileDate = true;
  Save();
  EXPECT_EQ(ReadFileText(File()), kUtf8Bom + "\n" + today + "OutputMetadata = 2\nOutputKeepFileDate = 1\n");
}

// The size choice and the byte limit: written only once off their defaults or present, each
// key on its own, and loaded back as written.
TEST_F(SettingsTest, SizeKeysAreWrittenOnlyOnceChanged) {
  const std::string today = kUtf8Bom + "\nOutputImageEncode = 1\nOutputImageQualiRate = 7\n";
  Save();
  EXPECT_EQ(ReadFileText(File()), today);

  AppSettings().OutputSizeChoice = kSizeFitBox;
  AppSettings().OutputFitWidth = 800;
  AppSettings().OutputMaxBytes = 300000;
  Save();
  EXPECT_EQ(ReadFileText(File()), today + "OutputSizeChoice = 2\nOutputFitWidth = 800\nOutputMaxBytes = 300000\n");
  ResetAppSettings();
  Load();
  const ShrinkSettings loaded = CurrentShrinkSettings();
  EXPECT_EQ(loaded.size_choice, kSizeFitBox);
  EXPECT_EQ(loaded.fit_width, 800);
  EXPECT_EQ(loaded.fit_height, kDefaultFitHeight);
  EXPECT_EQ(loaded.max_side, kDefaultMaxSide);
  EXPECT_EQ(loaded.scale_percent, kDefaultScalePercent);
  EXPECT_EQ(loaded.max_bytes, 300000);

  // Back to the defaults: the keys stay, with the default values.
  ResetAppSettings();
  Save();
  EXPECT_EQ(ReadFileText(File()), today + "OutputSizeChoice = 0\nOutputFitWidth = 1920\nOutputMaxBytes = 0\n");
}

TEST_F(SettingsTest, NoticeWhenTheSettingsFolderCannotBeMade) {
  // Below a regular file nothing can be created, not even by root.
  WriteFileText(home_.File("plain"), "x");
  setenv("XDG_CONFIG_HOME", home_.File("plain").c_str(), 1);
  Save();
  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::kNotice);
  EXPECT_EQ(alerts[0].heading, "Pixolind");
  EXPECT_EQ(alerts[0].text, "Error: Can't create config directory!");
  EXPECT_FALSE(std::filesystem::exists(home_.File("plain/Pixolind")));
}

}  // namespace
}  // namespace pixolind
