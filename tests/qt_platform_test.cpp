// SPDX-License-Identifier: GPL-3.0-or-later
// The Qt backend on the offscreen platform: windows, controls and menu as the program builds
// them, the events they report, list semantics, and alerts, progress and choosers driven from
// timers (modal dialogs run their own event loop) and from a worker thread.
#include "platform/qt/qt_platform.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "app/app_state.h"
#include "app/settings.h"
#include "support/test_support.h"

namespace pixolind {
namespace {

namespace fs = std::filesystem;

// One application object for the whole test program, made before and destroyed after all tests.
class QtEnvironment : public ::testing::Environment {
 public:
  // Qt chooses its platform plugin while the application object is made, so the variable has to be
  // set before CreateQtPlatform. A value already in the environment wins, which lets the tests run
  // on another platform.
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    platform = CreateQtPlatform(argc_, argv_);
  }
  // Destroys the application object here, at a defined point after the last test, and not during
  // static destruction, when Qt's own globals may be going away.
  void TearDown() override { platform.reset(); }

  static inline std::unique_ptr<Platform> platform;

 private:
  // A QApplication keeps referring to argc and argv as long as it lives, so they are members and
  // not locals of SetUp. The name takes 16 characters and its terminating zero, hence the 17.
  int argc_ = 1;
  char name_[17] = "qt_platform_test";
  char* argv_[2] = {name_, nullptr};
};

// The initializer runs before main, which registers the environment before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Compares kind, id and window only. Tests that care about `paths` or `busy` look at those fields
// themselves.
bool SameEvent(const Event& a, const Event& b) { return a.kind == b.kind && a.id == b.id && a.window == b.window; }

std::string Describe(const Event& event) {
  return "kind " + std::to_string(static_cast<int>(event.kind)) + " id " + std::to_string(event.id) + " window " +
         std::to_string(event.window);
}

// Finds a window through the object name the backend gives it, "window-1" for id 1. Child windows
// are found too, since Qt counts a dialog with a parent among the top-level widgets. The result is
// null once the window is destroyed.
QWidget* WindowWidget(int id) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QStringLiteral("window-%1").arg(id)) return widget;
  }
  return nullptr;
}

template <typename T>
T* Control(int window, int id) {
  // Null comes back for an unknown window, an unknown id, and also for a control of another class,
  // because findChild filters by T. Callers that use the result directly rely on the control
  // having been added before.
  QWidget* owner = WindowWidget(window);
  return owner ? owner->findChild<T*>(QStringLiteral("control-%1").arg(id)) : nullptr;
}

// Drives whatever modal dialog is open from a timer, since the dialog blocks the calling code.
// `step` runs on every tick while a modal widget is open and returns true once it closed it;
// a dialog that opens after that (a chooser's complaint) is a failure and gets closed.
class ModalDriver {
 public:
  // The timer ticks only while an event loop runs, which during a modal call is the dialog's own
  // loop. So a driver is made before the blocking call and does its work inside it.
  explicit ModalDriver(std::function<bool(QWidget*)> step) : step_(std::move(step)) {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      // There may be no dialog yet, or one that is not shown so far; such ticks do nothing and the
      // next one looks again.
      auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!modal || !modal->isVisible()) return;
      if (!finished_) {
        // A step that returns false is called again on the next tick, 5 ms later. That lets a step
        // wait for something, such as a directory being loaded, without blocking the dialog's
        // loop.
        finished_ = step_(modal);
        return;
      }
      // Reporting alone would leave the test hanging in the dialog's loop, so the unexpected
      // dialog is also rejected.
      ADD_FAILURE() << "unexpected dialog " << modal->windowTitle().toStdString();
      modal->reject();
    });
    timer_.start(5);
  }

 private:
  QTimer timer_;
  std::function<bool(QWidget*)> step_;
  bool finished_ = false;
};

// What an answered message box showed.
struct SeenBox {
  // Stays false if no box was answered, which separates a box that never appeared from one that
  // showed default values.
  bool seen = false;
  bool on_gui_thread = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<QMessageBox::StandardButton> buttons;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// Answers the next message box with `button` and records it in `seen`.
std::unique_ptr<ModalDriver> AnswerBox(QMessageBox::StandardButton button, SeenBox& seen) {
  // The driver is held by pointer because its timer's handler keeps `this` and a QTimer can't be
  // moved. `seen` is captured by reference and has to outlive the driver, so callers declare it
  // first.
  return std::make_unique<ModalDriver>([button, &seen](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) return false;
    seen.seen = true;
    seen.on_gui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    // The order of a box's buttons follows the layout of the platform style. Sorting makes the
    // list comparable; the expected list is sorted the same way.
    for (QAbstractButton* candidate : box->buttons()) seen.buttons.push_back(box->standardButton(candidate));
    std::sort(seen.buttons.begin(), seen.buttons.end());
    if (box->defaultButton()) seen.default_button = box->standardButton(box->defaultButton());
    // Everything is recorded before the click, because the click ends the box and lets the blocked
    // ShowAlert call return.
    box->button(button)->click();
    return true;
  });
}

class QtPlatformTest : public ::testing::Test {
 protected:
  // All tests share one platform object, so events left over from an earlier test are removed
  // before this one starts to count its own.
  void SetUp() override {
    ASSERT_NE(QtEnvironment::platform, nullptr);
    Drain();
  }
  // Runs after failed tests too, so a window left open by an early return does not reach the next
  // test. Tests that open other ids have to close them themselves.
  void TearDown() override {
    platform().CloseWindow(3);
    platform().CloseWindow(1);
    Drain();
  }

  static Platform& platform() { return *QtEnvironment::platform; }

