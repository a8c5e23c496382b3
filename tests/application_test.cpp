// SPDX-License-Identifier: GPL-3.0-or-later
// The application shell driven through the scripted platform: main window, menu, dispatch.
#include "app/application.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/settings.h"
#include "support/app_fixture.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

// Drives RunApplication from start to shutdown with no real toolkit. A test queues events and
// alert answers on a ScriptedPlatform, runs the loop to its end, then reads back what the platform
// recorded: windows, alerts, progress values and poll counts. The script has to contain a way to
// quit, because the loop runs until one arrives. Settings are shared by the whole process, so
// tests that depend on them reset and save them first. The command line table at the end needs no
// platform and checks the parser alone.
class ApplicationTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts with its own temporary home
  // folder, set before the application runs.
  void SetUp() override { test::UseHomeFolder(home_.path()); }

  int Run() { return RunApplication(platform_); }

  test::TempDir home_;
  ScriptedPlatform platform_;
};

TEST_F(ApplicationTest, MainWindowHasItsGeometryTextsAndMenu) {
  // Queued before Run(), which returns only after a quit action has been handled.
  platform_.QueueEvent({EventKind::kControl, kButtonClose, kMainWindow});
  EXPECT_EQ(Run(), 0);

  // Read after the loop has ended: the platform keeps a closed window's texts and controls, and
  // only its open flag changes.
  const ScriptedPlatform::Window window = platform_.WindowState(kMainWindow);
  EXPECT_EQ(window.title, "Pixolind");
  EXPECT_EQ(window.width, 300);
  EXPECT_EQ(window.height, 340);
  EXPECT_FALSE(window.open);  // closed at shutdown

  struct Expected {
    const char* kind;
    int id;
    Rect rect;
    const char* text;
  };
  // In the order the window creates its controls. The ids are plain numbers, not the constants of
  // window_ids.h, so renumbering a constant shows up here. The rectangles are x, y, width, height:
  // a button at 25 that is 250 wide leaves 25 on the right of the 300 wide window.
  const Expected expected[] = {
      {"progress", 1, {5, 90, 290, 10}, ""},
      {"label",
       10,
       {5, 5, 290, 80},
       "Diese Blitzmaus APP schrumpft Bilder in der Datengröße massiv zusammen! Bildgröße wird verkleinert & die "
       "Speicherung erfolgt in JPEG2000 (Datenkopie! - Original bleibt erhalten)"},
      {"button", 2, {25, 110, 250, 35}, "Einzelnes Bild schrumpfen"},
      {"button", 3, {25, 150, 250, 35}, "Ordner mit Bilder schrumpfen"},
      {"button", 4, {25, 220, 250, 35}, "Experten Optionen"},
      {"button", 5, {25, 260, 250, 35}, "Schließen"},
      {"label", 11, {5, 300, 290, 30}, kCreditLine},
  };
  // Fatal on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(window.controls.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].id);
    test::ExpectControlGeometry(window.controls[i], expected[i].kind, expected[i].id, expected[i].rect);
    EXPECT_EQ(window.controls[i].text, expected[i].text);
  }

  EXPECT_EQ(window.menu_title, "Pixolind");
  // The separator counts as an entry, and kMenuCancelJob is not in this menu.
  ASSERT_EQ(window.menu.size(), 3u);
  EXPECT_EQ(window.menu[0].id, 59);
  EXPECT_EQ(window.menu[0].text, "Settings");
  EXPECT_EQ(window.menu[0].shortcut, "Ctrl+,");
  EXPECT_EQ(window.menu[1].id, 0);  // separator
  EXPECT_EQ(window.menu[2].id, 60);
  EXPECT_EQ(window.menu[2].text, "Quit (Alt+F4)");
  EXPECT_EQ(window.menu[2].shortcut, "Ctrl+Q");
  // These indices are positions in the table above, not ids. They agree for 2 to 4, but position 0
  // has id 1 and position 1 has id 10.
  EXPECT_EQ(window.controls[2].shortcut, "Ctrl+O");
  EXPECT_EQ(window.controls[3].shortcut, "Ctrl+Shift+O");
  EXPECT_EQ(window.controls[4].shortcut, "");
}

