// SPDX-License-Identifier: GPL-3.0-or-later
// The options window: geometry, lists and their item data, the never-bigger check box, the save
// question and its flows.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/application.h"
#include "app/settings.h"
#include "jobs/shrink_jobs.h"
#include "support/app_fixture.h"
#include "support/image_fixtures.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

using test::kUtf8Bom;
using test::ReadFileText;

// Drives the options window against a scripted platform and checks its controls, the settings in
// memory and the text of config.dat. In the direct tests, OptionsWindow(0, 0) opens the window
// from the current settings, the test changes controls, and OptionsWindow(1, kOptionsWindow) asks
// the save question, whose answer has to be queued beforehand. The round trips then reset the
// settings, load the file and open a new window, so what it shows must have come from disk. The
// loop tests queue the same steps as events and let RunApplication handle them up to a quit event.
const char kJpegItem[] = "Outputfileformat: JPEG 2000 (Default, resize & compression)";
const char kPngItem[] = "Outputfileformat: PNG (only resize)";
const char kBaselineJpegItem[] = "Outputfileformat: JPEG baseline (resize & compression)";
const char kWebpItem[] = "Outputfileformat: WebP (resize & compression)";
const char kAvifItem[] = "Outputfileformat: AVIF (resize & compression)";

// Base for both groups of tests. The direct tests call OptionsWindow themselves, without the event
// loop; the loop tests derive from this class and reuse its helpers.
class OptionsWindowTest : public test::SettingsFixture {
 protected:
  // Opens the main window straight on the platform, because no RunApplication is there to do it
  // and the options window is expected to have kMainWindow as its parent.
  void OpenMainWindow() { platform_.OpenWindow(kMainWindow, "Pixolind", 300, 340, 0); }
  int Selected(int list) const { return platform_.ListSelected(kOptionsWindow, list); }
  // Takes list positions, not stored values. Choose(0, 2) picks the first format item, which
  // carries 2 (PNG), and the third quality item, which carries 3.
  void Choose(int format_index, int quality_index) {
    platform_.ListSelect(kOptionsWindow, kListFormat, format_index);
    platform_.ListSelect(kOptionsWindow, kListQuality, quality_index);
  }
};

