// The toolkit below the application: windows with fixed ids, controls, a menu, a
// non-blocking event poll, modal alerts and choosers, and the file-manager reveal.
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

enum class EventKind { kNone, kMenu, kControl, kCloseRequest, kDrop };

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
  // With kind kDrop: the local files and folders dropped on `window`, in their order.
  std::vector<std::string> paths = {};
};

enum class AlertKind { kError, kNotice, kInfoQuestion, kWarningQuestion };
enum class AlertAnswer { kOk, kYes, kNo };

struct MenuItem {
  int id = 0;  // 0 = separator
  std::string text;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Windows. parent != 0 opens a child window centred over its parent; a top-level window is
  // centred on the screen. The close button only reports a close request.
  virtual bool OpenWindow(int id, const std::string& title, int width, int height, int parent) = 0;
  virtual void CloseWindow(int id) = 0;
  virtual bool IsWindowOpen(int id) const = 0;

  virtual bool CreateMenu(int window, const std::string& title, const std::vector<MenuItem>& items) = 0;

  // Controls of a window, created in the order the caller adds them.
  virtual bool AddProgressBar(int window, int id, Rect rect) = 0;
  virtual bool AddLabel(int window, int id, Rect rect, const std::string& text) = 0;
  virtual bool AddButton(int window, int id, Rect rect, const std::string& text) = 0;
  virtual bool AddList(int window, int id, Rect rect) = 0;
  // A check box with its text, unchecked; the user's clicks are not events (read it with
  // IsChecked).
  virtual bool AddCheckBox(int window, int id, Rect rect, const std::string& text) = 0;
  virtual void SetChecked(int window, int id, bool checked) = 0;
  virtual bool IsChecked(int window, int id) const = 0;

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

  // Modal alert; callable from any thread: another thread waits until the user dismissed it.
  virtual AlertAnswer ShowAlert(AlertKind kind, const std::string& heading, const std::string& text) = 0;

  // Modal choosers; empty text when cancelled. `filter` is "label|*.a;*.b".
  virtual std::string ChooseOpenFile(const std::string& title, const std::string& default_name,
                                     const std::string& filter) = 0;
  virtual std::string ChooseFolder(const std::string& title, const std::string& initial_folder) = 0;

  // Shows `folder` selected in its parent in the desktop's file manager; not awaited.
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
  void RunOnGuiThread(std::function<void()> work, bool wait);
  // Runs the queued work; called by the GUI thread's poll. Returns true when something ran.
  bool RunPending();
  // After shutdown nothing runs any more; waiting threads are released and later requests dropped.
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pixolind
