// The options window (window 3): output format, quality and metadata lists and the check boxes,
// saved after the question "Save the Settings?" whenever the user closes the window (Cancel keeps
// it open with its choices).
#include <algorithm>

#include "app/app_state.h"
#include "app/settings.h"
#include "platform/platform.h"

namespace pixolind {

namespace {

const std::string kOptionsTitle = std::string(kAppTitle) + " Settings";

// The rows under each other at the default font, top to bottom: their height and the gap
// above them. A new option is one more row here and its control in OpenOptionsWindow; the
// window and its button move down to make room.
struct Row {
  int id;
  int height;
  int gap_above;
};
constexpr Row kRows[] = {
    {kListQuality, 30, 10},           {kListFormat, 30, 20},
    {kCheckNeverBigger, 30, 20},      {kCheckIncludeSubfolders, 30, 5},
    {kCheckAnyCaseExtensions, 30, 5}, {kListMetadata, 30, 20},
    {kCheckKeepFileDate, 30, 5},
};
constexpr int kRowX = 30;
constexpr int kRowWidth = 400;
constexpr int kWindowWidth = 560;
constexpr int kButtonHeight = 30;
constexpr int kMetadataListWidth = 300;

Rect RowRect(int id) {
  int y = 0;
  for (const Row& row : kRows) {
    y += row.gap_above;
    if (row.id == id) return {kRowX, y, kRowWidth, row.height};
    y += row.height;
  }
  return {};
}

int RowsBottom() {
  int y = 0;
  for (const Row& row : kRows) y += row.gap_above + row.height;
  return y;
}

// The button stands 50 below the last row and 10 above the bottom edge; never less than 300
// high.
int WindowHeight() { return std::max(300, RowsBottom() + 50 + kButtonHeight + 10); }
Rect ButtonRect() { return {10, WindowHeight() - 10 - kButtonHeight, kWindowWidth - 20, kButtonHeight}; }

std::string QualityItem(int n) {
  std::string text = "Qualität: " + std::to_string(n);
  if (n == kDefaultQualityRate) text += " (Default)";
  // Which end gives what.
  if (n == 1) text += " (kleinste Datei)";
  if (n == 10) text += " (bestes Bild, größte Datei)";
  return text;
}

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
  // An open window keeps the choices made in it: it only comes to the front.
  if (platform.IsWindowOpen(kOptionsWindow)) {
    platform.RaiseWindow(kOptionsWindow);
    return true;
  }
  if (!platform.OpenWindow(kOptionsWindow, kOptionsTitle, kWindowWidth, WindowHeight(), kMainWindow)) return false;
  platform.AddButton(kOptionsWindow, kButtonSaveAndQuit, ButtonRect(), "Save & Quit");

  platform.AddList(kOptionsWindow, kListQuality, RowRect(kListQuality));
  for (int n = 1; n <= 10; ++n) AppendItem(platform, kListQuality, QualityItem(n), n);
  platform.ListSelect(kOptionsWindow, kListQuality, 8);
  SelectByData(platform, kListQuality, AppSettings().OutputImageQualiRate.load());

  // The PNG item is inserted before the JPEG item, so it stands first.
  platform.AddList(kOptionsWindow, kListFormat, RowRect(kListFormat));
  platform.ListInsert(kOptionsWindow, kListFormat, 0, "Outputfileformat: JPEG 2000 (Default, resize & compression)");
  platform.ListSetData(kOptionsWindow, kListFormat, 0, 1);
  platform.ListInsert(kOptionsWindow, kListFormat, 0, "Outputfileformat: PNG (only resize)");
  platform.ListSetData(kOptionsWindow, kListFormat, 0, 2);
  AppendItem(platform, kListFormat, "Outputfileformat: JPEG baseline (resize & compression)", 3);
  AppendItem(platform, kListFormat, "Outputfileformat: WebP (resize & compression)", 4);
  AppendItem(platform, kListFormat, "Outputfileformat: AVIF (resize & compression)", 5);
  SelectByData(platform, kListFormat, AppSettings().OutputImageEncode.load());