// Pins the whole window as it looks with untouched settings: ids, positions, texts, item data and
// preselected items. The control indexes used further down are positions in the expected table.
TEST_F(OptionsWindowTest, FirstRunShowsDefaultsInItsGeometry) {
  OpenMainWindow();
  EXPECT_TRUE(OptionsWindow(0, 0));
  const ScriptedPlatform::Window window = platform_.WindowState(kOptionsWindow);
  EXPECT_TRUE(window.open);
  EXPECT_EQ(window.title, "Pixolind Settings");
  EXPECT_EQ(window.width, 560);
  EXPECT_EQ(window.height, 470);
  EXPECT_EQ(window.parent, kMainWindow);

  // An ASSERT, since the code below indexes the controls up to 12 and must not run on with a
  // shorter list.
  ASSERT_EQ(window.controls.size(), 13u);
  const struct {
    const char* kind;
    int id;
    // Rows follow the order in which the window lists its controls, not their ids: the quality
    // list 302 comes before the format list 301, and the button 398 comes first. A control added
    // in between shifts every fixed index after it.
    Rect rect;
  } expected[] = {{"button", 398, {10, 430, 540, 30}},   {"list", 302, {30, 10, 400, 30}},
                  {"list", 301, {30, 60, 400, 30}},      {"checkbox", 303, {30, 110, 400, 30}},
                  {"checkbox", 304, {30, 145, 400, 30}}, {"checkbox", 305, {30, 180, 400, 30}},
                  {"list", 306, {30, 230, 300, 30}},     {"label", 307, {340, 230, 210, 30}},
                  {"checkbox", 308, {30, 265, 400, 30}}, {"list", 309, {30, 315, 370, 30}},
                  {"field", 310, {410, 315, 130, 30}},   {"checkbox", 311, {30, 350, 370, 30}},
                  {"field", 312, {410, 350, 130, 30}}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].id);
    test::ExpectControlGeometry(window.controls[i], expected[i].kind, expected[i].id, expected[i].rect);
  }
  EXPECT_EQ(window.controls[0].text, "Save & Quit");

  const ScriptedPlatform::Control& quality = window.controls[1];
  ASSERT_EQ(quality.items.size(), 10u);
  // n is the quality value itself, one more than the item's position: the item at index 6 reads
  // "Qualität: 7 (Default)" and carries 7.
  for (int n = 1; n <= 10; ++n) {
    const char* mark = n == 7    ? " (Default)"
                       : n == 1  ? " (kleinste Datei)"
                       : n == 10 ? " (bestes Bild, größte Datei)"
                                 : "";
    EXPECT_EQ(quality.items[n - 1], "Qualität: " + std::to_string(n) + mark);
    EXPECT_EQ(quality.item_data[n - 1], n);
  }
  // Position 6 is the item for quality 7, the default that the expected files of the later tests
  // also show.
  EXPECT_EQ(quality.selected, 6);

  const ScriptedPlatform::Control& format = window.controls[2];
  EXPECT_EQ(format.items, (std::vector<std::string>{kPngItem, kJpegItem, kBaselineJpegItem, kWebpItem, kAvifItem}));
  // Position and stored value differ for the first two items: PNG stands first but carries 2, JPEG
  // 2000 stands second and carries 1. That is why position 1 is selected for the default format 1.
  EXPECT_EQ(format.item_data, (std::vector<long long>{2, 1, 3, 4, 5}));
  EXPECT_EQ(format.selected, 1);

  const ScriptedPlatform::Control& never_bigger = window.controls[3];
  EXPECT_EQ(never_bigger.text, "Original behalten, wenn es kleiner ist");
  EXPECT_EQ(never_bigger.value, 0);
  EXPECT_EQ(window.controls[4].text, "Ordner: Unterordner mit schrumpfen");
  EXPECT_EQ(window.controls[4].value, 0);
  EXPECT_EQ(window.controls[5].text, "Ordner: Endungen in jeder Schreibweise (IMG_0001.JPG)");
  EXPECT_EQ(window.controls[5].value, 0);
  const ScriptedPlatform::Control& metadata = window.controls[6];
  EXPECT_EQ(metadata.items,
            (std::vector<std::string>{"Metadaten: keine (Default)", "Metadaten: alle (Datum, Kamera, Autor, Ort)",
                                      "Metadaten: alle außer Ort"}));
  EXPECT_EQ(metadata.selected, 0);
  EXPECT_EQ(window.controls[7].text, "(JPEG 2000: ohne Metadaten)");
  EXPECT_EQ(window.controls[8].text, "Dateidatum des Originals übernehmen");
  EXPECT_EQ(window.controls[8].value, 0);

  const ScriptedPlatform::Control& size = window.controls[9];
  EXPECT_EQ(size.items,
            (std::vector<std::string>{"Größe: wie bisher (÷ 2 bzw. ÷ 3)", "Größe: längste Seite höchstens … Pixel",
                                      "Größe: einpassen in Breite x Höhe (Pixel)", "Größe: Prozent der Seiten"}));
  // Unlike the format list, each size item carries its own position, so the round trip below can
  // use one number for both.
  EXPECT_EQ(size.item_data, (std::vector<long long>{0, 1, 2, 3}));
  EXPECT_EQ(size.selected, 0);
  // The size choice at position 0 has no number of its own, so its field starts empty, while the
  // byte limit's field already offers 500 although its box is off.
  EXPECT_EQ(window.controls[10].text, "");
  EXPECT_EQ(window.controls[11].text, "Dateigröße: höchstens … KB je Bild");
  EXPECT_EQ(window.controls[11].value, 0);
  EXPECT_EQ(window.controls[12].text, "500");
  EXPECT_TRUE(platform_.Alerts().empty());
}