  // Polls until a poll reports nothing at all (an idle program sleeps then); returns the
  // events met on the way.
  static std::vector<Event> Drain() {
    std::vector<Event> events;
    // The bound turns a poll that stays busy forever into a test failure instead of a hang.
    for (int i = 0; i < 1000; ++i) {
      const Event event = platform().PollEvent();
      if (event.kind != EventKind::kNone) {
        // An event is collected and polling goes on. A result without an event but with `busy` set
        // means the poll still did some work, so that does not end the loop either.
        events.push_back(event);
      } else if (!event.busy) {
        return events;
      }
    }
    ADD_FAILURE() << "the poll never became idle";
    return events;
  }

  // Draining consumes the queue, so each call checks just the events since the last drain. An
  // empty list states that nothing was reported. The sizes are asserted first because the loop
  // indexes both lists.
  static void ExpectEvents(const std::vector<Event>& expected) {
    const std::vector<Event> got = Drain();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(SameEvent(got[i], expected[i])) << Describe(got[i]);
  }

  // The main window of the program, built through the interface as the program builds it.
  static void BuildMainWindow() {
    // A failed ASSERT in this helper returns from the helper alone; the calling test goes on and
    // may then find controls missing.
    ASSERT_TRUE(platform().OpenWindow(1, "Pixolind", 300, 340, 0));
    ASSERT_TRUE(platform().CreateMenu(1, "Pixolind", {{59, "Settings"}, {0, ""}, {60, "Quit (Alt+F4)"}}));
    // The progress bar is added first although its id is not the lowest on screen. The geometry
    // test compares the content's children in creation order, so a changed order here needs the
    // same change in its table.
    ASSERT_TRUE(platform().AddProgressBar(1, 1, {5, 90, 290, 10}));
    ASSERT_TRUE(platform().AddLabel(1, 10, {5, 5, 290, 80}, kDescription));
    ASSERT_TRUE(platform().AddButton(1, 2, {25, 110, 250, 35}, "Einzelnes Bild schrumpfen"));
    ASSERT_TRUE(platform().AddButton(1, 3, {25, 150, 250, 35}, "Ordner mit Bilder schrumpfen"));
    ASSERT_TRUE(platform().AddButton(1, 4, {25, 220, 250, 35}, "Experten Optionen"));
    ASSERT_TRUE(platform().AddButton(1, 5, {25, 260, 250, 35}, "Schließen"));
    ASSERT_TRUE(platform().AddLabel(1, 11, {5, 300, 290, 30}, "Pixolind – by the Pixolind developers"));
  }

  static constexpr const char* kDescription =
      "Diese Blitzmaus APP schrumpft Bilder in der Datengröße massiv zusammen! Bildgröße wird verkleinert & die "
      "Speicherung erfolgt in JPEG2000 (Datenkopie! - Original bleibt erhalten)";
};

TEST_F(QtPlatformTest, MainWindowHasItsGeometryTextsAndMenu) {
  BuildMainWindow();
  Drain();  // as the program's loop does: pending layout work settles the window's size
  QWidget* window = WindowWidget(1);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Pixolind"));
  EXPECT_TRUE(window->isVisible());
  // The size passed to OpenWindow is that of the content area. The window itself also holds the
  // menu bar and is therefore not compared with 300 by 340.
  EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("content"))->size(), QSize(300, 340));
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  // Centres are integer points, so halving an odd size can shift one by a pixel; a total distance
  // of 1 is accepted for that.
  EXPECT_LE((window->frameGeometry().center() - window->screen()->availableGeometry().center()).manhattanLength(), 1);

  struct Expected {
    int id;
    const char* kind;
    QRect rect;
    QString text;
  };
  // Rows follow the creation order in BuildMainWindow, not the ids, because row i is compared with
  // child i. The progress bar has no text to compare.
  const Expected expected[] = {
      {1, "QProgressBar", {5, 90, 290, 10}, {}},
      {10, "QLabel", {5, 5, 290, 80}, QString::fromUtf8(kDescription)},
      {2, "QPushButton", {25, 110, 250, 35}, QStringLiteral("Einzelnes Bild schrumpfen")},
      {3, "QPushButton", {25, 150, 250, 35}, QStringLiteral("Ordner mit Bilder schrumpfen")},
      {4, "QPushButton", {25, 220, 250, 35}, QStringLiteral("Experten Optionen")},
      {5, "QPushButton", {25, 260, 250, 35}, QString::fromUtf8("Schließen")},
      {11, "QLabel", {5, 300, 290, 30}, QString::fromUtf8("Pixolind – by the Pixolind developers")},
  };
  // Creation order is the order of the content's children.
  const QList<QWidget*> children =
      window->findChild<QWidget*>(QStringLiteral("content"))->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  // The exact count also catches extra helper widgets placed directly in the content area, which
  // would shift every later row.
  ASSERT_EQ(children.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& want = expected[i];
    SCOPED_TRACE(want.id);
    QWidget* control = children[static_cast<qsizetype>(i)];
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->objectName(), QStringLiteral("control-%1").arg(want.id));
    // Compares the exact class name, so a subclass with its own meta-object would fail here
    // although the casts below would accept it.
    EXPECT_STREQ(control->metaObject()->className(), want.kind);
    EXPECT_EQ(control->geometry(), want.rect);
    EXPECT_TRUE(control->isVisible());
    if (auto* label = qobject_cast<QLabel*>(control)) {
      EXPECT_EQ(label->text(), want.text);
      EXPECT_EQ(label->alignment(), Qt::AlignCenter);
      EXPECT_TRUE(label->wordWrap());
      EXPECT_EQ(label->frameShape(), QFrame::NoFrame);
      EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
      EXPECT_EQ(button->text(), want.text);
    } else if (auto* bar = qobject_cast<QProgressBar*>(control)) {
      EXPECT_EQ(bar->minimum(), 0);
      EXPECT_EQ(bar->maximum(), 100);
      EXPECT_EQ(bar->value(), 0);
      EXPECT_EQ(bar->orientation(), Qt::Horizontal);
      EXPECT_FALSE(bar->isTextVisible());
    }
  }

  auto* menu_bar = window->findChild<QMenuBar*>();
  ASSERT_NE(menu_bar, nullptr);
  ASSERT_EQ(menu_bar->actions().size(), 1);
  QMenu* menu = menu_bar->actions()[0]->menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->title(), QStringLiteral("Pixolind"));
  const QList<QAction*> items = menu->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), QStringLiteral("Settings"));
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2]->text(), QStringLiteral("Quit (Alt+F4)"));
  // "(Alt+F4)" is part of the item's text only. This menu was built without shortcuts, and the
  // backend must not derive one from the text.
  for (QAction* item : items) EXPECT_TRUE(item->shortcut().isEmpty());
  ExpectEvents({});
}

