// SPDX-License-Identifier: GPL-3.0-or-later
// Settings store: AppSettings loaded from and saved to "config.dat" in the settings folder
// ($XDG_CONFIG_HOME/Pixolind, or ~/.config/Pixolind).
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "app/app_state.h"
#include "app/preference_file.h"
#include "app/settings.h"
#include "platform/home_folder.h"
#include "platform/platform.h"

namespace pixolind {

namespace {

// Copies the shared AppSettings record to and from an integer-per-key text file, through the
// calling thread's preference store. SettingsFile opens the store, moves each setting, then closes
// it; a save reaches the disk through that Close, so the writes before it work on the opened
// store. Switches and the metadata choice are checked on the way in, and a value out of range
// gives the default. The folder helpers find the per-user settings folder and, for a save, create
// it first.
constexpr char kKeyEncode[] = "OutputImageEncode";
constexpr char kKeyQualiRate[] = "OutputImageQualiRate";
// Settings added later are written only once they differ from their default or are already in
// the file, so that a file of users who never touch them stays as it was.
constexpr char kKeyNeverBigger[] = "OutputNeverBigger";
constexpr char kKeyIncludeSubfolders[] = "FolderIncludeSubfolders";
constexpr char kKeyAnyCaseExtensions[] = "FolderAnyCaseExtensions";
constexpr char kKeyMetadata[] = "OutputMetadata";
constexpr char kKeyKeepFileDate[] = "OutputKeepFileDate";
// ReadChoice takes 0 to 2 for the metadata key, the same three values that the command line's
// --metadata can set; a stored 3 gives the default. A further choice needs this limit raised too,
// or a saved one is lost at the next load.
constexpr int64_t kLargestMetadataChoice = 2;
constexpr char kKeySizeChoice[] = "OutputSizeChoice";
constexpr char kKeyMaxSide[] = "OutputMaxSide";
constexpr char kKeyFitWidth[] = "OutputFitWidth";
constexpr char kKeyFitHeight[] = "OutputFitHeight";
constexpr char kKeyScalePercent[] = "OutputScalePercent";
constexpr char kKeyMaxBytes[] = "OutputMaxBytes";

// 0 and 1; any other value is the default.
bool ReadSwitch(const PreferenceFile& preferences, const char* key, bool default_value) {
  // The default goes in as 1 or 0, so a missing key passes the range test below and comes out as
  // the default.
  const int64_t value = preferences.ReadInteger(key, default_value ? 1 : 0);
  // With a default of true, a stored 0 gives false, while a stored 7 gives true because it is
  // neither 0 nor 1.
  return value == 0 || value == 1 ? value == 1 : default_value;
}

// 0 to `largest`; any other value is the default.
int64_t ReadChoice(const PreferenceFile& preferences, const char* key, int64_t default_value, int64_t largest) {
  const int64_t value = preferences.ReadInteger(key, default_value);
  return value >= 0 && value <= largest ? value : default_value;
}

// The HasKey test matters when a setting returns to its default: with a default of 0 and a 2 in
// the file, skipping the write would leave the 2 there, and the next load would bring it back.
void WriteChoice(PreferenceFile& preferences, const char* key, int64_t value, int64_t default_value) {
  if (value != default_value || preferences.HasKey(key)) preferences.WriteInteger(key, value);
}

// Stores 1 or 0, the two values that ReadSwitch accepts.
void WriteSwitch(PreferenceFile& preferences, const char* key, bool value, bool default_value) {
  if (value != default_value || preferences.HasKey(key)) preferences.WriteInteger(key, value ? 1 : 0);
}

void WriteLaterInteger(PreferenceFile& preferences, const char* key, int64_t value, int64_t default_value) {
  if (value != default_value || preferences.HasKey(key)) preferences.WriteInteger(key, value);
}

// The base folder of per-user settings, without a trailing "/".
std::string ConfigBaseFolder() {
  // A variable that is unset, empty or a relative path is passed over in favour of ~/.config,
  // because the result must not depend on the current directory.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = (xdg && xdg[0] == '/') ? std::string(xdg) : HomeFolder() + "/.config";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are gone here, so "/cfg//" has become "/cfg"; a base of just "/" keeps its
  // one character.
  return base;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `folder` and any missing parent, each owner-only; true when it exists afterwards.
bool MakeFolders(const std::string& folder) {
  // mkdir makes one level at a time, so the parents are made from the top down. The search starts
  // at 1 to pass over the leading slash: "/home/u/.config/Pixolind" gives "/home", "/home/u" and
  // "/home/u/.config".
  for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    const std::string parent = folder.substr(0, slash);
    // The result of mkdir is not needed here: if a parent is still missing, the mkdir of the last
    // level fails and reports it.
    if (!IsDirectory(parent)) mkdir(parent.c_str(), 0700);
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // EEXIST is also what mkdir gives when a plain file has this name, so the kind is checked once
  // more.
  return IsDirectory(folder);
}

}  // namespace

std::string SettingsFolder() { return ConfigBaseFolder() + "/" + kAppTitle; }

// Any mode other than load and save touches neither the store nor the settings and returns false.
bool SettingsFile(int mode, const std::string& file_name) {
  const std::string folder = SettingsFolder();
  const std::string path = folder + "/" + file_name;
  PreferenceFile& preferences = PreferenceFile::ForThisThread();
  AppSettingsRecord& settings = AppSettings();
  if (mode == kSettingsLoad) {
    // The result of Open is not needed: without a file there are no entries, and each read gives
    // its default. Loading writes no key, so Close has no change to put on disk.
    preferences.Open(path);
    settings.OutputImageEncode.store(preferences.ReadInteger(kKeyEncode, kDefaultOutputFormat));
    settings.OutputImageQualiRate.store(preferences.ReadInteger(kKeyQualiRate, kDefaultQualityRate));
    settings.OutputNeverBigger.store(ReadSwitch(preferences, kKeyNeverBigger, kDefaultNeverBigger));
    settings.FolderIncludeSubfolders.store(ReadSwitch(preferences, kKeyIncludeSubfolders, kDefaultIncludeSubfolders));
    settings.FolderAnyCaseExtensions.store(ReadSwitch(preferences, kKeyAnyCaseExtensions, kDefaultAnyCaseExtensions));
    settings.OutputMetadata.store(ReadChoice(preferences, kKeyMetadata, kDefaultMetadata, kLargestMetadataChoice));
    settings.OutputKeepFileDate.store(ReadSwitch(preferences, kKeyKeepFileDate, kDefaultKeepFileDate));
    settings.OutputSizeChoice.store(preferences.ReadInteger(kKeySizeChoice, kDefaultSizeChoice));
    settings.OutputMaxSide.store(preferences.ReadInteger(kKeyMaxSide, kDefaultMaxSide));
    settings.OutputFitWidth.store(preferences.ReadInteger(kKeyFitWidth, kDefaultFitWidth));
    settings.OutputFitHeight.store(preferences.ReadInteger(kKeyFitHeight, kDefaultFitHeight));
    settings.OutputScalePercent.store(preferences.ReadInteger(kKeyScalePercent, kDefaultScalePercent));
    settings.OutputMaxBytes.store(preferences.ReadInteger(kKeyMaxBytes, kDefaultMaxBytes));
    preferences.Close();
    return true;
  }
  if (mode == kSettingsSave) {
    if (!MakeFolders(folder)) {
      // The alert is shown only while a platform is set.
      if (Platform* platform = CurrentPlatform()) {
        platform->ShowAlert(AlertKind::kNotice, kAppTitle, "Error: Can't create config directory!");
      }
    }
    // The existing file is read before the writes so that HasKey can tell which later settings it
    // already holds, and so that its other lines survive the rewrite.
    preferences.Open(path);
    // These two keys are written on each save, even at their defaults, unlike the ones below.
    preferences.WriteInteger(kKeyEncode, settings.OutputImageEncode.load());
    preferences.WriteInteger(kKeyQualiRate, settings.OutputImageQualiRate.load());
    WriteSwitch(preferences, kKeyNeverBigger, settings.OutputNeverBigger.load(), kDefaultNeverBigger);
    WriteSwitch(preferences, kKeyIncludeSubfolders, settings.FolderIncludeSubfolders.load(), kDefaultIncludeSubfolders);
    WriteSwitch(preferences, kKeyAnyCaseExtensions, settings.FolderAnyCaseExtensions.load(), kDefaultAnyCaseExtensions);
    WriteChoice(preferences, kKeyMetadata, settings.OutputMetadata.load(), kDefaultMetadata);
    WriteSwitch(preferences, kKeyKeepFileDate, settings.OutputKeepFileDate.load(), kDefaultKeepFileDate);
    WriteLaterInteger(preferences, kKeySizeChoice, settings.OutputSizeChoice.load(), kDefaultSizeChoice);
    WriteLaterInteger(preferences, kKeyMaxSide, settings.OutputMaxSide.load(), kDefaultMaxSide);
    WriteLaterInteger(preferences, kKeyFitWidth, settings.OutputFitWidth.load(), kDefaultFitWidth);
    WriteLaterInteger(preferences, kKeyFitHeight, settings.OutputFitHeight.load(), kDefaultFitHeight);
    WriteLaterInteger(preferences, kKeyScalePercent, settings.OutputScalePercent.load(), kDefaultScalePercent);
    WriteLaterInteger(preferences, kKeyMaxBytes, settings.OutputMaxBytes.load(), kDefaultMaxBytes);
    preferences.Close();
    return true;
  }
  return false;
}

}  // namespace pixolind
