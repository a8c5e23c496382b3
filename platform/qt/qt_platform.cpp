// SPDX-License-Identifier: GPL-3.0-or-later
// Qt Widgets backend: windows with fixed ids, controls laid out from their design rectangles,
// one menu, a non-blocking poll that turns signals into queued program events, a wait that
// sleeps in the event dispatcher, modal alerts and choosers.
#include "platform/qt/qt_platform.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/file_manager.h"
#include "platform/qt/qt_window.h"
#include "platform/quit_signals.h"

namespace pixolind {

namespace {

QString ToQt(const std::string& text) { return QString::fromStdString(text); }

// Buttons and menu items read "&" as a mnemonic marker; the program's texts mean a plain "&".
QString WithoutMnemonics(const std::string& text) { return ToQt(text).replace(u'&', QStringLiteral("&&")); }

// A push button that Enter and Return press too while it has the focus (Qt's own buttons
// take only Space outside dialogs).
class ProgramButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      click();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

// Folders the reveal threads could not show, kept for the GUI thread's poll. Shared with
// those threads, which may outlive the platform.
struct RevealFailures {
  std::mutex mutex;
  std::vector<std::string> folders;
  QAbstractEventDispatcher* dispatcher = nullptr;  // null once the platform is gone
};

// Turns the application's termination request into the program's quit menu event: the
// program ends through its own loop, never by the toolkit quitting under it.
class QuitRequestFilter : public QObject {
 public:
  explicit QuitRequestFilter(std::function<void()> on_quit) : on_quit_(std::move(on_quit)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
      event->ignore();
      on_quit_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> on_quit_;
};

// A quit signal ends the program even while a modal dialog (alert, chooser) waits in its own
// event loop: the signal's pipe wakes that loop and every modal dialog is rejected, as if the
// user had closed it. Until the program is gone, a sweep also rejects dialogs that were just
// being shown when the signal came.
class QuitSignalWatcher : public QObject {
 public:
  QuitSignalWatcher() {
    const int fd = QuitSignalDescriptor();
    if (fd >= 0) {
      auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
      QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
        DrainQuitSignalDescriptor();
        CloseModalDialogs();
      });
    }
    sweep_.setInterval(50);
    QObject::connect(&sweep_, &QTimer::timeout, this, [this] { CloseModalDialogs(); });
  }

 private:
  void CloseModalDialogs() {
    if (!QuitSignalReceived()) {
      sweep_.stop();
      return;
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (dialog && dialog->isVisible() && dialog->isModal()) dialog->reject();
    }
    if (!sweep_.isActive()) sweep_.start();
  }

  QTimer sweep_;
};

// Qt's own diagnostics ("QStandardPaths: XDG_RUNTIME_DIR not set…", a window manager that
// cannot raise) are not the program's to print: a release build keeps them off the console,
// a debug build shows them.
void KeepToolkitMessagesOffConsole() {
#ifdef NDEBUG
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
#endif
}

class QtPlatform : public Platform {
 public:
  QtPlatform(int& argc, char** argv);
  ~QtPlatform() override;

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
  bool AddList(int window, int id, Rect rect) override;
  bool AddCheckBox(int window, int id, Rect rect, const std::string& text) override;
  void SetChecked(int window, int id, bool checked) override;
  bool IsChecked(int window, int id) const override;
  bool AddTextField(int window, int id, Rect rect, const std::string& text) override;
  void SetFieldText(int window, int id, const std::string& text) override;
  std::string FieldText(int window, int id) const override;
  void AcceptDrops(int window) override;
  void ListInsert(int window, int id, int index, const std::string& text) override;
  int ListCount(int window, int id) const override;
  void ListSetData(int window, int id, int index, long long data) override;
  long long ListData(int window, int id, int index) const override;
  void ListSelect(int window, int id, int index) override;
  int ListSelected(int window, int id) const override;
  void SetProgress(int window, int id, int value) override;
  Event PollEvent() override;
  void WaitForEvents(int timeout_ms) override;
  AlertAnswer ShowAlert(AlertKind kind, const std::string& heading, const std::string& text) override;
  void PostAlert(AlertKind kind, const std::string& heading, const std::string& text) override;
  void WaitForPostedAlerts() override;
  void BindKey(int window, const std::string& key, int menu_id) override;
  std::string ChooseOpenFile(const std::string& title, const std::string& default_name,
                             const std::string& filter) override;
  std::string ChooseFolder(const std::string& title, const std::string& initial_folder) override;
  void RevealInFileManager(const std::string& folder) override;