TEST_F(QtPlatformTest, CloseButtonOnlyRequestsClosing) {
  BuildMainWindow();
  // A QPointer turns null when its widget is destroyed. That tells a window that is really gone
  // from one that is merely hidden.
  QPointer<QWidget> window = WindowWidget(1);
  ASSERT_FALSE(window.isNull());
  // close() returns false when the close event is ignored: the backend turns it into a request and
  // leaves it to the program to call CloseWindow.
  EXPECT_FALSE(window->close());
  ExpectEvents({{EventKind::kCloseRequest, 0, 1}});
  EXPECT_TRUE(platform().IsWindowOpen(1));
  EXPECT_TRUE(window->isVisible());

  platform().CloseWindow(1);
  EXPECT_FALSE(platform().IsWindowOpen(1));
  EXPECT_TRUE(window.isNull());
  // Closing through the interface is the program's own act, so it must not come back as a close
  // request.
  ExpectEvents({});
}

TEST_F(QtPlatformTest, ChildWindowStaysOverItsParentAndGoesWithIt) {
  BuildMainWindow();
  // The last argument is the parent's id, and no window 9 is open. The main window passes 0 there
  // and gets no parent.
  EXPECT_FALSE(platform().OpenWindow(4, "Pixolind Settings", 560, 300, 9)) << "unknown parent";
  ASSERT_TRUE(platform().OpenWindow(3, "Pixolind Settings", 560, 300, 1));
  QPointer<QWidget> child = WindowWidget(3);
  ASSERT_FALSE(child.isNull());
  EXPECT_EQ(child->parentWidget(), WindowWidget(1));
  EXPECT_EQ(child->windowType(), Qt::Dialog);
  // The child is a dialog by window type but blocks nothing: the main window keeps taking input
  // while it is open.
  EXPECT_EQ(child->windowModality(), Qt::NonModal);
  EXPECT_EQ(child->findChild<QWidget*>(QStringLiteral("content"))->size(), QSize(560, 300));
  EXPECT_LE((child->frameGeometry().center() - WindowWidget(1)->frameGeometry().center()).manhattanLength(), 1);
  EXPECT_FALSE(child->close());
  ExpectEvents({{EventKind::kCloseRequest, 0, 3}});

  // Opening it again replaces it.
  ASSERT_TRUE(platform().OpenWindow(3, "Pixolind Settings", 560, 300, 1));
  // The old widget has to be destroyed, not just hidden, since a second widget named "window-3"
  // would make lookups by name ambiguous.
  EXPECT_TRUE(child.isNull());
  child = WindowWidget(3);
  ASSERT_FALSE(child.isNull());

  platform().CloseWindow(1);
  EXPECT_FALSE(platform().IsWindowOpen(3));
  EXPECT_TRUE(child.isNull());
}

TEST_F(QtPlatformTest, ButtonsListsAndMenuItemsReportEvents) {
  BuildMainWindow();
  ASSERT_TRUE(platform().OpenWindow(3, "Pixolind Settings", 560, 300, 1));
  ASSERT_TRUE(platform().AddButton(3, 398, {10, 260, 540, 30}, "Save & Quit"));
  ASSERT_TRUE(platform().AddList(3, 302, {30, 10, 400, 30}));
  // Each index equals the current count, so the items are appended: 0, 1 and 2 for the three
  // texts.
  for (int n = 1; n <= 3; ++n) platform().ListInsert(3, 302, n - 1, "Qualität: " + std::to_string(n));
  platform().ListSelect(3, 302, 0);
  ExpectEvents({});  // the program's own selection is silent

  Control<QPushButton>(1, 2)->click();
  Control<QPushButton>(3, 398)->click();
  // A user's choice in the list: the arrow key moves the selection and reports it.
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  // Sending the key straight to the list avoids depending on keyboard focus. The selection goes
  // from item 0 to item 1, which ListSelected confirms below.
  QApplication::sendEvent(Control<QComboBox>(3, 302), &down);
  QList<QAction*> items = WindowWidget(1)->findChild<QMenuBar*>()->actions()[0]->menu()->actions();
  // Item 1 is the separator, so index 2 is Quit with id 60 and index 0 is Settings with id 59.
  // Triggering them in reverse shows that events keep the order of the actions, not of the menu.
  items[2]->trigger();
  items[0]->trigger();
  ExpectEvents({{EventKind::kControl, 2, 1},
                {EventKind::kControl, 398, 3},
                {EventKind::kControl, 302, 3},
                {EventKind::kMenu, 60, 1},
                {EventKind::kMenu, 59, 1}});
  EXPECT_EQ(platform().ListSelected(3, 302), 1);

  // "&" is a plain character, not a keyboard mnemonic.
  EXPECT_EQ(Control<QPushButton>(3, 398)->text(), QStringLiteral("Save && Quit"));
  // Qt would turn a single "&" into an Alt shortcut for the following character; the doubled one
  // in the text keeps this empty.
  EXPECT_TRUE(Control<QPushButton>(3, 398)->shortcut().isEmpty());
}

