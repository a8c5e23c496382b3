// SPDX-License-Identifier: GPL-3.0-or-later
// Scripted platform: the toolkit's behaviour without a display, for tests.
#include "support/scripted_platform.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace pixolind {

// Stands in for a windowing toolkit by keeping windows and controls as plain records and answering
// events, alerts and choosers from queues filled beforehand. One mutex guards the records and
// queues, while the bridge carries alerts and progress updates from other threads to the thread
// that polls. PollEvent is the centre: it runs the hook, then the bridged work, then hands out the
// next scripted event. Without polling, a thread waiting in ShowAlert does not get its answer.
// Inspection methods return copies, so a test can look at them while other threads go on.
ScriptedPlatform::ScriptedPlatform() = default;
// Bridged tasks capture this, and the destructor body runs before the members are destroyed, so
// the bridge is shut down while the mutex and records still exist.
ScriptedPlatform::~ScriptedPlatform() { bridge_.Shutdown(); }

void ScriptedPlatform::QueueEvent(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void ScriptedPlatform::QueueChooserAnswer(const std::string& path) {
  std::lock_guard lock(mutex_);
  chooser_answers_.push_back(path);
}

void ScriptedPlatform::QueueAlertAnswer(AlertAnswer answer) {
  std::lock_guard lock(mutex_);
  alert_answers_.push_back(answer);
}

// A limit of 0 makes the first idle poll ask to close; a negative limit turns the request off.
void ScriptedPlatform::QuitWhenIdle(int idle_polls) {
  std::lock_guard lock(mutex_);
  quit_after_idle_ = idle_polls;
}

std::vector<ScriptedPlatform::AlertRecord> ScriptedPlatform::Alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::vector<ScriptedPlatform::ChooserRecord> ScriptedPlatform::Choosers() const {
  std::lock_guard lock(mutex_);
  return choosers_;
}

std::vector<int> ScriptedPlatform::ProgressHistory() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::vector<std::string> ScriptedPlatform::Revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

ScriptedPlatform::Window ScriptedPlatform::WindowState(int id) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  return it == windows_.end() ? Window{} : it->second;
}

// Takes no lock because it searches the caller's own copy from WindowState. The returned pointer
// lives no longer than that copy.
const ScriptedPlatform::Control* ScriptedPlatform::FindControl(const Window& window, int id) const {
  for (const Control& control : window.controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

int ScriptedPlatform::PollCount() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

int ScriptedPlatform::WaitCount() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

bool ScriptedPlatform::OpenWindow(int id, const std::string& title, int width, int height, int parent) {
  std::lock_guard lock(mutex_);
  Window& window = windows_[id];
  // Opening an id again wipes its controls, menu, key bindings and raise count, so nothing carries
  // over from the earlier window.
  window = Window{};
  window.id = id;
  window.title = title;
  window.width = width;
  window.height = height;
  window.parent = parent;
  window.open = true;
  return true;
}

void ScriptedPlatform::CloseWindow(int id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  // The record stays in the map with its controls, so a test can still read a closed window
  // through WindowState. FindMutable treats it as gone.
  if (it != windows_.end()) it->second.open = false;
}

bool ScriptedPlatform::IsWindowOpen(int id) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  return it != windows_.end() && it->second.open;
}

void ScriptedPlatform::RaiseWindow(int id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(id);
  if (it != windows_.end() && it->second.open) ++it->second.raised;
}

bool ScriptedPlatform::CreateMenu(int window, const std::string& title, const std::vector<MenuItem>& items) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.open) return false;
  it->second.menu_title = title;
  it->second.menu = items;
  return true;
}

namespace {
// The caller must hold the mutex, since this works directly on the shared map. Ids are not checked
// for duplicates; a lookup by id finds the control added first.
bool AddControl(std::map<int, ScriptedPlatform::Window>& windows, int window, ScriptedPlatform::Control control) {
  auto it = windows.find(window);
  if (it == windows.end() || !it->second.open) return false;
  it->second.controls.push_back(std::move(control));
  return true;
}
}  // namespace