 private:
  struct WindowRecord {
    QPointer<QtWindow> widget;  // null once Qt deleted it with its parent
    std::map<int, QPointer<QWidget>> controls;
  };

  QtWindow* FindWindow(int id) const;
  QWidget* FindControl(int window, int id) const;
  template <typename T>
  T* Find(int window, int id) const {
    return qobject_cast<T*>(FindControl(window, id));
  }
  bool Place(int window, int id, Rect rect, QWidget* control, bool grows_vertically = true);
  void Queue(EventKind kind, int id, int window) { events_.push_back(Event{kind, id, window}); }
  AlertAnswer ShowAlertHere(AlertKind kind, const QString& heading, const QString& text);
  QWidget* DialogParent() const;

  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QuitRequestFilter> quit_filter_;
  std::unique_ptr<QuitSignalWatcher> quit_watcher_;
  GuiThreadBridge bridge_;
  std::map<int, WindowRecord> windows_;
  std::deque<Event> events_;
  std::shared_ptr<RevealFailures> reveal_failures_ = std::make_shared<RevealFailures>();
};

QtPlatform::QtPlatform(int& argc, char** argv)
    : app_((KeepToolkitMessagesOffConsole(), std::make_unique<QApplication>(argc, argv))) {
  QApplication::setApplicationName(QStringLiteral("Pixolind"));
  QApplication::setQuitOnLastWindowClosed(false);
  quit_filter_ = std::make_unique<QuitRequestFilter>([this] { Queue(EventKind::kMenu, kMenuAppQuit, 0); });
  app_->installEventFilter(quit_filter_.get());
  // Work queued by other threads wakes the GUI thread out of WaitForEvents.
  if (QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher()) {
    bridge_.SetWakeUp([dispatcher] { dispatcher->wakeUp(); });
    reveal_failures_->dispatcher = dispatcher;
  }
  quit_watcher_ = std::make_unique<QuitSignalWatcher>();
}

QtPlatform::~QtPlatform() {
  // Release threads still waiting for an alert before the widgets go.
  bridge_.Shutdown();
  {
    std::lock_guard lock(reveal_failures_->mutex);
    reveal_failures_->dispatcher = nullptr;
  }
  app_->removeEventFilter(quit_filter_.get());
  for (auto& [id, record] : windows_) delete record.widget.data();
  windows_.clear();
}

QtWindow* QtPlatform::FindWindow(int id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.widget.data();
}

QWidget* QtPlatform::FindControl(int window, int id) const {
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.widget) return nullptr;
  auto control = it->second.controls.find(id);
  return control == it->second.controls.end() ? nullptr : control->second.data();
}

bool QtPlatform::OpenWindow(int id, const std::string& title, int width, int height, int parent) {
  if (width <= 0 || height <= 0) return false;
  QtWindow* owner = nullptr;
  if (parent != 0) {
    owner = FindWindow(parent);
    if (!owner) return false;
  }
  CloseWindow(id);
  auto* window = new QtWindow(id, ToQt(title), QSize(width, height), owner,
                              [this](int window_id) { Queue(EventKind::kCloseRequest, 0, window_id); });
  windows_[id].widget = window;
  window->Centre();
  window->show();
  // Once shown, the frame is known and the centring exact.
  window->Centre();
  window->raise();
  window->activateWindow();
  return true;
}

void QtPlatform::CloseWindow(int id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  delete it->second.widget.data();
  windows_.erase(it);
  // Child windows went with their parent.
  std::erase_if(windows_, [](const auto& entry) { return entry.second.widget.isNull(); });
}

bool QtPlatform::IsWindowOpen(int id) const { return FindWindow(id) != nullptr; }

void QtPlatform::RaiseWindow(int id) {
  QtWindow* window = FindWindow(id);
  if (!window) return;
  window->show();
  window->raise();
  window->activateWindow();
}

bool QtPlatform::CreateMenu(int window, const std::string& title, const std::vector<MenuItem>& items) {
  QtWindow* owner = FindWindow(window);
  if (!owner) return false;
  const bool first_menu = owner->menu_bar()->actions().isEmpty();
  QMenu* menu = owner->menu_bar()->addMenu(WithoutMnemonics(title));
  for (const MenuItem& item : items) {
    if (item.id == 0) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(WithoutMnemonics(item.text));
    if (!item.shortcut.empty()) {
      action->setShortcut(QKeySequence(ToQt(item.shortcut), QKeySequence::PortableText));
      // Also from the options window, which has no menu of its own.
      action->setShortcutContext(Qt::ApplicationShortcut);
    }
    const int item_id = item.id;
    QObject::connect(action, &QAction::triggered, action,
                     [this, item_id, window] { Queue(EventKind::kMenu, item_id, window); });
  }
  // The menu bar made the window taller: centre it again.
  if (first_menu) owner->Centre();
  return true;
}

