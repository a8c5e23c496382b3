// SPDX-License-Identifier: GPL-3.0-or-later
// The toolkit below the application: windows with fixed ids, controls, a menu, a
// non-blocking event poll and a wait for events, modal alerts and choosers, and the
// file-manager reveal.
// Backends: Qt Widgets (the program), scripted (tests), console (the batch command).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pixolind {

// The program's name: window title and the heading of every alert.
inline constexpr char kAppTitle[] = "Pixolind";

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// kRevealFailed: no file manager could show the folder in `paths` (the one reveal asked for).
enum class EventKind { kNone, kMenu, kControl, kCloseRequest, kDrop, kRevealFailed };

// Menu ids of the two application-level commands (the menu items carry their own ids).
inline constexpr int kMenuAppPreferences = -100;
inline constexpr int kMenuAppQuit = -101;
inline constexpr int kMenuAppAbout = -102;

struct Event {
  EventKind kind = EventKind::kNone;
  int id = 0;      // menu item or control id
  int window = 0;  // window the event belongs to
  // With kind kNone: the poll still handled something (a system event or another thread's
  // work), so the caller polls again at once instead of sleeping.
  bool busy = false;
  // With kind kDrop: the local files and folders dropped on `window`, in their order; with
  // kRevealFailed: the folder.
  std::vector<std::string> paths = {};
};

// kWarningCancelQuestion: a warning question with Yes, No and Cancel (Escape answers Cancel).
enum class AlertKind { kError, kNotice, kInfoQuestion, kWarningQuestion, kWarningCancelQuestion };
enum class AlertAnswer { kOk, kYes, kNo, kCancel };
// Questions answer Yes or No (or Cancel); the other alerts only OK.
inline bool IsQuestion(AlertKind kind) {
  return kind == AlertKind::kInfoQuestion || kind == AlertKind::kWarningQuestion ||
         kind == AlertKind::kWarningCancelQuestion;
}

struct MenuItem {
  int id = 0;  // 0 = separator
  std::string text;
  // Keys that choose the item from any of the program's windows, in portable text ("Ctrl+Q",
  // "Ctrl+,"); empty for none.
  std::string shortcut = {};
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Windows. parent != 0 opens a child window centred over its parent; a top-level window is
  // centred on the screen. The close button only reports a close request.
  virtual bool OpenWindow(int id, const std::string& title, int width, int height, int parent) = 0;
  virtual void CloseWindow(int id) = 0;
  virtual bool IsWindowOpen(int id) const = 0;
  // Brings an open window to the front and gives it the keyboard.
  virtual void RaiseWindow(int id) = 0;

  virtual bool CreateMenu(int window, const std::string& title, const std::vector<MenuItem>& items) = 0;

  // Controls of a window, created in the order the caller adds them. The rectangles are the
  // layout at the toolkit's default font: where a larger font needs more room, controls grow
  // and those below and right of them move, and the window grows with them (never shrinks).
  // Keyboard focus moves through the controls top to bottom.
  virtual bool AddProgressBar(int window, int id, Rect rect) = 0;
  virtual bool AddLabel(int window, int id, Rect rect, const std::string& text) = 0;
  virtual void SetLabelText(int window, int id, const std::string& text) = 0;
  // A push button; Enter and Space press it while it has the keyboard focus.
  virtual bool AddButton(int window, int id, Rect rect, const std::string& text) = 0;
  // Keys that press button `id` while its window is active (portable text, "Ctrl+Shift+O").
  virtual void SetShortcut(int window, int id, const std::string& keys) = 0;
  virtual bool AddList(int window, int id, Rect rect) = 0;
  // A check box with its text, unchecked; the user's clicks are not events (read it with
  // IsChecked).
  virtual bool AddCheckBox(int window, int id, Rect rect, const std::string& text) = 0;
  virtual void SetChecked(int window, int id, bool checked) = 0;
  virtual bool IsChecked(int window, int id) const = 0;
  // A one-line text field holding `text`; the user's typing is not an event (read it with
  // FieldText).
  virtual bool AddTextField(int window, int id, Rect rect, const std::string& text) = 0;
  virtual void SetFieldText(int window, int id, const std::string& text) = 0;
  virtual std::string FieldText(int window, int id) const = 0;