// Check boxes change without events; a drop of local files and folders on a window that takes
// drops is one event with the paths in order, anything else is not taken.
TEST_F(QtPlatformTest, CheckBoxesAndDrops) {
  BuildMainWindow();
  ASSERT_TRUE(platform().AddCheckBox(1, 20, {5, 60, 290, 20}, "Unterordner & mehr"));
  EXPECT_FALSE(platform().IsChecked(1, 20));
  // click() takes the same way as a user's click, whereas SetChecked below is the program's own
  // change. Neither may leave an event in the queue.
  Control<QCheckBox>(1, 20)->click();
  EXPECT_TRUE(platform().IsChecked(1, 20));
  platform().SetChecked(1, 20, false);
  EXPECT_FALSE(Control<QCheckBox>(1, 20)->isChecked());
  EXPECT_EQ(Control<QCheckBox>(1, 20)->text(), QStringLiteral("Unterordner && mehr"));
  // Text fields too: typing is no event, the text is read back as typed (UTF-8).
  ASSERT_TRUE(platform().AddTextField(1, 21, {5, 90, 190, 30}, "1920x1080"));
  EXPECT_EQ(platform().FieldText(1, 21), "1920x1080");
  Control<QLineEdit>(1, 21)->setText(QString::fromUtf8("12,5 KB ä"));
  EXPECT_EQ(platform().FieldText(1, 21), "12,5 KB ä");
  platform().SetFieldText(1, 21, "50");
  EXPECT_EQ(Control<QLineEdit>(1, 21)->text(), QStringLiteral("50"));
  // No field 99 exists; reading it gives an empty text and no failure.
  EXPECT_EQ(platform().FieldText(1, 99), "");
  ExpectEvents({});

  QWidget* window = WindowWidget(1);
  EXPECT_FALSE(window->acceptDrops());
  platform().AcceptDrops(1);
  EXPECT_TRUE(window->acceptDrops());
  // Sends the enter and the drop event in turn and returns whether the enter was accepted. The
  // drop is sent even after a refusal, so the handler has to check the data again. sendEvent
  // returns after delivery, so the data may live on the stack.
  const auto drop = [&](const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &dropped);
    return enter.isAccepted();
  };
  EXPECT_TRUE(drop({QUrl::fromLocalFile("/pics/a b.jpg"), QUrl::fromLocalFile("/pics/folder")}));
  EXPECT_FALSE(drop({QUrl(QStringLiteral("https://example.org/x.jpg"))}));
  const std::vector<Event> events = Drain();
  // Two drops were sent and one event came out: the web address left nothing behind, and the two
  // local paths share a single event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::kDrop);
  EXPECT_EQ(events[0].window, 1);
  EXPECT_EQ(events[0].paths, (std::vector<std::string>{"/pics/a b.jpg", "/pics/folder"}));
}

TEST_F(QtPlatformTest, QuitRequestOfTheApplicationBecomesAMenuEvent) {
  BuildMainWindow();
  QEvent quit(QEvent::Quit);
  // A quit request can arrive both ways, sent directly or through the queue. sendEvent leaves
  // ownership with the caller, so a local object will do; postEvent takes ownership and needs one
  // from the heap.
  QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
  QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
  // The request concerns the application and not a window, hence window 0 in both events.
  ExpectEvents({{EventKind::kMenu, kMenuAppQuit, 0}, {EventKind::kMenu, kMenuAppQuit, 0}});
  EXPECT_TRUE(platform().IsWindowOpen(1));

  // Closing the last window does not end the application either.
  platform().CloseWindow(1);
  ExpectEvents({});
  EXPECT_FALSE(QCoreApplication::closingDown());
}

TEST_F(QtPlatformTest, ListsKeepNoSelectionUntilOneIsMade) {
  BuildMainWindow();
  ASSERT_TRUE(platform().OpenWindow(3, "Pixolind Settings", 560, 300, 1));
  ASSERT_TRUE(platform().AddList(3, 301, {30, 60, 400, 30}));
  QComboBox* list = Control<QComboBox>(3, 301);
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->isEditable());
  EXPECT_EQ(platform().ListCount(3, 301), 0);
  // -1 stands for no selection. A plain QComboBox would select the first item added to an empty
  // list, so the backend has to undo or prevent that when items are inserted below.
  EXPECT_EQ(platform().ListSelected(3, 301), -1);

  platform().ListInsert(3, 301, 0, "Outputfileformat: JPEG (Standart, resize & compression)");
  platform().ListSetData(3, 301, 0, 1);
  // Inserting at 0 pushes the JPEG item to index 1 and its data value 1 moves along with it, as
  // the checks below confirm.
  platform().ListInsert(3, 301, 0, "Outputfileformat: PNG (only resize)");
  EXPECT_EQ(platform().ListSelected(3, 301), -1) << "adding items leaves no selection";
  EXPECT_EQ(platform().ListData(3, 301, 0), 0) << "a new item's data";
  platform().ListSetData(3, 301, 0, 2);
  EXPECT_EQ(platform().ListCount(3, 301), 2);
  EXPECT_EQ(list->itemText(0), QStringLiteral("Outputfileformat: PNG (only resize)"));
  EXPECT_EQ(platform().ListData(3, 301, 0), 2);
  EXPECT_EQ(platform().ListData(3, 301, 1), 1);

  platform().ListSelect(3, 301, 1);
  EXPECT_EQ(platform().ListSelected(3, 301), 1);
  EXPECT_EQ(list->currentText(), QStringLiteral("Outputfileformat: JPEG (Standart, resize & compression)"));
  // Inserting before the selected item moves the selection with it; the count appends.
  platform().ListInsert(3, 301, 0, "first");
  platform().ListInsert(3, 301, 3, "last");
  // The selection was at 1, and the insert at 0 moved it to 2. "last" went in at index 3, equal to
  // the count at that moment, so it was appended behind the selected item.
  EXPECT_EQ(platform().ListSelected(3, 301), 2);
  EXPECT_EQ(list->itemText(3), QStringLiteral("last"));

  // Indices outside the list change nothing.
  platform().ListInsert(3, 301, 5, "beyond");
  platform().ListInsert(3, 301, -1, "before");
  // With four items the valid selections are 0 to 3, and -1 to clear. Index 4 would be allowed for
  // an insert but not for a selection or for data.
  platform().ListSelect(3, 301, 4);
  platform().ListSetData(3, 301, 4, 9);
  EXPECT_EQ(platform().ListCount(3, 301), 4);
  EXPECT_EQ(platform().ListSelected(3, 301), 2);
  EXPECT_EQ(platform().ListData(3, 301, 4), 0);
  EXPECT_EQ(platform().ListData(3, 301, -1), 0);

  // A value beyond 32 bits shows that the item data is stored and read back in full width.
  platform().ListSetData(3, 301, 3, 1LL << 40);
  EXPECT_EQ(platform().ListData(3, 301, 3), 1LL << 40);
  platform().ListSelect(3, 301, -1);
  EXPECT_EQ(platform().ListSelected(3, 301), -1);

  EXPECT_EQ(platform().ListCount(3, 999), 0);
  EXPECT_EQ(platform().ListSelected(3, 999), -1);
  EXPECT_EQ(platform().ListCount(1, 2), 0) << "a button is no list";
  EXPECT_FALSE(platform().AddList(3, 301, {0, 0, 10, 10})) << "ids are unique in a window";
  EXPECT_FALSE(platform().AddButton(7, 1, {0, 0, 10, 10}, "x")) << "no such window";
  ExpectEvents({});
}