// Stored values select the item carrying them; values no item carries leave the quality list
// at the item for 9 and the format list without a selection.
TEST_F(OptionsWindowTest, StoredValuesSelectTheirItems) {
  // Each row gives the stored format and quality, then the expected positions. 2 and 3 select
  // positions 0 and 2; 6 and 11 are carried by no item and give -1, meaning no selection, and 8,
  // the item for quality 9.
  const struct {
    int64_t encode, rate;
    int format_index, quality_index;
  } cases[] = {{2, 3, 0, 2}, {1, 1, 1, 0},  {1, 10, 1, 9},   {3, 4, 2, 3},  {4, 7, 3, 6},
               {5, 2, 4, 1}, {0, 0, -1, 8}, {-4, -1, -1, 8}, {6, 11, -1, 8}};
  OpenMainWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.encode << " " << c.rate);
    AppSettings().OutputImageEncode = c.encode;
    AppSettings().OutputImageQualiRate = c.rate;
    // The window has to be built anew for each row. Opening it while it is still open only raises
    // it and keeps the old choices, so the new settings would not show.
    platform_.CloseWindow(kOptionsWindow);
    ASSERT_TRUE(OptionsWindow(0, 0));
    EXPECT_EQ(Selected(kListFormat), c.format_index);
    EXPECT_EQ(Selected(kListQuality), c.quality_index);
  }
  // Yes without a format selection stores format 1.
  platform_.QueueAlertAnswer(AlertAnswer::kYes);
  // The last row left 6 and 11 in the settings and the window at -1 and 8. Yes saves what the
  // window shows, so the quality becomes 9, the value of the item at position 8, and not 11.
  OptionsWindow(1, kOptionsWindow);
  EXPECT_EQ(AppSettings().OutputImageEncode, 1);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 9);
}

// Follows one choice the whole way: from the lists through the question into memory and file, back
// through a load into a new window, and finally into the format of a shrunk picture.
TEST_F(OptionsWindowTest, YesStoresTheChoiceAndTheNextShrinkWritesPng) {
  OpenMainWindow();
  OptionsWindow(0, 0);
  Choose(0, 2);  // PNG, quality 3
  platform_.QueueAlertAnswer(AlertAnswer::kYes);
  EXPECT_FALSE(OptionsWindow(1, kOptionsWindow));

  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::kWarningCancelQuestion);
  EXPECT_EQ(alerts[0].heading, "Pixolind Settings");
  EXPECT_EQ(alerts[0].text, "Save the Settings?");
  EXPECT_FALSE(platform_.IsWindowOpen(kOptionsWindow));
  EXPECT_EQ(AppSettings().OutputImageEncode, 2);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 3);
  // Compares the complete file: byte order mark, an empty first line, then the two values.
  // Settings that are still at their defaults and were not in the file before get no line.
  EXPECT_EQ(ReadFileText(ConfigFile()), kUtf8Bom + "\nOutputImageEncode = 2\nOutputImageQualiRate = 3\n");

  // Reopening (as in the next run, after a load) shows the stored values.
  ResetAppSettings();
  // The reset comes first so that the selections checked next can only stem from the file, not
  // from values left in memory.
  SettingsFile(kSettingsLoad, "config.dat");
  OptionsWindow(0, 0);
  EXPECT_EQ(Selected(kListFormat), 0);
  EXPECT_EQ(Selected(kListQuality), 2);

  // This test never enters RunApplication, so it sets up the codecs itself before shrinking.
  test::InitCodecsOnce();
  const std::string source = home_.File("photo.png");
  ASSERT_TRUE(test::WritePngFile(source, test::MakeTestPicture(48, 40)));
  // The target is given without an extension. The stored format decides it, which is why the .png
  // must exist and the .jpg must not.
  ShrinkImageFile(source, home_.File("compres_photo"), CurrentShrinkSettings());
  EXPECT_TRUE(std::filesystem::exists(home_.File("compres_photo.png")));
  EXPECT_FALSE(std::filesystem::exists(home_.File("compres_photo.jpg")));
}