  // Lets `window` take local files and folders dropped on it: each drop is one kDrop event.
  virtual void AcceptDrops(int window) = 0;

  // Drop-down lists: items with an integer each; no selection is -1.
  virtual void ListInsert(int window, int id, int index, const std::string& text) = 0;
  virtual int ListCount(int window, int id) const = 0;
  virtual void ListSetData(int window, int id, int index, long long data) = 0;
  virtual long long ListData(int window, int id, int index) const = 0;
  virtual void ListSelect(int window, int id, int index) = 0;
  virtual int ListSelected(int window, int id) const = 0;

  // Progress bar value 0..100. Callable from any thread; another thread's update is carried
  // to the GUI thread.
  virtual void SetProgress(int window, int id, int value) = 0;

  // One event without waiting; kNone when there was none. Also runs what other threads asked
  // the GUI thread to do.
  virtual Event PollEvent() = 0;
  // Sleeps until the next poll has something to do (user input, a system event, another
  // thread's work) or `timeout_ms` have passed; returns at once when something is waiting.
  virtual void WaitForEvents(int timeout_ms) = 0;

  // Modal alert; callable from any thread: another thread waits until the user dismissed it.
  virtual AlertAnswer ShowAlert(AlertKind kind, const std::string& heading, const std::string& text) = 0;
  // An alert that is not waited for: from another thread it joins the alerts and other work
  // queued for the GUI thread and is shown after them, in order, while the caller goes on; on
  // the GUI thread it is shown at once. A backend without a GUI thread shows it at once.
  virtual void PostAlert(AlertKind kind, const std::string& heading, const std::string& text) {
    ShowAlert(kind, heading, text);
  }
  // Waits until everything the calling thread posted has been shown and dismissed.
  virtual void WaitForPostedAlerts() {}

  // A key pressed while `window` is active gives a kMenu event with `menu_id`, as its menu
  // item would. `key` is written as in "Escape" or "Ctrl+Q".
  virtual void BindKey(int window, const std::string& key, int menu_id) {
    (void)window;
    (void)key;
    (void)menu_id;
  }

  // Modal choosers; empty text when cancelled. `filter` is "label|*.a;*.b".
  virtual std::string ChooseOpenFile(const std::string& title, const std::string& default_name,
                                     const std::string& filter) = 0;
  virtual std::string ChooseFolder(const std::string& title, const std::string& initial_folder) = 0;

  // Shows `folder` in the desktop's file manager; not awaited. When nothing can show it, a
  // later poll reports kRevealFailed with the folder.
  virtual void RevealInFileManager(const std::string& folder) = 0;
};

// The program-wide platform (set by main or by a test).
Platform* CurrentPlatform();
void SetCurrentPlatform(Platform* platform);

// Runs GUI work from any thread: on the GUI thread at once; from another thread the work is
// queued for the GUI thread's next poll, and RunOnGuiThread waits for it when `wait` is set.
class GuiThreadBridge {
 public:
  GuiThreadBridge();
  ~GuiThreadBridge();
  GuiThreadBridge(const GuiThreadBridge&) = delete;
  GuiThreadBridge& operator=(const GuiThreadBridge&) = delete;

  bool OnGuiThread() const;
  // `wake` is called (from the requesting thread) whenever work is queued, so that a GUI
  // thread sleeping in its toolkit's wait comes to its poll.
  void SetWakeUp(std::function<void()> wake);
  void RunOnGuiThread(std::function<void()> work, bool wait);
  // True when work is queued.
  bool HasPending() const;
  // Runs the queued work; called by the GUI thread's poll. Returns true when something ran.
  bool RunPending();
  // After shutdown nothing runs any more; waiting threads are released and later requests dropped.
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pixolind