TEST_F(QtPlatformTest, ProgressFromAnotherThreadArrivesWithThePoll) {
  BuildMainWindow();
  QProgressBar* bar = Control<QProgressBar>(1, 1);
  // Values are limited to the bar's range of 0 to 100. Qt itself would ignore a value outside the
  // range and keep the old one, so the limiting has to happen before setValue.
  platform().SetProgress(1, 1, 150);
  EXPECT_EQ(bar->value(), 100);
  platform().SetProgress(1, 1, -5);
  EXPECT_EQ(bar->value(), 0);

  std::thread worker([] { platform().SetProgress(1, 1, 100); });
  // After the join the update has certainly been handed over, so an unchanged bar proves that it
  // waits for the GUI thread and is not just late.
  worker.join();
  EXPECT_EQ(bar->value(), 0) << "widgets change only on the GUI thread";
  const Event event = platform().PollEvent();
  EXPECT_EQ(event.kind, EventKind::kNone);
  // The poll applied the queued update without having an event to report. `busy` tells the
  // program's loop to poll again before it goes to sleep.
  EXPECT_TRUE(event.busy);
  EXPECT_EQ(bar->value(), 100);
}

TEST_F(QtPlatformTest, AlertFromAWorkerWaitsForTheAnswerOnTheGuiThread) {
  BuildMainWindow();
  SeenBox seen;
  auto driver = AnswerBox(QMessageBox::Yes, seen);
  std::atomic<bool> done{false};
  // Starts with an answer the box can't give here, so a value that was never written is not
  // mistaken for Yes. It needs no lock: it is read only after the join.
  AlertAnswer answer = AlertAnswer::kOk;
  std::thread worker([&] {
    answer = platform().ShowAlert(AlertKind::kInfoQuestion, "Pixolind",
                                  "Image Ordner ist gespeichert unter: /x/_compressOUT/\r Möchtest du?");
    done = true;
  });
  // A generous guard against a hang, not a timing expectation.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The worker is blocked in ShowAlert until this thread polls. The poll shows the box and stays
  // in its loop until the driver has clicked, so a join without polling would never return.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (!platform().PollEvent().busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!done) {
    // Joining would block on the unanswered alert, and destroying a std::thread that is still
    // joinable terminates the whole program. Detaching lets the test end with an ordinary failure.
    worker.detach();
    FAIL() << "the worker's alert was never answered";
  }
  worker.join();
  EXPECT_TRUE(seen.seen);
  EXPECT_TRUE(seen.on_gui_thread);
  EXPECT_EQ(answer, AlertAnswer::kYes);
  EXPECT_EQ(seen.title, QStringLiteral("Pixolind"));
  // The carriage return in the message has become a line feed in the box; the blank after it is
  // kept.
  EXPECT_EQ(seen.text, QString::fromUtf8("Image Ordner ist gespeichert unter: /x/_compressOUT/\n Möchtest du?"));
  EXPECT_EQ(seen.icon, QMessageBox::Information);
}

TEST_F(QtPlatformTest, AlertKindsShowTheirIconAndButtons) {
  BuildMainWindow();
  using Buttons = std::vector<QMessageBox::StandardButton>;
  struct Case {
    const char* name;
    AlertKind kind;
    QMessageBox::StandardButton click;
    QMessageBox::Icon icon;
    // Written in the order of meaning, with the expected default button first. It is compared
    // sorted, so the first entry counts only for the default.
    Buttons buttons;
    AlertAnswer answer;
  };
  const Case cases[] = {
      {"error", AlertKind::kError, QMessageBox::Ok, QMessageBox::Critical, {QMessageBox::Ok}, AlertAnswer::kOk},
      {"notice", AlertKind::kNotice, QMessageBox::Ok, QMessageBox::NoIcon, {QMessageBox::Ok}, AlertAnswer::kOk},
      {"information question yes", AlertKind::kInfoQuestion, QMessageBox::Yes, QMessageBox::Information,
       Buttons{QMessageBox::Yes, QMessageBox::No}, AlertAnswer::kYes},
      {"warning question no", AlertKind::kWarningQuestion, QMessageBox::No, QMessageBox::Warning,
       Buttons{QMessageBox::Yes, QMessageBox::No}, AlertAnswer::kNo},
      {"question with cancel, cancelled", AlertKind::kWarningCancelQuestion, QMessageBox::Cancel, QMessageBox::Warning,
       Buttons{QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}, AlertAnswer::kCancel},
      {"question with cancel, no", AlertKind::kWarningCancelQuestion, QMessageBox::No, QMessageBox::Warning,
       Buttons{QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}, AlertAnswer::kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeenBox seen;
    // Each case needs a new driver, since a driver that has answered once reports the next dialog
    // as unexpected.
    auto driver = AnswerBox(c.click, seen);
    const AlertAnswer answer = platform().ShowAlert(c.kind, "Pixolind Settings", "Save the Settings?");
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.icon, c.icon);
    Buttons want = c.buttons;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen.buttons, want);
    // Reads the unsorted list: `want` has been sorted by button value, and its first entry need
    // not be the default.
    EXPECT_EQ(seen.default_button, c.buttons.front());
    EXPECT_EQ(seen.title, QStringLiteral("Pixolind Settings"));
    EXPECT_EQ(seen.text, QStringLiteral("Save the Settings?"));
  }
}