// JPEG, WebP and AVIF, and the check box, through Yes, config.dat and the next run's window.
TEST_F(OptionsWindowTest, NewFormatsAndNeverBiggerRoundTripThroughTheSettingsFile) {
  // The rows build on one another through config.dat, so their order matters. The third row
  // expects OutputNeverBigger = 0 only because the second row wrote the line; run on its own, it
  // would expect no such line.
  const struct {
    int format_index;
    bool never_bigger;
    std::string file;
  } cases[] = {
      {2, false, kUtf8Bom + "\nOutputImageEncode = 3\nOutputImageQualiRate = 7\n"},
      {3, true, kUtf8Bom + "\nOutputImageEncode = 4\nOutputImageQualiRate = 7\nOutputNeverBigger = 1\n"},
      // Once in the file, the setting stays there.
      {3, false, kUtf8Bom + "\nOutputImageEncode = 4\nOutputImageQualiRate = 7\nOutputNeverBigger = 0\n"},
      {4, false, kUtf8Bom + "\nOutputImageEncode = 5\nOutputImageQualiRate = 7\nOutputNeverBigger = 0\n"},
  };
  OpenMainWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(OptionsWindow(0, 0));
    Choose(c.format_index, 6);
    platform_.SetChecked(kOptionsWindow, kCheckNeverBigger, c.never_bigger);
    platform_.QueueAlertAnswer(AlertAnswer::kYes);
    OptionsWindow(1, kOptionsWindow);
    EXPECT_EQ(ReadFileText(ConfigFile()), c.file);

    ResetAppSettings();
    SettingsFile(kSettingsLoad, "config.dat");
    // Adding 1 fits only positions 2 to 4, which carry 3 to 5. A row for PNG or JPEG 2000 would
    // need another mapping, as positions 0 and 1 carry 2 and 1.
    EXPECT_EQ(CurrentShrinkSettings().output_format, c.format_index + 1);
    EXPECT_EQ(CurrentShrinkSettings().never_bigger, c.never_bigger);
    ASSERT_TRUE(OptionsWindow(0, 0));
    EXPECT_EQ(Selected(kListFormat), c.format_index);
    EXPECT_EQ(platform_.IsChecked(kOptionsWindow, kCheckNeverBigger), c.never_bigger);
    // Closes the window on the platform directly, so no save question is asked and the next row
    // starts from the settings just loaded.
    platform_.CloseWindow(kOptionsWindow);
  }
}

// The metadata choice and the file-date check box, through Yes, config.dat (only once off
// their defaults or present) and the next run's window.
TEST_F(OptionsWindowTest, MetadataAndFileDateRoundTripThroughTheSettingsFile) {
  const std::string today = kUtf8Bom + "\nOutputImageEncode = 1\nOutputImageQualiRate = 7\n";
  // Rows run in order on the same file. The second has no OutputKeepFileDate line because that box
  // has never left its default; the last turns both settings back and still expects both lines, as
  // the third row put them there.
  const struct {
    int metadata_index;
    bool keep_date;
    std::string file;
  } cases[] = {
      {0, false, today},
      {2, false, today + "OutputMetadata = 2\n"},
      {1, true, today + "OutputMetadata = 1\nOutputKeepFileDate = 1\n"},
      {0, false, today + "OutputMetadata = 0\nOutputKeepFileDate = 0\n"},  // present: stays
  };
  OpenMainWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(OptionsWindow(0, 0));
    Choose(1, 6);
    platform_.ListSelect(kOptionsWindow, kListMetadata, c.metadata_index);
    platform_.SetChecked(kOptionsWindow, kCheckKeepFileDate, c.keep_date);
    platform_.QueueAlertAnswer(AlertAnswer::kYes);
    OptionsWindow(1, kOptionsWindow);
    EXPECT_EQ(ReadFileText(ConfigFile()), c.file);

    ResetAppSettings();
    SettingsFile(kSettingsLoad, "config.dat");
    // For this list the position is also the stored number: position 2 becomes OutputMetadata = 2.
    EXPECT_EQ(CurrentShrinkSettings().metadata, c.metadata_index);
    EXPECT_EQ(CurrentShrinkSettings().keep_file_date, c.keep_date);
    ASSERT_TRUE(OptionsWindow(0, 0));
    EXPECT_EQ(Selected(kListMetadata), c.metadata_index);
    EXPECT_EQ(platform_.IsChecked(kOptionsWindow, kCheckKeepFileDate), c.keep_date);
    platform_.CloseWindow(kOptionsWindow);
  }
}