// The sentence names the format the settings choose, at start and once the options saved another.
TEST_F(ApplicationTest, DescriptionNamesTheChosenFormat) {
  const std::string start =
      "Diese Blitzmaus APP schrumpft Bilder in der Datengröße massiv zusammen! Bildgröße wird verkleinert & die ";
  // Formats 1 to 4 each have a name; 9 stands for a value without one, where the sentence sends
  // the user to the options instead.
  const struct {
    int64_t format;
    std::string text;
  } cases[] = {
      {1, start + "Speicherung erfolgt in JPEG2000 (Datenkopie! - Original bleibt erhalten)"},
      {2, start + "Speicherung erfolgt in PNG (Datenkopie! - Original bleibt erhalten)"},
      {3, start + "Speicherung erfolgt in JPEG (Datenkopie! - Original bleibt erhalten)"},
      {4, start + "Speicherung erfolgt in WebP (Datenkopie! - Original bleibt erhalten)"},
      {9, start + "Speicherung braucht ein Format aus den Experten Optionen (Datenkopie! - Original bleibt erhalten)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // The settings outlive each round, so they return to their defaults before the one value under
    // test is set and saved.
    ResetAppSettings();
    AppSettings().OutputImageEncode = c.format;
    ASSERT_TRUE(SettingsFile(kSettingsSave, "config.dat"));
    // A fresh platform for each round, so that the window state read below comes from this run
    // alone.
    ScriptedPlatform platform;
    platform.QueueEvent({EventKind::kControl, kButtonClose, kMainWindow});
    RunApplication(platform);
    const ScriptedPlatform::Window window = platform.WindowState(kMainWindow);
    EXPECT_EQ(platform.FindControl(window, kLabelDescription)->text, c.text);
  }

  // The options window saves PNG (its first item): the sentence follows.
  platform_.QueueEvent({EventKind::kControl, kButtonOptions, kMainWindow});
  // Handled only after the event before it has opened the options window; the order of the queue
  // matters.
  platform_.QueueEvent({EventKind::kControl, kButtonSaveAndQuit, kOptionsWindow});
  // One pass with nothing to dispatch between saving the options and closing the main window.
  platform_.QueueEvent({EventKind::kNone, 0, 0, true});
  platform_.QueueEvent({EventKind::kControl, kButtonClose, kMainWindow});
  // The alert comes up while the loop is running, so its answer must be waiting beforehand.
  platform_.QueueAlertAnswer(AlertAnswer::kYes);
  // The list does not exist until the loop has opened the options window, so the choice is made
  // from inside the loop. Repeating it on later polls selects the same item again.
  platform_.SetPollHook([this] {
    if (platform_.IsWindowOpen(kOptionsWindow)) platform_.ListSelect(kOptionsWindow, kListFormat, 0);
  });
  Run();
  const ScriptedPlatform::Window window = platform_.WindowState(kMainWindow);
  // List positions are not format numbers: item 0 is PNG, which is format 2 and cases[1]. The loop
  // above saved format 9 last, so the PNG sentence can only come from the options window.
  EXPECT_EQ(platform_.FindControl(window, kLabelDescription)->text, cases[1].text);
}

// A reveal that nothing could show says where the outputs are.
TEST_F(ApplicationTest, FailedRevealNamesTheFolder) {
  Event failed{EventKind::kRevealFailed, 0, 0};
  failed.paths = {"/home/a/Fotos/_compressOUT/"};
  platform_.QueueEvent(failed);
  platform_.QueueEvent({EventKind::kControl, kButtonClose, kMainWindow});
  Run();
  const auto alerts = platform_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::kNotice);
  EXPECT_EQ(alerts[0].heading, "Pixolind");
  // The folder is appended exactly as the event carried it, with its trailing slash.
  EXPECT_EQ(alerts[0].text,
            "Kein Dateimanager konnte das Verzeichnis öffnen.\r Die Bilder sind gespeichert unter: "
            "/home/a/Fotos/_compressOUT/");
}