bool QtPlatform::Place(int window, int id, Rect rect, QWidget* control, bool grows_vertically) {
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.widget || it->second.controls.count(id) != 0) {
    delete control;
    return false;
  }
  control->setObjectName(QStringLiteral("control-%1").arg(id));
  it->second.widget->AddControl(control, QRect(rect.x, rect.y, rect.width, rect.height), grows_vertically);
  it->second.controls[id] = control;
  return true;
}

bool QtPlatform::AddProgressBar(int window, int id, Rect rect) {
  auto* bar = new QProgressBar;
  bar->setOrientation(Qt::Horizontal);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  // Without its text the bar needs no more height than it was given.
  return Place(window, id, rect, bar, false);
}

bool QtPlatform::AddLabel(int window, int id, Rect rect, const std::string& text) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(ToQt(text));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setFrameShape(QFrame::NoFrame);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return Place(window, id, rect, label);
}

void QtPlatform::SetLabelText(int window, int id, const std::string& text) {
  if (QLabel* label = Find<QLabel>(window, id)) label->setText(ToQt(text));
}

bool QtPlatform::AddButton(int window, int id, Rect rect, const std::string& text) {
  auto* button = new ProgramButton(WithoutMnemonics(text));
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, button,
                   [this, id, window] { Queue(EventKind::kControl, id, window); });
  return Place(window, id, rect, button);
}

void QtPlatform::SetShortcut(int window, int id, const std::string& keys) {
  QPushButton* button = Find<QPushButton>(window, id);
  if (!button) return;
  const QKeySequence sequence(ToQt(keys), QKeySequence::PortableText);
  button->setShortcut(sequence);
  button->setToolTip(sequence.toString(QKeySequence::NativeText));
}

bool QtPlatform::AddList(int window, int id, Rect rect) {
  auto* list = new QComboBox;
  list->setEditable(false);
  // Only the user's choice is an event; the program's own selections are silent.
  QObject::connect(list, &QComboBox::activated, list, [this, id, window] { Queue(EventKind::kControl, id, window); });
  return Place(window, id, rect, list);
}

bool QtPlatform::AddCheckBox(int window, int id, Rect rect, const std::string& text) {
  return Place(window, id, rect, new QCheckBox(WithoutMnemonics(text)));
}

void QtPlatform::SetChecked(int window, int id, bool checked) {
  if (QCheckBox* box = Find<QCheckBox>(window, id)) box->setChecked(checked);
}

bool QtPlatform::IsChecked(int window, int id) const {
  const QCheckBox* box = Find<QCheckBox>(window, id);
  return box && box->isChecked();
}

bool QtPlatform::AddTextField(int window, int id, Rect rect, const std::string& text) {
  return Place(window, id, rect, new QLineEdit(QString::fromStdString(text)));
}

void QtPlatform::SetFieldText(int window, int id, const std::string& text) {
  if (QLineEdit* field = Find<QLineEdit>(window, id)) field->setText(QString::fromStdString(text));
}

std::string QtPlatform::FieldText(int window, int id) const {
  const QLineEdit* field = Find<QLineEdit>(window, id);
  return field ? field->text().toStdString() : std::string();
}

void QtPlatform::AcceptDrops(int window) {
  QtWindow* target = FindWindow(window);
  if (!target) return;
  target->AcceptDrops([this, window](std::vector<std::string> paths) {
    Event event{EventKind::kDrop, 0, window};
    event.paths = std::move(paths);
    events_.push_back(std::move(event));
  });
}

void QtPlatform::ListInsert(int window, int id, int index, const std::string& text) {
  QComboBox* list = Find<QComboBox>(window, id);
  if (!list || index < 0 || index > list->count()) return;
  const bool had_selection = list->currentIndex() != -1;
  list->insertItem(index, ToQt(text), QVariant(qlonglong{0}));
  // The combo box selects the first item of an empty list on its own; the program's lists
  // keep "no selection" until something is selected.
  if (!had_selection) list->setCurrentIndex(-1);
}

int QtPlatform::ListCount(int window, int id) const {
  const QComboBox* list = Find<QComboBox>(window, id);
  return list ? list->count() : 0;
}

