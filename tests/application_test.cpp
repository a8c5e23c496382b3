// The application shell driven through the scripted platform: main window, menu, dispatch.
#include "app/application.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "support/app_fixture.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { test::UseHomeFolder(home_.path()); }

  int Run() { return RunApplication(platform_); }

  test::TempDir home_;
  ScriptedPlatform platform_;
};

TEST_F(ApplicationTest, MainWindowHasItsGeometryTextsAndMenu) {
  platform_.QueueEvent({EventKind::kControl, kButtonClose, kMainWindow});
  EXPECT_EQ(Run(), 0);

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
  ASSERT_EQ(window.controls.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].id);
    test::ExpectControlGeometry(window.controls[i], expected[i].kind, expected[i].id, expected[i].rect);
    EXPECT_EQ(window.controls[i].text, expected[i].text);
  }

  EXPECT_EQ(window.menu_title, "Pixolind");
  ASSERT_EQ(window.menu.size(), 3u);
  EXPECT_EQ(window.menu[0].id, 59);
  EXPECT_EQ(window.menu[0].text, "Settings");
  EXPECT_EQ(window.menu[1].id, 0);  // separator
  EXPECT_EQ(window.menu[2].id, 60);
  EXPECT_EQ(window.menu[2].text, "Quit (Alt+F4)");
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
    ScriptedPlatform platform;
    platform.QueueEvent({EventKind::kMenu, kMenuAppAbout, 0});     // ignored
    platform.QueueEvent({EventKind::kNone, 0, 0, true});           // a system event for the toolkit only
    platform.QueueEvent({EventKind::kControl, 999, kMainWindow});  // unknown control: progress reset only
    platform.QueueEvent(c.event);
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
  EXPECT_EQ(platform_.ProgressHistory(), (std::vector<int>{0, 0, 0}));
}

TEST_F(ApplicationTest, IdleLoopKeepsPollingUntilQuit) {
  platform_.QuitWhenIdle(20);
  EXPECT_EQ(Run(), 0);
  EXPECT_GE(platform_.PollCount(), 21);
}

}  // namespace
}  // namespace pixolind
