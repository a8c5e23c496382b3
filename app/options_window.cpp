// The options window (window 3): output format and quality lists and the never-bigger check
// box, saved after the question "Save the Settings?" whenever the window is closed by the user.
#include "app/app_state.h"
#include "app/settings.h"
#include "platform/platform.h"

namespace pixolind {

namespace {

const std::string kOptionsTitle = std::string(kAppTitle) + " Settings";

void AppendItem(Platform& platform, int list, const std::string& text, long long data) {
  const int index = platform.ListCount(kOptionsWindow, list);
  platform.ListInsert(kOptionsWindow, list, index, text);
  platform.ListSetData(kOptionsWindow, list, index, data);
}

// Selects the first item carrying `value`; the selection stays as it was when none does.
void SelectByData(Platform& platform, int list, int64_t value) {
  if (value <= 0) return;
  const int count = platform.ListCount(kOptionsWindow, list);
  for (int i = 0; i < count; ++i) {
    if (platform.ListData(kOptionsWindow, list, i) == value) {
      platform.ListSelect(kOptionsWindow, list, i);
      return;
    }
  }
}

long long SelectedData(Platform& platform, int window, int list, long long fallback) {
  const int selected = platform.ListSelected(window, list);
  return selected < 0 ? fallback : platform.ListData(window, list, selected);
}

bool OpenOptionsWindow(Platform& platform) {
  if (platform.IsWindowOpen(kOptionsWindow)) platform.CloseWindow(kOptionsWindow);
  if (!platform.OpenWindow(kOptionsWindow, kOptionsTitle, 560, 300, kMainWindow)) return false;
  platform.AddButton(kOptionsWindow, kButtonSaveAndQuit, {10, 260, 540, 30}, "Save & Quit");

  platform.AddList(kOptionsWindow, kListQuality, {30, 10, 400, 30});
  for (int n = 1; n <= 10; ++n) {
    AppendItem(platform, kListQuality,
               "Qualität: " + std::to_string(n) + (n == kDefaultQualityRate ? " (Default)" : ""), n);
  }
  platform.ListSelect(kOptionsWindow, kListQuality, 8);
  SelectByData(platform, kListQuality, AppSettings().OutputImageQualiRate.load());

  // The PNG item is inserted before the JPEG item, so it stands first.
  platform.AddList(kOptionsWindow, kListFormat, {30, 60, 400, 30});
  platform.ListInsert(kOptionsWindow, kListFormat, 0, "Outputfileformat: JPEG (Standart, resize & compression)");
  platform.ListSetData(kOptionsWindow, kListFormat, 0, 1);
  platform.ListInsert(kOptionsWindow, kListFormat, 0, "Outputfileformat: PNG (only resize)");
  platform.ListSetData(kOptionsWindow, kListFormat, 0, 2);
  AppendItem(platform, kListFormat, "Outputfileformat: JPEG baseline (resize & compression)", 3);
  AppendItem(platform, kListFormat, "Outputfileformat: WebP (resize & compression)", 4);
  SelectByData(platform, kListFormat, AppSettings().OutputImageEncode.load());

  platform.AddCheckBox(kOptionsWindow, kCheckNeverBigger, {30, 110, 400, 30}, "Original behalten, wenn es kleiner ist");
  platform.SetChecked(kOptionsWindow, kCheckNeverBigger, AppSettings().OutputNeverBigger.load());
  platform.AddCheckBox(kOptionsWindow, kCheckIncludeSubfolders, {30, 145, 400, 30},
                       "Ordner: Unterordner mit schrumpfen");
  platform.SetChecked(kOptionsWindow, kCheckIncludeSubfolders, AppSettings().FolderIncludeSubfolders.load());
  platform.AddCheckBox(kOptionsWindow, kCheckAnyCaseExtensions, {30, 180, 400, 30},
                       "Ordner: Endungen in jeder Schreibweise (IMG_0001.JPG)");
  platform.SetChecked(kOptionsWindow, kCheckAnyCaseExtensions, AppSettings().FolderAnyCaseExtensions.load());
  return true;
}

void AskSaveAndClose(Platform& platform, int window) {
  // A late close request or button event of a window already closed has nothing to save.
  if (!platform.IsWindowOpen(window)) return;
  const AlertAnswer answer = platform.ShowAlert(AlertKind::kWarningQuestion, kOptionsTitle, "Save the Settings?");
  if (answer == AlertAnswer::kYes) {
    AppSettings().OutputImageEncode.store(SelectedData(platform, window, kListFormat, kDefaultOutputFormat));
    AppSettings().OutputImageQualiRate.store(SelectedData(platform, window, kListQuality, kDefaultQualityRate));
    AppSettings().OutputNeverBigger.store(platform.IsChecked(window, kCheckNeverBigger));
    AppSettings().FolderIncludeSubfolders.store(platform.IsChecked(window, kCheckIncludeSubfolders));
    AppSettings().FolderAnyCaseExtensions.store(platform.IsChecked(window, kCheckAnyCaseExtensions));
    SettingsFile(kSettingsSave, "config.dat");
  }
  platform.CloseWindow(window);
}

}  // namespace

bool OptionsWindow(int mode, int window) {
  Platform* platform = CurrentPlatform();
  if (!platform) return false;
  if (mode == 0) return OpenOptionsWindow(*platform);
  if (mode == 1) AskSaveAndClose(*platform, window);
  return false;
}

void CloseOptionsWindowSilently() {
  Platform* platform = CurrentPlatform();
  if (platform && platform->IsWindowOpen(kOptionsWindow)) platform->CloseWindow(kOptionsWindow);
}

}  // namespace pixolind
