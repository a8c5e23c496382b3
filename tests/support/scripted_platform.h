// SPDX-License-Identifier: GPL-3.0-or-later
// A platform for tests: plays back events, chooser answers and alert answers, and records
// every window, control, alert and progress value. Other threads' alerts and progress updates
// are carried to the thread that polls, as with the real toolkit.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pixolind {

class ScriptedPlatform : public Platform {
 public:
  struct Control {
    std::string kind;  // "progress", "label", "button", "list", "checkbox", "field"
    int id = 0;
    Rect rect;
    std::string text;
    int value = 0;  // progress value; 1 for a checked check box
    std::vector<std::string> items;
    std::vector<long long> item_data;
    int selected = -1;
    std::string shortcut;  // a button's keys
  };
  struct Window {
    int id = 0;
    std::string title;
    int width = 0;
    int height = 0;
    int parent = 0;
    bool open = false;
    std::vector<Control> controls;  // creation order
    std::string menu_title;
    std::vector<MenuItem> menu;
    bool accepts_drops = false;
    int raised = 0;                   // RaiseWindow calls
    std::map<std::string, int> keys;  // bound key -> menu id
  };
  struct AlertRecord {
    AlertKind kind;
    std::string heading;
    std::string text;
    bool from_gui_thread;
  };
  struct ChooserRecord {
    bool folder;
    std::string title;
    std::string initial;  // default file name or initial folder
    std::string filter;
  };

  ScriptedPlatform();
  ~ScriptedPlatform() override;

  // Script. Events are returned by PollEvent in order; when the script is empty PollEvent
  // reports no event (or, with QuitWhenIdle, a close request of window 1 once idle polls
  // exceed the limit, so a loop under test always ends).
  void QueueEvent(Event event);
  void QueueChooserAnswer(const std::string& path);
  void QueueAlertAnswer(AlertAnswer answer);
  void QuitWhenIdle(int idle_polls);
  // From now on every reveal fails: the next poll reports kRevealFailed with the folder.
  void FailReveals() { fail_reveals_ = true; }
  // Called on the polling thread at the start of every poll (e.g. to wait for a worker).
  using Hook = std::function<void()>;
  void SetPollHook(Hook hook) { poll_hook_ = std::move(hook); }

  // Records (take a copy; safe while other threads run).
  std::vector<AlertRecord> Alerts() const;
  std::vector<ChooserRecord> Choosers() const;
  std::vector<int> ProgressHistory() const;  // every value set on progress bar 1 of window 1
  std::vector<std::string> Revealed() const;
  Window WindowState(int id) const;  // a copy; id 0 if never opened
  const Control* FindControl(const Window& window, int id) const;
  int PollCount() const;
  int WaitCount() const;  // WaitForEvents calls that found nothing to do

  // Platform.
  bool OpenWindow(int id, const std::string& title, int width, int height, int parent) override;
  void CloseWindow(int id) override;
  bool IsWindowOpen(int id) const override;
  void RaiseWindow(int id) override;
  bool CreateMenu(int window, const std::string& title, const std::vector<MenuItem>& items) override;
  bool AddProgressBar(int window, int id, Rect rect) override;
  bool AddLabel(int window, int id, Rect rect, const std::string& text) override;
  void SetLabelText(int window, int id, const std::string& text) override;
  bool AddButton(int window, int id, Rect rect, const std::string& text) override;
  void SetShortcut(int window, int id, const std::string& keys) override;
  bool AddCheckBox(int window, int id, Rect rect, const std::string& text) override;
  void SetChecked(int window, int id, bool checked) override;
  bool IsChecked(int window, int id) const override;
  bool AddTextField(int window, int id, Rect rect, const std::string& text) override;
  void SetFieldText(int window, int id, const std::string& text) override;
  std::string FieldText(int window, int id) const override;
  void AcceptDrops(int window) override;
  bool AddList(int window, int id, Rect rect) override;
  void ListInsert(int window, int id, int index, const std::string& text) override;
  int ListCount(int window, int id) const override;
  void ListSetData(int window, int id, int index, long long data) override;
  long long ListData(int window, int id, int index) const override;
  void ListSelect(int window, int id, int index) override;
  int ListSelected(int window, int id) const override;
  void SetProgress(int window, int id, int value) override;
  Event PollEvent() override;
  // Sleeps at most 5 ms of the timeout (the tests' loops stay quick) unless something waits.
  void WaitForEvents(int timeout_ms) override;
  AlertAnswer ShowAlert(AlertKind kind, const std::string& heading, const std::string& text) override;
  void PostAlert(AlertKind kind, const std::string& heading, const std::string& text) override;
  void WaitForPostedAlerts() override;
  void BindKey(int window, const std::string& key, int menu_id) override;
  std::string ChooseOpenFile(const std::string& title, const std::string& default_name,
                             const std::string& filter) override;
  std::string ChooseFolder(const std::string& title, const std::string& initial_folder) override;
  void RevealInFileManager(const std::string& folder) override;

  // Runs work queued by other threads (also done by PollEvent).
  bool RunPending() { return bridge_.RunPending(); }

 private:
  Control* FindMutable(int window, int id);
  const Control* FindConst(int window, int id) const;
  AlertAnswer AnswerAlert(AlertKind kind, const std::string& heading, const std::string& text, bool gui);

  mutable std::recursive_mutex mutex_;
  GuiThreadBridge bridge_;
  std::map<int, Window> windows_;
  std::deque<Event> events_;
  std::deque<std::string> chooser_answers_;
  std::deque<AlertAnswer> alert_answers_;
  std::vector<AlertRecord> alerts_;
  std::vector<ChooserRecord> choosers_;
  std::vector<int> progress_;
  std::vector<std::string> revealed_;
  int quit_after_idle_ = -1;
  int idle_polls_ = 0;
  int polls_ = 0;
  int waits_ = 0;
  bool fail_reveals_ = false;
  Hook poll_hook_;
};

}  // namespace pixolind