// The folder options' check boxes, through Yes, config.dat (only once on or present) and the
// next run's window and folder jobs.
TEST_F(OptionsWindowTest, FolderOptionsRoundTripThroughTheSettingsFile) {
  const std::string today = kUtf8Bom + "\nOutputImageEncode = 1\nOutputImageQualiRate = 7\n";
  // The third row expects FolderIncludeSubfolders = 0 instead of a missing line, because the
  // second row had stored it as 1 in the same file.
  const struct {
    bool subfolders;
    bool any_case;
    std::string file;
  } cases[] = {
      {false, false, today},
      {true, false, today + "FolderIncludeSubfolders = 1\n"},
      {false, true, today + "FolderIncludeSubfolders = 0\nFolderAnyCaseExtensions = 1\n"},
  };
  OpenMainWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(OptionsWindow(0, 0));
    // Format and quality are left alone here, so Yes saves the preselected items, which gives the
    // 1 and 7 in today.
    platform_.SetChecked(kOptionsWindow, kCheckIncludeSubfolders, c.subfolders);
    platform_.SetChecked(kOptionsWindow, kCheckAnyCaseExtensions, c.any_case);
    platform_.QueueAlertAnswer(AlertAnswer::kYes);
    OptionsWindow(1, kOptionsWindow);
    EXPECT_EQ(ReadFileText(ConfigFile()), c.file);

    ResetAppSettings();
    SettingsFile(kSettingsLoad, "config.dat");
    EXPECT_EQ(CurrentShrinkSettings().include_subfolders, c.subfolders);
    EXPECT_EQ(CurrentShrinkSettings().any_case_extensions, c.any_case);
    ASSERT_TRUE(OptionsWindow(0, 0));
    EXPECT_EQ(platform_.IsChecked(kOptionsWindow, kCheckIncludeSubfolders), c.subfolders);
    EXPECT_EQ(platform_.IsChecked(kOptionsWindow, kCheckAnyCaseExtensions), c.any_case);
    platform_.CloseWindow(kOptionsWindow);
  }
}

// The size choice and its field, and the byte limit in KB, through Yes, config.dat and the
// next run's window; a field that does not suit its choice keeps what was stored.
TEST_F(OptionsWindowTest, SizeAndByteLimitRoundTripThroughTheSettingsFile) {
  const std::string today = kUtf8Bom + "\nOutputImageEncode = 1\nOutputImageQualiRate = 7\n";
  // Each row starts from the file of the row before, so numbers of choices no longer active stay:
  // 1600 remains while the second choice adds 1024 and 768. Spaces and a percent sign in the size
  // field are accepted, so " 1600 " gives 1600 and "25%" gives 25. One KB counts as 1000 bytes:
  // "12.5" is stored as 12500. A limit switched off is stored as 0 once its line is in the file.
  const struct {
    int size_index;
    std::string size_field;
    bool limit;
    std::string limit_field;
    std::string file;
    std::string field_after;  // the size field as the next window shows it
  } cases[] = {
      {0, "", false, "500", today, ""},
      {1, " 1600 ", true, "300", today + "OutputSizeChoice = 1\nOutputMaxSide = 1600\nOutputMaxBytes = 300000\n",
       "1600"},
      {2, "1024 x 768", true, "12.5",
       today + "OutputSizeChoice = 2\nOutputMaxSide = 1600\nOutputMaxBytes = 12500\nOutputFitWidth = 1024\n"
               "OutputFitHeight = 768\n",
       "1024x768"},
      {3, "25%", false, "12.5",
       today + "OutputSizeChoice = 3\nOutputMaxSide = 1600\nOutputMaxBytes = 0\nOutputFitWidth = 1024\n"
               "OutputFitHeight = 768\nOutputScalePercent = 25\n",
       "25"},
      // Not a percentage, not a number: the stored choice, its value and the limit stay.
      {3, "250", true, "viel",
       today + "OutputSizeChoice = 3\nOutputMaxSide = 1600\nOutputMaxBytes = 0\nOutputFitWidth = 1024\n"
               "OutputFitHeight = 768\nOutputScalePercent = 25\n",
       "25"},
  };
  OpenMainWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(OptionsWindow(0, 0));
    platform_.ListSelect(kOptionsWindow, kListSizeChoice, c.size_index);
    platform_.SetFieldText(kOptionsWindow, kFieldSize, c.size_field);
    platform_.SetChecked(kOptionsWindow, kCheckMaxBytes, c.limit);
    platform_.SetFieldText(kOptionsWindow, kFieldMaxBytes, c.limit_field);
    platform_.QueueAlertAnswer(AlertAnswer::kYes);
    OptionsWindow(1, kOptionsWindow);
    EXPECT_EQ(ReadFileText(ConfigFile()), c.file);

    ResetAppSettings();
    SettingsFile(kSettingsLoad, "config.dat");
    ASSERT_TRUE(OptionsWindow(0, 0));
    EXPECT_EQ(platform_.ListSelected(kOptionsWindow, kListSizeChoice), c.size_index);
    EXPECT_EQ(platform_.FieldText(kOptionsWindow, kFieldSize), c.field_after);
    const int64_t max_bytes = CurrentShrinkSettings().max_bytes;
    // Expects the box by the loaded limit, not by c.limit. In the last row the box was ticked, but
    // "viel" is no number, the stored 0 stays and the next window shows the box off.
    EXPECT_EQ(platform_.IsChecked(kOptionsWindow, kCheckMaxBytes), max_bytes > 0);
    if (max_bytes > 0) {
      // The stored bytes must turn back into the same KB text: 300000 into "300" and 12500 into
      // "12.5", without trailing zeros. With a limit of 0 the field's text is not checked.
      EXPECT_EQ(platform_.FieldText(kOptionsWindow, kFieldMaxBytes), c.limit_field);
    }
    platform_.CloseWindow(kOptionsWindow);
  }
}