// Every quit action ends the loop with status 0; other events before it do not.
TEST_F(ApplicationTest, QuitActionsEndTheLoop) {
  const struct {
    const char* name;
    Event event;
  } cases[] = {
      {"Schließen", {EventKind::kControl, kButtonClose, kMainWindow}},
      {"close button", {EventKind::kCloseRequest, 0, kMainWindow}},
      {"menu Quit", {EventKind::kMenu, kMenuQuit, kMainWindow}},
      {"application quit request", {EventKind::kMenu, kMenuAppQuit, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves an unread event behind in its queue, so the platform cannot be shared
    // between cases.
    ScriptedPlatform platform;
    platform.QueueEvent({EventKind::kMenu, kMenuAppAbout, 0});     // ignored
    platform.QueueEvent({EventKind::kNone, 0, 0, true});           // a system event for the toolkit only
    platform.QueueEvent({EventKind::kControl, 999, kMainWindow});  // unknown control: progress reset only
    platform.QueueEvent(c.event);
    // Would open a file chooser if the loop went on; the empty chooser list below proves that it
    // stopped.
    platform.QueueEvent({EventKind::kControl, kButtonSingleImage, kMainWindow});  // never reached
    EXPECT_EQ(RunApplication(platform), 0);
    EXPECT_FALSE(platform.IsWindowOpen(kMainWindow));
    EXPECT_TRUE(platform.Choosers().empty());
  }
}

TEST_F(ApplicationTest, EveryControlEventResetsTheProgressBarFirst) {
  platform_.QueueEvent({EventKind::kControl, kListQuality, kOptionsWindow});
  platform_.QueueEvent({EventKind::kControl, kListFormat, kOptionsWindow});
  platform_.QueueEvent({EventKind::kControl, kButtonClose, kMainWindow});
  Run();
  // One zero for each of the three control events, the closing one included, and none from start
  // or shutdown.
  EXPECT_EQ(platform_.ProgressHistory(), (std::vector<int>{0, 0, 0}));
}

// Idle, the loop waits for events in the toolkit instead of polling again at once.
TEST_F(ApplicationTest, IdleLoopWaitsUntilQuit) {
  platform_.QuitWhenIdle(20);
  EXPECT_EQ(Run(), 0);
  // Twenty idle rounds plus the poll that brings the quit make 21. Lower bounds leave room for
  // extra passes.
  EXPECT_GE(platform_.PollCount(), 21);
  EXPECT_GE(platform_.WaitCount(), 20);
}

TEST(ProgramCommandLineTest, OptionsAndPaths) {
  using Action = ProgramCommandLine::Action;
  // A lone "-" is a path, and "--" turns everything after it into paths. The first of --help and
  // --version wins, even after an unknown option. Without either, the first unknown option is the
  // one reported, and the paths come back empty although a.jpg preceded it.
  const struct {
    const char* name;
    std::vector<std::string> args;
    Action action;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"nothing", {}, Action::kRun, {}, ""},
      {"paths", {"a.jpg", "Fotos", "-"}, Action::kRun, {"a.jpg", "Fotos", "-"}, ""},
      {"help", {"a.jpg", "--help"}, Action::kHelp, {"a.jpg"}, ""},
      {"version", {"--version", "--help"}, Action::kVersion, {}, ""},
      {"help after an unknown option", {"--frobnicate", "--help"}, Action::kHelp, {}, ""},
      {"after --", {"--", "--help", "-x.jpg"}, Action::kRun, {"--help", "-x.jpg"}, ""},
      {"unknown long option",
       {"a.jpg", "--frobnicate", "-q"},
       Action::kUsageError,
       {},
       "unrecognized option '--frobnicate'"},
      {"unknown short option", {"-q"}, Action::kUsageError, {}, "invalid option -- 'q'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramCommandLine command = ParseProgramCommandLine(c.args);
    EXPECT_EQ(command.action, c.action);
    // For help and version only the action is compared, so the paths in those rows are not
    // checked.
    if (c.action == Action::kHelp || c.action == Action::kVersion) continue;
    EXPECT_EQ(command.paths, c.paths);
    EXPECT_EQ(command.error, c.error);
  }
  EXPECT_EQ(ProgramVersionText(), std::string("pixolind ") + PIXOLIND_VERSION + "\n");
}

}  // namespace
}  // namespace pixolind