  platform.AddCheckBox(kOptionsWindow, kCheckNeverBigger, RowRect(kCheckNeverBigger),
                       "Original behalten, wenn es kleiner ist");
  platform.SetChecked(kOptionsWindow, kCheckNeverBigger, AppSettings().OutputNeverBigger.load());
  platform.AddCheckBox(kOptionsWindow, kCheckIncludeSubfolders, RowRect(kCheckIncludeSubfolders),
                       "Ordner: Unterordner mit schrumpfen");
  platform.SetChecked(kOptionsWindow, kCheckIncludeSubfolders, AppSettings().FolderIncludeSubfolders.load());
  platform.AddCheckBox(kOptionsWindow, kCheckAnyCaseExtensions, RowRect(kCheckAnyCaseExtensions),
                       "Ordner: Endungen in jeder Schreibweise (IMG_0001.JPG)");
  platform.SetChecked(kOptionsWindow, kCheckAnyCaseExtensions, AppSettings().FolderAnyCaseExtensions.load());

  // Data is the setting plus one (SelectByData passes over values below 1). The list leaves
  // room beside it for the note on JPEG 2000.
  Rect metadata = RowRect(kListMetadata);
  metadata.width = kMetadataListWidth;
  platform.AddList(kOptionsWindow, kListMetadata, metadata);
  AppendItem(platform, kListMetadata, "Metadaten: keine (Default)", 1);
  AppendItem(platform, kListMetadata, "Metadaten: alle (Datum, Kamera, Autor, Ort)", 2);
  AppendItem(platform, kListMetadata, "Metadaten: alle außer Ort", 3);
  platform.ListSelect(kOptionsWindow, kListMetadata, 0);
  SelectByData(platform, kListMetadata, AppSettings().OutputMetadata.load() + 1);
  const int note_x = metadata.x + metadata.width + 10;
  platform.AddLabel(kOptionsWindow, kLabelMetadataNote,
                    {note_x, metadata.y, kWindowWidth - 10 - note_x, metadata.height}, "(JPEG 2000: ohne Metadaten)");
  platform.AddCheckBox(kOptionsWindow, kCheckKeepFileDate, RowRect(kCheckKeepFileDate),
                       "Dateidatum des Originals übernehmen");
  platform.SetChecked(kOptionsWindow, kCheckKeepFileDate, AppSettings().OutputKeepFileDate.load());
  return true;
}

void AskSaveAndClose(Platform& platform, int window) {
  // A late close request or button event of a window already closed has nothing to save.
  if (!platform.IsWindowOpen(window)) return;
  const AlertAnswer answer = platform.ShowAlert(AlertKind::kWarningCancelQuestion, kOptionsTitle, "Save the Settings?");
  // Cancel: the window stays as it is, choices included.
  if (answer == AlertAnswer::kCancel) return;
  if (answer == AlertAnswer::kYes) {
    AppSettings().OutputImageEncode.store(SelectedData(platform, window, kListFormat, kDefaultOutputFormat));
    AppSettings().OutputImageQualiRate.store(SelectedData(platform, window, kListQuality, kDefaultQualityRate));
    AppSettings().OutputNeverBigger.store(platform.IsChecked(window, kCheckNeverBigger));
    AppSettings().FolderIncludeSubfolders.store(platform.IsChecked(window, kCheckIncludeSubfolders));
    AppSettings().FolderAnyCaseExtensions.store(platform.IsChecked(window, kCheckAnyCaseExtensions));
    AppSettings().OutputMetadata.store(SelectedData(platform, window, kListMetadata, kDefaultMetadata + 1) - 1);
    AppSettings().OutputKeepFileDate.store(platform.IsChecked(window, kCheckKeepFileDate));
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