void QtPlatform::ListSetData(int window, int id, int index, long long data) {
  QComboBox* list = Find<QComboBox>(window, id);
  if (list && index >= 0 && index < list->count()) list->setItemData(index, QVariant(qlonglong{data}));
}

long long QtPlatform::ListData(int window, int id, int index) const {
  const QComboBox* list = Find<QComboBox>(window, id);
  if (!list || index < 0 || index >= list->count()) return 0;
  return list->itemData(index).toLongLong();
}

void QtPlatform::ListSelect(int window, int id, int index) {
  QComboBox* list = Find<QComboBox>(window, id);
  if (list && index >= -1 && index < list->count()) list->setCurrentIndex(index);
}

int QtPlatform::ListSelected(int window, int id) const {
  const QComboBox* list = Find<QComboBox>(window, id);
  return list ? list->currentIndex() : -1;
}

void QtPlatform::SetProgress(int window, int id, int value) {
  bridge_.RunOnGuiThread(
      [this, window, id, value] {
        if (QProgressBar* bar = Find<QProgressBar>(window, id)) bar->setValue(std::clamp(value, 0, 100));
      },
      false);
}

Event QtPlatform::PollEvent() {
  bool busy = bridge_.RunPending();
  if (QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher()) {
    busy = dispatcher->processEvents(QEventLoop::AllEvents) || busy;
  }
  // Without exec() nothing else runs deferred deletions that Qt's widgets ask for.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  {
    std::lock_guard lock(reveal_failures_->mutex);
    for (std::string& folder : reveal_failures_->folders) {
      Event event{EventKind::kRevealFailed, 0, 0};
      event.paths = {std::move(folder)};
      events_.push_back(std::move(event));
    }
    reveal_failures_->folders.clear();
  }
  if (!events_.empty()) {
    Event event = events_.front();
    events_.pop_front();
    return event;
  }
  Event none;
  none.busy = busy;
  return none;
}