// Escape answers the question with Cancel where it has one, else No.
TEST_F(QtPlatformTest, EscapeAnswersCancelOrNo) {
  BuildMainWindow();
  for (const auto& [kind, want] : {std::pair{AlertKind::kWarningCancelQuestion, AlertAnswer::kCancel},
                                   std::pair{AlertKind::kWarningQuestion, AlertAnswer::kNo}}) {
    // The key goes to the box itself and the step reports success at once. If Escape failed to
    // close the box, the call below would not return.
    ModalDriver escape([](QWidget* modal) {
      QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(modal, &key);
      return true;
    });
    EXPECT_EQ(platform().ShowAlert(kind, "Pixolind Settings", "Save the Settings?"), want);
  }
}

TEST_F(QtPlatformTest, OpenFileChooserListsBothCasesAndResolvesLinks) {
  test::TempDir dir;
  // The chooser returns paths with links resolved. The temporary directory may itself lie behind a
  // link, so the expected paths have to start from its canonical form.
  const fs::path folder = fs::canonical(dir.path());
  // The names cover lower and upper case and each kind of ending but .png; notes.txt is there to
  // be left out by the filter.
  for (const char* name : {"photo.jpg", "IMG_0001.JPG", "scan.jpeg", "notes.txt", "anim.gif"}) {
    test::WriteFileText((folder / name).string(), "x");
  }
  fs::create_symlink(folder / "photo.jpg", folder / "link.jpg");
  fs::create_directory(folder / "sub");

  QString proposed;
  QString name_filter;
  std::set<QString> listed;
  bool loaded = false;
  int ticks = 0;
  auto driver = std::make_unique<ModalDriver>([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) return false;
    auto* model = dialog->findChild<QFileSystemModel*>();
    // The first tick records the state in which the dialog opened, before anything is changed. The
    // signal is connected before setDirectory, or a quick load could finish unnoticed and the step
    // would wait forever.
    if (ticks++ == 0) {
      EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
      proposed = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
      name_filter = dialog->selectedNameFilter();
      QObject::connect(model, &QFileSystemModel::directoryLoaded, dialog, [&](const QString&) { loaded = true; });
      dialog->setDirectory(QString::fromStdString(folder.string()));
      return false;
    }
    // The model reads directories in the background. Until the signal arrives its rows may be
    // incomplete, so the step waits through further ticks.
    if (!loaded) return false;
    const QModelIndex root = model->index(QString::fromStdString(folder.string()));
    for (int row = 0; row < model->rowCount(root); ++row) listed.insert(model->fileName(model->index(row, 0, root)));
    // As the user types a name into the box.
    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("link.jpg"));
    // accept is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");  // as the Open button does
    return true;
  });
  const std::string chosen = platform().ChooseOpenFile(
      "Pixolind Open Inputfile", "*.jpg", "Unterstütze Bilddateien (png,jpg,jpeg,gif)|*.png;*.jpg;*.jpeg;*.gif");
  // link.jpg was entered, but the program receives the file it points to.
  EXPECT_EQ(chosen, (folder / "photo.jpg").string());
  EXPECT_EQ(proposed, QStringLiteral("*.jpg"));
  EXPECT_EQ(name_filter, QString::fromStdString(QtFileDialogFilter(
                             "Unterstütze Bilddateien (png,jpg,jpeg,gif)|*.png;*.jpg;*.jpeg;*.gif")));
  // The pattern for .jpg also admits IMG_0001.JPG, and folders stay visible so that the user can
  // walk into them. Only notes.txt is missing.
  const std::set<QString> expected = {"IMG_0001.JPG", "anim.gif", "link.jpg", "photo.jpg", "scan.jpeg", "sub"};
  EXPECT_EQ(listed, expected);

  // The assignment destroys the first driver and its timer, which would otherwise report this
  // second dialog as unexpected.
  driver = std::make_unique<ModalDriver>([](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (dialog) dialog->reject();
    return dialog != nullptr;
  });
  // Cancelling is reported as an empty path, not as an error.
  EXPECT_EQ(platform().ChooseOpenFile("Pixolind Open Inputfile", "*.jpg", "Bilder|*.png"), "");
}

TEST_F(QtPlatformTest, FolderChooserOffersFoldersOnlyAndResolvesLinks) {
  test::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  fs::create_directory(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "alias");

  QString start;
  // Both flags start with the opposite of what is expected, so a step that never ran can't let the
  // checks pass.
  bool read_only = true;
  bool dirs_only = false;
  auto driver = std::make_unique<ModalDriver>([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) return false;
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    start = dialog->directory().absolutePath();
    read_only = dialog->testOption(QFileDialog::ReadOnly);
    dirs_only = dialog->testOption(QFileDialog::ShowDirsOnly);
    // The bare name is resolved against the folder the dialog started in, so this also depends on
    // the start folder being honoured.
    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("alias"));
    QMetaObject::invokeMethod(dialog, "accept");  // as the Open button does
    return true;
  });
  EXPECT_EQ(platform().ChooseFolder("Pixolind Verzeichnis auswählen", folder.string() + "/"),
            (folder / "real").string());
  // The start folder was passed with a trailing slash; Qt's absolute path has none.
  EXPECT_EQ(start, QString::fromStdString(folder.string()));
  EXPECT_FALSE(read_only) << "the user may create a folder";
  EXPECT_TRUE(dirs_only);

  driver = std::make_unique<ModalDriver>([](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (dialog) dialog->reject();
    return dialog != nullptr;
  });
  EXPECT_EQ(platform().ChooseFolder("Pixolind Verzeichnis auswählen", folder.string() + "/"), "");
}