bool ScriptedPlatform::AddProgressBar(int window, int id, Rect rect) {
  std::lock_guard lock(mutex_);
  return AddControl(windows_, window, Control{"progress", id, rect, "", 0, {}, {}, -1, ""});
}

bool ScriptedPlatform::AddLabel(int window, int id, Rect rect, const std::string& text) {
  std::lock_guard lock(mutex_);
  return AddControl(windows_, window, Control{"label", id, rect, text, 0, {}, {}, -1, ""});
}

void ScriptedPlatform::SetLabelText(int window, int id, const std::string& text) {
  std::lock_guard lock(mutex_);
  Control* label = FindMutable(window, id);
  // The kind is checked because ids are shared by all sorts of controls in a window: a button with
  // this id is left as it is.
  if (label && label->kind == "label") label->text = text;
}

bool ScriptedPlatform::AddButton(int window, int id, Rect rect, const std::string& text) {
  std::lock_guard lock(mutex_);
  return AddControl(windows_, window, Control{"button", id, rect, text, 0, {}, {}, -1, ""});
}

void ScriptedPlatform::SetShortcut(int window, int id, const std::string& keys) {
  std::lock_guard lock(mutex_);
  Control* button = FindMutable(window, id);
  if (button && button->kind == "button") button->shortcut = keys;
}

bool ScriptedPlatform::AddList(int window, int id, Rect rect) {
  std::lock_guard lock(mutex_);
  return AddControl(windows_, window, Control{"list", id, rect, "", 0, {}, {}, -1, ""});
}

bool ScriptedPlatform::AddCheckBox(int window, int id, Rect rect, const std::string& text) {
  std::lock_guard lock(mutex_);
  return AddControl(windows_, window, Control{"checkbox", id, rect, text, 0, {}, {}, -1, ""});
}

void ScriptedPlatform::SetChecked(int window, int id, bool checked) {
  std::lock_guard lock(mutex_);
  Control* box = FindMutable(window, id);
  if (box && box->kind == "checkbox") box->value = checked ? 1 : 0;
}

bool ScriptedPlatform::IsChecked(int window, int id) const {
  std::lock_guard lock(mutex_);
  const Control* box = FindConst(window, id);
  return box && box->kind == "checkbox" && box->value != 0;
}

bool ScriptedPlatform::AddTextField(int window, int id, Rect rect, const std::string& text) {
  std::lock_guard lock(mutex_);
  return AddControl(windows_, window, Control{"field", id, rect, text, 0, {}, {}, -1, ""});
}

void ScriptedPlatform::SetFieldText(int window, int id, const std::string& text) {
  std::lock_guard lock(mutex_);
  Control* field = FindMutable(window, id);
  if (field && field->kind == "field") field->text = text;
}

std::string ScriptedPlatform::FieldText(int window, int id) const {
  std::lock_guard lock(mutex_);
  const Control* field = FindConst(window, id);
  return field && field->kind == "field" ? field->text : std::string();
}

void ScriptedPlatform::AcceptDrops(int window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it != windows_.end() && it->second.open) it->second.accepts_drops = true;
}

