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

constexpr char kKeyEncode[] = "OutputImageEncode";
constexpr char kKeyQualiRate[] = "OutputImageQualiRate";

// The base folder of per-user settings, without a trailing "/".
std::string ConfigBaseFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = (xdg && xdg[0] == '/') ? std::string(xdg) : HomeFolder() + "/.config";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `folder` and any missing parent, each owner-only; true when it exists afterwards.
bool MakeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    const std::string parent = folder.substr(0, slash);
    if (!IsDirectory(parent)) mkdir(parent.c_str(), 0700);
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsDirectory(folder);
}

}  // namespace

std::string SettingsFolder() { return ConfigBaseFolder() + "/" + kAppTitle; }

bool SettingsFile(int mode, const std::string& file_name) {
  const std::string folder = SettingsFolder();
  const std::string path = folder + "/" + file_name;
  PreferenceFile& preferences = PreferenceFile::ForThisThread();
  AppSettingsRecord& settings = AppSettings();
  if (mode == kSettingsLoad) {
    preferences.Open(path);
    settings.OutputImageEncode.store(preferences.ReadInteger(kKeyEncode, kDefaultOutputFormat));
    settings.OutputImageQualiRate.store(preferences.ReadInteger(kKeyQualiRate, kDefaultQualityRate));
    preferences.Close();
    return true;
  }
  if (mode == kSettingsSave) {
    if (!MakeFolders(folder)) {
      if (Platform* platform = CurrentPlatform()) {
        platform->ShowAlert(AlertKind::kNotice, kAppTitle, "Error: Can't create config directory!");
      }
    }
    preferences.Open(path);
    preferences.WriteInteger(kKeyEncode, settings.OutputImageEncode.load());
    preferences.WriteInteger(kKeyQualiRate, settings.OutputImageQualiRate.load());
    preferences.Close();
    return true;
  }
  return false;
}

}  // namespace pixolind
