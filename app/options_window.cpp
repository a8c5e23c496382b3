// SPDX-License-Identifier: GPL-3.0-or-later
// The options window (window 3): output format, quality and metadata lists, the check boxes,
// the size choice with its field and the byte limit in KB, saved after the question "Save the
// Settings?" whenever the user closes the window (Cancel keeps it open with its choices).
#include <algorithm>
#include <optional>

#include "app/app_state.h"
#include "app/settings.h"
#include "platform/platform.h"

namespace pixolind {

namespace {

const std::string kOptionsTitle = std::string(kAppTitle) + " Settings";
// The limit the field offers while none is set.
constexpr int64_t kSuggestedMaxBytes = 500000;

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
    {kCheckKeepFileDate, 30, 5},      {kListSizeChoice, 30, 20},
    {kCheckMaxBytes, 30, 5},
};
constexpr int kRowX = 30;
constexpr int kRowWidth = 400;
constexpr int kWindowWidth = 560;
constexpr int kButtonHeight = 30;
constexpr int kMetadataListWidth = 300;
// Rows with a text field: the list or check box, then the field to the right of it.
constexpr int kLeadWidth = 370;
constexpr int kFieldX = 410;
constexpr int kFieldWidth = 130;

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

// The size choices: item text and the choice it stands for.
const struct {
  const char* text;
  int64_t choice;
} kSizeItems[] = {
    {"Größe: wie bisher (÷ 2 bzw. ÷ 3)", kSizeByRule},
    {"Größe: längste Seite höchstens … Pixel", kSizeLongestSide},
    {"Größe: einpassen in Breite x Höhe (Pixel)", kSizeFitBox},
    {"Größe: Prozent der Seiten", kSizePercent},
};

// A whole number from 1 to `high`, digits only.
std::optional<int64_t> WholeNumber(const std::string& text, int64_t high) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const int64_t value = std::stoll(text);
  if (value < 1 || value > high) return {};
  return value;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The size field's text for a choice: "1920", "1920x1080", "50" (nothing for the rule).
std::string SizeFieldText(int64_t choice) {
  const AppSettingsRecord& settings = AppSettings();
  switch (choice) {
    case kSizeFitBox:
      return std::to_string(settings.OutputFitWidth.load()) + "x" + std::to_string(settings.OutputFitHeight.load());
    case kSizePercent: return std::to_string(settings.OutputScalePercent.load());
    case kSizeByRule: return {};
    default: return std::to_string(settings.OutputMaxSide.load());
  }
}

// Stores the chosen size and its field's value; a value that does not suit the choice leaves
// the size settings as they were.
void StoreSize(int64_t choice, const std::string& field) {
  constexpr int64_t kMaxSide = 1000000;
  AppSettingsRecord& settings = AppSettings();
  const std::string text = Trimmed(field);
  if (choice == kSizeLongestSide) {
    const std::optional<int64_t> side = WholeNumber(text, kMaxSide);
    if (!side) return;
    settings.OutputMaxSide.store(*side);
  } else if (choice == kSizeFitBox) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return;
    const std::optional<int64_t> width = WholeNumber(Trimmed(text.substr(0, x)), kMaxSide);
    const std::optional<int64_t> height = WholeNumber(Trimmed(text.substr(x + 1)), kMaxSide);
    if (!width || !height) return;
    settings.OutputFitWidth.store(*width);
    settings.OutputFitHeight.store(*height);
  } else if (choice == kSizePercent) {
    const bool sign = !text.empty() && text.back() == '%';
    const std::optional<int64_t> percent = WholeNumber(Trimmed(sign ? text.substr(0, text.size() - 1) : text), 100);
    if (!percent) return;
    settings.OutputScalePercent.store(*percent);
  } else if (choice != kSizeByRule) {
    return;
  }
  settings.OutputSizeChoice.store(choice);
}

// Kilobytes of 1000 bytes: "500", or with up to three decimals for byte counts ("12.345").
std::string KilobyteText(int64_t bytes) {
  std::string text = std::to_string(bytes / 1000);
  if (const int64_t rest = bytes % 1000; rest != 0) {
    std::string decimals = std::to_string(1000 + rest).substr(1);
    while (decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  return text;
}

std::optional<int64_t> KilobytesToBytes(const std::string& field) {
  const std::string text = Trimmed(field);
  const size_t point = text.find_first_of(".,");
  const std::string whole = text.substr(0, point);
  std::string decimals = point == std::string::npos ? std::string() : text.substr(point + 1);
  if (whole.empty() || whole.size() > 9 || decimals.size() > 3 || (point != std::string::npos && decimals.empty()) ||
      (whole + decimals).find_first_not_of("0123456789") != std::string::npos) {
    return {};
  }
  decimals.resize(3, '0');
  const int64_t bytes = std::stoll(whole) * 1000 + std::stoll(decimals);
  if (bytes < 1) return {};
  return bytes;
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
  // The size choice, with its value in the field beside it; the rule's item when the stored
  // choice is none of them.
  const Rect size_row = RowRect(kListSizeChoice);
  platform.AddList(kOptionsWindow, kListSizeChoice, {size_row.x, size_row.y, kLeadWidth, size_row.height});
  for (const auto& item : kSizeItems) AppendItem(platform, kListSizeChoice, item.text, item.choice);
  const int64_t choice = AppSettings().OutputSizeChoice.load();
  platform.ListSelect(kOptionsWindow, kListSizeChoice, 0);
  SelectByData(platform, kListSizeChoice, choice);
  platform.AddTextField(kOptionsWindow, kFieldSize, {kFieldX, size_row.y, kFieldWidth, size_row.height},
                        SizeFieldText(choice));

  const int64_t max_bytes = AppSettings().OutputMaxBytes.load();
  const Rect limit_row = RowRect(kCheckMaxBytes);
  platform.AddCheckBox(kOptionsWindow, kCheckMaxBytes, {limit_row.x, limit_row.y, kLeadWidth, limit_row.height},
                       "Dateigröße: höchstens … KB je Bild");
  platform.SetChecked(kOptionsWindow, kCheckMaxBytes, max_bytes > 0);
  platform.AddTextField(kOptionsWindow, kFieldMaxBytes, {kFieldX, limit_row.y, kFieldWidth, limit_row.height},
                        KilobyteText(max_bytes > 0 ? max_bytes : kSuggestedMaxBytes));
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
    StoreSize(SelectedData(platform, window, kListSizeChoice, kSizeByRule), platform.FieldText(window, kFieldSize));
    if (!platform.IsChecked(window, kCheckMaxBytes)) {
      AppSettings().OutputMaxBytes.store(0);
    } else if (const std::optional<int64_t> bytes = KilobytesToBytes(platform.FieldText(window, kFieldMaxBytes))) {
      AppSettings().OutputMaxBytes.store(*bytes);
    }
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