// Callers hold the mutex and must use the pointer before releasing it, as adding another control
// can move the vector's elements. A missing or closed window and an unknown id all give null.
ScriptedPlatform::Control* ScriptedPlatform::FindMutable(int window, int id) {
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.open) return nullptr;
  for (Control& control : it->second.controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

const ScriptedPlatform::Control* ScriptedPlatform::FindConst(int window, int id) const {
  // Shares the one lookup between const and non-const methods; the lookup itself changes nothing.
  return const_cast<ScriptedPlatform*>(this)->FindMutable(window, id);
}

void ScriptedPlatform::ListInsert(int window, int id, int index, const std::string& text) {
  std::lock_guard lock(mutex_);
  Control* list = FindMutable(window, id);
  // An index equal to the item count is allowed and appends.
  if (!list || index < 0 || index > static_cast<int>(list->items.size())) return;
  list->items.insert(list->items.begin() + index, text);
  // The data vector grows at the same place as the texts, so index i names the same row in both; a
  // new row's data is 0.
  list->item_data.insert(list->item_data.begin() + index, 0);
  // Keeps the same row selected: with row 2 selected, inserting at 1 moves the selection to 3,
  // inserting at 3 leaves it. No selection is -1, which is below any accepted index.
  if (list->selected >= index) ++list->selected;
}

int ScriptedPlatform::ListCount(int window, int id) const {
  std::lock_guard lock(mutex_);
  const Control* list = FindConst(window, id);
  return list ? static_cast<int>(list->items.size()) : 0;
}

void ScriptedPlatform::ListSetData(int window, int id, int index, long long data) {
  std::lock_guard lock(mutex_);
  Control* list = FindMutable(window, id);
  if (list && index >= 0 && index < static_cast<int>(list->item_data.size())) list->item_data[index] = data;
}

long long ScriptedPlatform::ListData(int window, int id, int index) const {
  std::lock_guard lock(mutex_);
  const Control* list = FindConst(window, id);
  if (!list || index < 0 || index >= static_cast<int>(list->item_data.size())) return 0;
  return list->item_data[index];
}

void ScriptedPlatform::ListSelect(int window, int id, int index) {
  std::lock_guard lock(mutex_);
  Control* list = FindMutable(window, id);
  // An index of -1 clears the selection; other values outside the rows are ignored.
  if (list && index >= -1 && index < static_cast<int>(list->items.size())) list->selected = index;
}

int ScriptedPlatform::ListSelected(int window, int id) const {
  std::lock_guard lock(mutex_);
  const Control* list = FindConst(window, id);
  return list ? list->selected : -1;
}

void ScriptedPlatform::SetProgress(int window, int id, int value) {
  bridge_.RunOnGuiThread(
      [this, window, id, value] {
        std::lock_guard lock(mutex_);
        // The bar is looked up when the task runs, not when it was queued, so an update that
        // arrives after its window closed is dropped and leaves no history entry.
        Control* bar = FindMutable(window, id);
        if (!bar) return;
        bar->value = std::clamp(value, 0, 100);
        // The history receives the clamped value: a call with 130 is recorded as 100.
        if (window == 1 && id == 1) progress_.push_back(bar->value);
      },
      false);
}

Event ScriptedPlatform::PollEvent() {
  // The hook and the bridged work run before the mutex is taken, so a hook that waits for a worker
  // does not block that worker's own calls into the platform.
  if (poll_hook_) poll_hook_();
  const bool ran = bridge_.RunPending();
  std::lock_guard lock(mutex_);
  ++polls_;
  if (!events_.empty()) {
    Event event = events_.front();
    events_.pop_front();
    // A scripted event restarts the idle count. Bridged work without an event neither restarts nor
    // advances it.
    idle_polls_ = 0;
    return event;
  }
  if (ran) return Event{EventKind::kNone, 0, 0, true};
  // With a limit of 2, two idle polls report nothing and the third asks to close window 1. The
  // count then starts over, so a loop that ignores the request gets another one later.
  if (quit_after_idle_ >= 0 && ++idle_polls_ > quit_after_idle_) {
    idle_polls_ = 0;
    return Event{EventKind::kCloseRequest, 0, 1};
  }
  return Event{};
}

void ScriptedPlatform::WaitForEvents(int timeout_ms) {
  // Work waiting in the bridge or the script ends the wait at once and is not counted in waits_.
  if (bridge_.HasPending()) return;
  {
    std::lock_guard lock(mutex_);
    if (!events_.empty()) return;
    ++waits_;
  }
  // Sleeps after the lock is released, so other threads can queue events meanwhile. A timeout of
  // 1000 becomes 5 ms and a negative one 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(timeout_ms, 0, 5)));
}

AlertAnswer ScriptedPlatform::AnswerAlert(AlertKind kind, const std::string& heading, const std::string& text,
                                          bool gui) {
  std::lock_guard lock(mutex_);
  alerts_.push_back(AlertRecord{kind, heading, text, gui});
  const bool question = IsQuestion(kind);
  // Without a scripted answer a question gets No, the others OK.
  AlertAnswer answer = question ? AlertAnswer::kNo : AlertAnswer::kOk;
  // Any alert takes one queued answer, even a plain message whose result is set to OK below. A
  // script must therefore queue an entry for each alert that comes before the question it aims at.
  if (!alert_answers_.empty()) {
    answer = alert_answers_.front();
    alert_answers_.pop_front();
  }
  if (!question) answer = AlertAnswer::kOk;
  // Only the question with a Cancel button can answer Cancel.
  if (answer == AlertAnswer::kCancel && kind != AlertKind::kWarningCancelQuestion) answer = AlertAnswer::kNo;
  return answer;
}

AlertAnswer ScriptedPlatform::ShowAlert(AlertKind kind, const std::string& heading, const std::string& text) {
  // On the polling thread itself the answer is given directly; waiting there for the bridge would
  // mean waiting for its own next poll.
  if (bridge_.OnGuiThread()) return AnswerAlert(kind, heading, text, true);
  // Another thread: the alert is shown by the polling thread; this thread waits for it.
  AlertAnswer answer = AlertAnswer::kOk;
  // The lambda refers to this call's local variables, so it depends on the call staying here until
  // the task has run.
  bridge_.RunOnGuiThread([&] { answer = AnswerAlert(kind, heading, text, false); }, true);
  return answer;
}

void ScriptedPlatform::PostAlert(AlertKind kind, const std::string& heading, const std::string& text) {
  if (bridge_.OnGuiThread()) {
    AnswerAlert(kind, heading, text, true);
    return;
  }
  // The texts are captured by value because the caller goes on, and its strings may be gone when
  // the alert is recorded.
  bridge_.RunOnGuiThread([this, kind, heading, text] { AnswerAlert(kind, heading, text, false); }, false);
}

void ScriptedPlatform::WaitForPostedAlerts() {
  // The empty task serves as a marker in the queue: waiting for it covers earlier posts as long as
  // the bridge runs tasks in the order they came.
  bridge_.RunOnGuiThread([] {}, true);
}

void ScriptedPlatform::BindKey(int window, const std::string& key, int menu_id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  // Binding a key again replaces its menu id. A closed window still accepts bindings, but opening
  // it again clears them.
  if (it != windows_.end()) it->second.keys[key] = menu_id;
}

std::string ScriptedPlatform::ChooseOpenFile(const std::string& title, const std::string& default_name,
                                             const std::string& filter) {
  std::lock_guard lock(mutex_);
  choosers_.push_back(ChooserRecord{false, title, default_name, filter});
  // An empty path is the answer when the script has none. File and folder choosers draw from the
  // same queue, so answers must be queued in the order the dialogs appear.
  if (chooser_answers_.empty()) return {};
  std::string answer = chooser_answers_.front();
  chooser_answers_.pop_front();
  return answer;
}

std::string ScriptedPlatform::ChooseFolder(const std::string& title, const std::string& initial_folder) {
  std::lock_guard lock(mutex_);
  choosers_.push_back(ChooserRecord{true, title, initial_folder, ""});
  if (chooser_answers_.empty()) return {};
  std::string answer = chooser_answers_.front();
  chooser_answers_.pop_front();
  return answer;
}

void ScriptedPlatform::RevealInFileManager(const std::string& folder) {
  std::lock_guard lock(mutex_);
  revealed_.push_back(folder);
  if (fail_reveals_) {
    // The failure goes behind events already queued, so those are polled first.
    Event event{EventKind::kRevealFailed, 0, 0};
    event.paths = {folder};
    events_.push_back(std::move(event));
  }
}

}  // namespace pixolind