// Warnings of Qt itself (made while the application object exists) never reach the console in
// a release build.
TEST_F(QtPlatformTest, ToolkitMessagesStayOffTheConsole) {
#ifndef NDEBUG
  // Skipping returns from the test before the capture begins, so a debug build does not leave
  // stderr redirected.
  GTEST_SKIP() << "debug builds show the toolkit's messages";
#endif
  ::testing::internal::CaptureStderr();
  qWarning("This plugin does not support raise()");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(QtFileDialogFilterTest, ConvertsLabelAndPatternsAddingBothCases) {
  struct Case {
    const char* name;
    const char* filter;
    const char* expected;
  };
  // The other case of each pattern is added behind all the original ones, and repeats are dropped.
  // For " *.png ;; *.png" the blanks and the empty pattern go, the second *.png is a repeat, and
  // *.PNG is added. A filter without any pattern gives an empty string, even if it has a label.
  const Case cases[] = {
      {"program filter", "Unterstütze Bilddateien (png,jpg,jpeg,gif)|*.png;*.jpg;*.jpeg;*.gif",
       "Unterstütze Bilddateien (png,jpg,jpeg,gif) (*.png *.jpg *.jpeg *.gif *.PNG *.JPG *.JPEG *.GIF)"},
      {"upper-case pattern gains lower case", "Bilder|*.JPG", "Bilder (*.JPG *.jpg)"},
      {"spaces and empty patterns dropped", " Bilder | *.png ;; *.png", "Bilder (*.png *.PNG)"},
      {"no case to add", "Alle|*", "Alle (*)"},
      {"patterns without label", "*.gif", "*.gif *.GIF"},
      {"no patterns", "Bilder|", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QtFileDialogFilter(c.filter), c.expected);
  }
}

// Enter presses the focused button; Escape asks a child window to close but not the main
// window; shortcuts reach buttons and menu items.
TEST_F(QtPlatformTest, KeysPressButtonsAndCloseChildWindows) {
  BuildMainWindow();
  ASSERT_TRUE(platform().OpenWindow(3, "Pixolind Settings", 560, 300, 1));
  ASSERT_TRUE(platform().AddButton(3, 398, {10, 260, 540, 30}, "Save & Quit"));
  ASSERT_TRUE(platform().AddList(3, 302, {30, 10, 400, 30}));
  // The event goes directly to the target, so the test does not depend on which window is active.
  // Keys the target ignores are passed on by Qt to its parents, up to the window.
  const auto press = [](QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &event);
  };
  press(Control<QPushButton>(1, 3), Qt::Key_Return);
  // The Enter key of the number pad carries the keypad modifier, and still has to count as a plain
  // Enter.
  press(Control<QPushButton>(3, 398), Qt::Key_Enter, Qt::KeypadModifier);
  press(Control<QPushButton>(1, 2), Qt::Key_Return, Qt::ControlModifier);  // not a plain Enter
  press(Control<QComboBox>(3, 302), Qt::Key_Escape);                       // reaches its window
  press(Control<QPushButton>(1, 4), Qt::Key_Escape);                       // the main window stays
  // Five presses give three events: Ctrl+Return and the Escape in the main window leave none. The
  // child window only asks to be closed and stays open.
  ExpectEvents({{EventKind::kControl, 3, 1}, {EventKind::kControl, 398, 3}, {EventKind::kCloseRequest, 0, 3}});
  EXPECT_TRUE(platform().IsWindowOpen(3));

  platform().SetShortcut(1, 2, "Ctrl+O");
  platform().SetShortcut(1, 3, "Ctrl+Shift+O");
  EXPECT_EQ(Control<QPushButton>(1, 2)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  EXPECT_EQ(Control<QPushButton>(1, 3)->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));

  // Focus goes top to bottom, whatever the creation order (the button was made first).
  QWidget* next = Control<QComboBox>(3, 302)->nextInFocusChain();
  while (next && next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
  EXPECT_EQ(next, Control<QPushButton>(3, 398));

  ASSERT_TRUE(platform().OpenWindow(5, "Menu", 100, 100, 0));
  // The third value of an item is its shortcut; leaving it out, as for "Plain", gives the item
  // none.
  ASSERT_TRUE(platform().CreateMenu(5, "M", {{1, "Settings", "Ctrl+,"}, {2, "Quit", "Ctrl+Q"}, {3, "Plain"}}));
  const QList<QAction*> items = WindowWidget(5)->findChild<QMenuBar*>()->actions()[0]->menu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(items[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_TRUE(items[2]->shortcut().isEmpty());
  // An application-wide shortcut also works while another window of the program has the focus,
  // such as the options window.
  EXPECT_EQ(items[1]->shortcutContext(), Qt::ApplicationShortcut);
  // TearDown closes windows 3 and 1 only, so this one has to be closed here.
  platform().CloseWindow(5);
  ExpectEvents({});
}

// The wait sleeps in the toolkit until something arrives: another thread's work ends it long
// before its timeout, and so does a reveal that found nothing to show the folder with.
TEST_F(QtPlatformTest, WaitEndsWhenWorkArrives) {
  BuildMainWindow();
  // Work still pending from building the window would end the first wait early and make it look as
  // if the worker had woken it.
  Drain();
  using Clock = std::chrono::steady_clock;
  // The clock starts before `start` runs, so the result covers both the triggering call and the
  // wait itself.
  const auto waited = [](int timeout_ms, const std::function<void()>& start) {
    const auto begin = Clock::now();
    start();
    platform().WaitForEvents(timeout_ms);
    return Clock::now() - begin;
  };
  // Generous bounds: they tell a wake-up from a wait that ran into its 20 s timeout.
  std::thread worker;
  const auto woken = waited(20000, [&] {
    worker = std::thread([] {
      // The delay gives the main thread time to enter the wait, so that the update arrives while
      // it sleeps. If the update came earlier, the wait would still have to return at once, as
      // checked below.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      platform().SetProgress(1, 1, 40);
    });
  });
  worker.join();
  EXPECT_LT(woken, std::chrono::seconds(10)) << "the worker's update did not wake the wait";
  // The wait only wakes up; the update itself is applied by the polls in Drain, so the bar is read
  // after it.
  Drain();
  EXPECT_EQ(Control<QProgressBar>(1, 1)->value(), 40);

  // Work queued before the wait: it returns at once.
  std::thread([] { platform().SetProgress(1, 1, 60); }).join();
  EXPECT_LT(waited(20000, [] {}), std::chrono::seconds(10));
  Drain();

  // Nothing can show the folder (no dbus-send, xdg-mime or xdg-open on the search path).
  test::TempDir empty;
  const std::string saved_path = qEnvironmentVariable("PATH").toStdString();
  // The search path stays empty through the whole wait and not just the call, because programs may
  // be looked up only once the event loop runs. It is restored before the checks.
  setenv("PATH", empty.path().c_str(), 1);
  const auto revealed = waited(20000, [] { platform().RevealInFileManager("/pics/_compressOUT/"); });
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_LT(revealed, std::chrono::seconds(10)) << "the failed reveal did not wake the wait";
  const std::vector<Event> events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::kRevealFailed);
  EXPECT_EQ(events[0].paths, std::vector<std::string>{"/pics/_compressOUT/"});

  // Nothing at all: the timeout ends it.
  waited(10, [] {});
  ExpectEvents({});
}

// Every control of `window` shows all of its content: no text cut off, nothing outside the
// content area, no two controls over each other.
void ExpectNothingClipped(int window) {
  // The window has to be open, since its content area is used without a check.
  QWidget* content = WindowWidget(window)->findChild<QWidget*>(QStringLiteral("content"));
  const QList<QWidget*> controls = content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* control : controls) {
    SCOPED_TRACE(control->objectName().toStdString());
    const QRect rect = control->geometry();
    EXPECT_TRUE(content->rect().contains(rect));
    if (auto* label = qobject_cast<QLabel*>(control)) {
      // A label wraps its text, so its width is given and the height needed at that width decides.
      // For other controls the size hint covers both directions.
      EXPECT_GE(rect.height(), label->heightForWidth(rect.width()));
    } else if (!qobject_cast<QProgressBar*>(control)) {
      EXPECT_GE(rect.width(), control->sizeHint().width());
      EXPECT_GE(rect.height(), control->sizeHint().height());
    }
    for (QWidget* other : controls) {
      if (other == control) continue;
      // QRect::intersects is false for rectangles that merely touch, so controls may lie directly
      // next to each other.
      EXPECT_FALSE(rect.intersects(other->geometry())) << other->objectName().toStdString();
    }
  }
}

QSize ContentSize(int window) { return WindowWidget(window)->findChild<QWidget*>(QStringLiteral("content"))->size(); }

// The main and options windows at the default font keep their sizes; at 11 and 12 points they
// grow until nothing is cut off, also when the font changes while they are open.
TEST_F(QtPlatformTest, WindowsGrowWithTheFont) {
  const QFont default_font = QApplication::font();
  const auto with_font = [&](double points) {
    // Each font is made from the saved default, so sizes don't build on each other, and 0 points
    // restores the default itself.
    QFont font = default_font;
    if (points > 0) font.setPointSizeF(points);
    QApplication::setFont(font);
  };
  // The options window takes no platform as an argument and reads shared settings, so both are set
  // up before it opens. Fresh settings keep values from earlier tests out of the layout.
  ResetAppSettings();
  SetCurrentPlatform(&platform());
  // 0 stands for the default font, the one case in which the exact sizes are checked. For the
  // larger fonts a fixed size would depend on the font installed, so only growth and unclipped
  // content are required.
  for (const double points : {0.0, 11.0, 12.0}) {
    SCOPED_TRACE(points);
    with_font(points);
    BuildMainWindow();
    ASSERT_TRUE(OptionsWindow(0, 0));
    Drain();
    ExpectNothingClipped(1);
    ExpectNothingClipped(3);
    if (points == 0) {
      EXPECT_EQ(ContentSize(1), QSize(300, 340));
      EXPECT_EQ(ContentSize(3), QSize(560, 470));  // metadata, size and byte-limit rows below the folder ones
    } else {
      EXPECT_GT(ContentSize(1).height(), 340);
    }
    // The options window is closed first and without its question about saving, which would open a
    // modal box that nobody answers.
    CloseOptionsWindowSilently();
    platform().CloseWindow(1);
  }
  // Built at the default font, then a larger one.
  with_font(0);
  BuildMainWindow();
  // Changing the font sends events to the open windows. Drain lets the backend handle them and
  // settle the new layout before anything is measured.
  with_font(12);
  Drain();
  ExpectNothingClipped(1);
  EXPECT_EQ(WindowWidget(1)->minimumSize(), WindowWidget(1)->maximumSize()) << "still not resizable";
  // Font and current platform are shared by the whole process, so both are put back for the tests
  // that follow.
  with_font(0);
  SetCurrentPlatform(nullptr);
}

}  // namespace
}  // namespace pixolind