void QtPlatform::WaitForEvents(int timeout_ms) {
  if (!events_.empty() || bridge_.HasPending()) return;
  {
    std::lock_guard lock(reveal_failures_->mutex);
    if (!reveal_failures_->folders.empty()) return;
  }
  QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
  if (!dispatcher) return;
  // The timer ends the wait; input, system events and other threads' wake-ups end it sooner
  // (a wake-up that came before the wait makes it return at once).
  QTimer timeout;
  timeout.setSingleShot(true);
  timeout.start(std::max(timeout_ms, 0));
  dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

QWidget* QtPlatform::DialogParent() const {
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (const auto& [id, record] : windows_) {
    if (record.widget) return record.widget.data();
  }
  return nullptr;
}

AlertAnswer QtPlatform::ShowAlertHere(AlertKind kind, const QString& heading, const QString& text) {
  const bool question = IsQuestion(kind);
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (kind) {
    case AlertKind::kError: icon = QMessageBox::Critical; break;
    case AlertKind::kNotice: icon = QMessageBox::NoIcon; break;
    case AlertKind::kInfoQuestion: icon = QMessageBox::Information; break;
    case AlertKind::kWarningQuestion:
    case AlertKind::kWarningCancelQuestion: icon = QMessageBox::Warning; break;
  }
  QMessageBox box(icon, heading, text, QMessageBox::NoButton, DialogParent());
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  if (question) {
    QPushButton* yes = box.addButton(QMessageBox::Yes);
    box.addButton(QMessageBox::No);
    box.setDefaultButton(yes);
    if (kind == AlertKind::kWarningCancelQuestion) {
      box.setEscapeButton(box.addButton(QMessageBox::Cancel));
    } else {
      box.setEscapeButton(QMessageBox::No);
    }
  } else {
    box.setDefaultButton(box.addButton(QMessageBox::Ok));
    box.setEscapeButton(QMessageBox::Ok);
  }
  box.exec();
  if (!question) return AlertAnswer::kOk;
  if (QuitSignalReceived()) return AlertAnswer::kNo;  // closed by the signal
  if (box.clickedButton() == box.button(QMessageBox::Yes)) return AlertAnswer::kYes;
  // A Cancel button, or a box closed without a click, keeps everything as it was.
  if (kind == AlertKind::kWarningCancelQuestion && box.clickedButton() != box.button(QMessageBox::No)) {
    return AlertAnswer::kCancel;
  }
  return AlertAnswer::kNo;
}

// The program's texts break lines with a carriage return.
QString AlertBody(const std::string& text) {
  return ToQt(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
}

AlertAnswer QtPlatform::ShowAlert(AlertKind kind, const std::string& heading, const std::string& text) {
  const QString body = AlertBody(text);
  // When the platform shuts down before the alert could be shown, a question counts as No.
  AlertAnswer answer = IsQuestion(kind) ? AlertAnswer::kNo : AlertAnswer::kOk;
  const QString title = ToQt(heading);
  // After a quit signal nothing waits for an answer any more.
  bridge_.RunOnGuiThread(
      [&] {
        if (!QuitSignalReceived()) answer = ShowAlertHere(kind, title, body);
      },
      true);
  return answer;
}

void QtPlatform::PostAlert(AlertKind kind, const std::string& heading, const std::string& text) {
  bridge_.RunOnGuiThread(
      [this, kind, title = ToQt(heading), body = AlertBody(text)] {
        if (!QuitSignalReceived()) ShowAlertHere(kind, title, body);
      },
      false);
}

// The bridge runs its work in order: once an empty piece has run, so has everything before it.
void QtPlatform::WaitForPostedAlerts() {
  bridge_.RunOnGuiThread([] {}, true);
}

void QtPlatform::BindKey(int window, const std::string& key, int menu_id) {
  QtWindow* target = FindWindow(window);
  if (!target) return;
  auto* shortcut = new QShortcut(QKeySequence(ToQt(key)), target);
  QObject::connect(shortcut, &QShortcut::activated, shortcut,
                   [this, window, menu_id] { Queue(EventKind::kMenu, menu_id, window); });
}

std::string QtPlatform::ChooseOpenFile(const std::string& title, const std::string& default_name,
                                       const std::string& filter) {
  std::string chosen;
  bridge_.RunOnGuiThread(
      [&] {
        if (QuitSignalReceived()) return;
        QFileDialog dialog(DialogParent(), ToQt(title));
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        const std::string name_filter = QtFileDialogFilter(filter);
        if (!name_filter.empty()) dialog.setNameFilter(ToQt(name_filter));
        if (!default_name.empty()) dialog.selectFile(ToQt(default_name));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
        const QFileInfo file(dialog.selectedFiles().constFirst());
        // Links are followed to the file they name.
        const QString resolved = file.canonicalFilePath();
        chosen = (resolved.isEmpty() ? file.absoluteFilePath() : resolved).toStdString();
      },
      true);
  return chosen;
}

std::string QtPlatform::ChooseFolder(const std::string& title, const std::string& initial_folder) {
  std::string chosen;
  bridge_.RunOnGuiThread(
      [&] {
        if (QuitSignalReceived()) return;
        QFileDialog dialog(DialogParent(), ToQt(title));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        if (!initial_folder.empty()) dialog.setDirectory(ToQt(initial_folder));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
        const QFileInfo folder(dialog.selectedFiles().constFirst());
        const QString resolved = folder.canonicalFilePath();
        chosen = (resolved.isEmpty() ? folder.absoluteFilePath() : resolved).toStdString();
      },
      true);
  return chosen;
}

void QtPlatform::RevealInFileManager(const std::string& folder) {
  RevealFolderInFileManager(folder, [failures = reveal_failures_, folder](bool shown) {
    if (shown) return;
    std::lock_guard lock(failures->mutex);
    if (!failures->dispatcher) return;
    failures->folders.push_back(folder);
    failures->dispatcher->wakeUp();
  });
}

}  // namespace

std::unique_ptr<Platform> CreateQtPlatform(int& argc, char** argv) { return std::make_unique<QtPlatform>(argc, argv); }

std::string QtFileDialogFilter(const std::string& filter) {
  const QString text = ToQt(filter);
  const qsizetype bar = text.indexOf(u'|');
  const QString label = bar < 0 ? QString() : text.left(bar).trimmed();
  QStringList patterns;
  for (const QString& part : text.mid(bar + 1).split(u';')) {
    const QString pattern = part.trimmed();
    if (!pattern.isEmpty() && !patterns.contains(pattern)) patterns.append(pattern);
  }
  if (patterns.isEmpty()) return {};
  // Qt's own dialog matches without regard to case, but a desktop's native dialog may not:
  // each pattern comes in both cases.
  const qsizetype given = patterns.size();
  for (qsizetype i = 0; i < given; ++i) {
    for (const QString& variant : {patterns[i].toUpper(), patterns[i].toLower()}) {
      if (!patterns.contains(variant)) patterns.append(variant);
    }
  }
  const QString list = patterns.join(u' ');
  return (label.isEmpty() ? list : label + QStringLiteral(" (") + list + u')').toStdString();
}

}  // namespace pixolind