// Stores 2 and 5 on disk first and then picks items carrying 1 and 1, so both values would differ
// if No let a choice through. The window closes all the same, unlike after Cancel.
TEST_F(OptionsWindowTest, NoKeepsTheSettingsInMemoryAndOnDisk) {
  AppSettings().OutputImageEncode = 2;
  AppSettings().OutputImageQualiRate = 5;
  SettingsFile(kSettingsSave, "config.dat");
  const std::string before = ReadFileText(ConfigFile());
  OpenMainWindow();
  OptionsWindow(0, 0);
  Choose(1, 0);
  platform_.QueueAlertAnswer(AlertAnswer::kNo);
  OptionsWindow(1, kOptionsWindow);
  EXPECT_EQ(platform_.Alerts().size(), 1u);
  EXPECT_FALSE(platform_.IsWindowOpen(kOptionsWindow));
  EXPECT_EQ(AppSettings().OutputImageEncode, 2);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 5);
  EXPECT_EQ(ReadFileText(ConfigFile()), before);
}

// Cancel keeps the window open with its choices; they are saved by a later Yes.
TEST_F(OptionsWindowTest, CancelKeepsTheWindowAndItsChoices) {
  OpenMainWindow();
  OptionsWindow(0, 0);
  Choose(0, 2);
  platform_.SetChecked(kOptionsWindow, kCheckNeverBigger, true);
  platform_.QueueAlertAnswer(AlertAnswer::kCancel);
  OptionsWindow(1, kOptionsWindow);
  EXPECT_TRUE(platform_.IsWindowOpen(kOptionsWindow));
  EXPECT_EQ(Selected(kListFormat), 0);
  EXPECT_EQ(Selected(kListQuality), 2);
  EXPECT_TRUE(platform_.IsChecked(kOptionsWindow, kCheckNeverBigger));
  // After Cancel the choice lives only in the window's controls: memory still has the default
  // format and no file was written.
  EXPECT_EQ(AppSettings().OutputImageEncode, 1);
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));

  platform_.QueueAlertAnswer(AlertAnswer::kYes);
  // Asks again on the same window without choosing anew, so the 2, 3 and the ticked box saved here
  // are the choices that outlived the Cancel.
  OptionsWindow(1, kOptionsWindow);
  EXPECT_FALSE(platform_.IsWindowOpen(kOptionsWindow));
  EXPECT_EQ(platform_.Alerts().size(), 2u);
  EXPECT_EQ(AppSettings().OutputImageEncode, 2);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 3);
  EXPECT_TRUE(AppSettings().OutputNeverBigger.load());
}

// The save call without an open window must do nothing: no question, for which no answer is queued
// here, and no settings file.
TEST_F(OptionsWindowTest, ClosedWindowHasNothingToAsk) {
  OpenMainWindow();
  OptionsWindow(1, kOptionsWindow);
  EXPECT_TRUE(platform_.Alerts().empty());
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

// Through the event loop: the close button asks the same question; "Experten Optionen" with
// the window open brings it to the front with its choices; quitting closes it without the
// question.
class OptionsWindowLoopTest : public OptionsWindowTest {
 protected:
  // Makes a choice the first time the options window is seen open.
  void ChooseOnceOpen(int format_index, int quality_index) {
    // The choice has to happen between the event that opens the window and the one that asks to
    // save, so it runs from the poll hook. The done flag lives inside the lambda, hence mutable.
    // It limits the choice to one time; otherwise later polls would set the lists again and hide a
    // window that had lost its choices.
    platform_.SetPollHook([this, format_index, quality_index, done = false]() mutable {
      if (!done && platform_.IsWindowOpen(kOptionsWindow)) {
        Choose(format_index, quality_index);
        done = true;
      }
    });
  }
  void Queue(EventKind kind, int id, int window) { platform_.QueueEvent({kind, id, window}); }
};

// Everything is queued before RunApplication, which returns only after the quit event. One answer
// is enough, since Yes closes the window and the quit that follows finds nothing to ask.
TEST_F(OptionsWindowLoopTest, CloseButtonAsksTheSameQuestion) {
  ChooseOnceOpen(0, 2);
  Queue(EventKind::kControl, kButtonOptions, kMainWindow);
  Queue(EventKind::kCloseRequest, 0, kOptionsWindow);
  Queue(EventKind::kMenu, kMenuQuit, kMainWindow);
  platform_.QueueAlertAnswer(AlertAnswer::kYes);
  EXPECT_EQ(RunApplication(platform_), 0);
  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].text, "Save the Settings?");
  EXPECT_EQ(AppSettings().OutputImageEncode, 2);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 3);
  EXPECT_EQ(ReadFileText(ConfigFile()), kUtf8Bom + "\nOutputImageEncode = 2\nOutputImageQualiRate = 3\n");
}

TEST_F(OptionsWindowLoopTest, ReopeningKeepsTheChoices) {
  ChooseOnceOpen(0, 0);
  Queue(EventKind::kControl, kButtonOptions, kMainWindow);
  Queue(EventKind::kMenu, kMenuSettings, kMainWindow);  // the open window comes to the front
  Queue(EventKind::kControl, kButtonOptions, kMainWindow);
  Queue(EventKind::kControl, kButtonSaveAndQuit, kOptionsWindow);
  Queue(EventKind::kMenu, kMenuQuit, kMainWindow);
  platform_.QueueAlertAnswer(AlertAnswer::kYes);
  RunApplication(platform_);
  EXPECT_EQ(platform_.Alerts().size(), 1u);
  // Of the three opening events the first creates the window and the other two raise it, hence 2.
  // The count can still be read after the window was closed.
  EXPECT_EQ(platform_.WindowState(kOptionsWindow).raised, 2);
  EXPECT_EQ(AppSettings().OutputImageEncode, 2);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 1);
}

// Escape in the options window is its close request (the Qt backend's test shows that): the
// question, and Cancel keeps the window open through the loop.
TEST_F(OptionsWindowLoopTest, CancelledCloseRequestKeepsTheWindowOpen) {
  // Positions 3 and 9 carry format 4 and quality 10, the values expected at the end.
  ChooseOnceOpen(3, 9);
  Queue(EventKind::kControl, kButtonOptions, kMainWindow);
  Queue(EventKind::kCloseRequest, 0, kOptionsWindow);
  Queue(EventKind::kCloseRequest, 0, kOptionsWindow);
  Queue(EventKind::kMenu, kMenuQuit, kMainWindow);
  // Answers are used up in the order they were queued: the first close request gets Cancel, the
  // second gets Yes. The second question can only appear if the window was still open, so the two
  // alerts prove that Cancel kept it.
  platform_.QueueAlertAnswer(AlertAnswer::kCancel);
  platform_.QueueAlertAnswer(AlertAnswer::kYes);
  RunApplication(platform_);
  EXPECT_EQ(platform_.Alerts().size(), 2u);
  EXPECT_EQ(AppSettings().OutputImageEncode, 4);
  EXPECT_EQ(AppSettings().OutputImageQualiRate, 10);
}

TEST_F(OptionsWindowLoopTest, QuitWhileOpenClosesWithoutTheQuestion) {
  for (const int quit : {kMenuQuit, kMenuAppQuit}) {
    SCOPED_TRACE(quit);
    // A new platform for each quit command, so that windows, alerts and events of the first pass
    // cannot affect the second.
    ScriptedPlatform platform;
    SetCurrentPlatform(&platform);
    platform.QueueEvent({EventKind::kMenu, kMenuAppPreferences, 0});
    platform.QueueEvent({EventKind::kMenu, quit, kMainWindow});
    EXPECT_EQ(RunApplication(platform), 0);
    // The platform keeps the window's record after closing. Without this check the next one would
    // also pass if the window had never opened.
    EXPECT_TRUE(platform.WindowState(kOptionsWindow).id == kOptionsWindow);  // it was opened
    EXPECT_FALSE(platform.IsWindowOpen(kOptionsWindow));
    EXPECT_TRUE(platform.Alerts().empty());
    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  }
}

}  // namespace
}  // namespace pixolind
