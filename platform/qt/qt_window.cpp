// SPDX-License-Identifier: GPL-3.0-or-later
// A program window: content laid out from design rectangles, title and close button, no
// minimise or maximise; its size follows its content, never the user.
#include "platform/qt/qt_window.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/qt/design_layout.h"

namespace pixolind {

namespace {

// The local paths a drag carries; empty when it carries anything else.
std::vector<std::string> LocalPaths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) return {};
    paths.push_back(url.toLocalFile().toStdString());
  }
  return paths;
}

Qt::WindowFlags WindowFlagsFor(bool child) {
  // CustomizeWindowHint drops the decorations not named: no minimise, no maximise button.
  const Qt::WindowFlags decorations =
      Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;
  return (child ? Qt::Dialog : Qt::Window) | decorations;
}

}  // namespace

QtWindow::QtWindow(int id, const QString& title, QSize content_size, QWidget* parent,
                   std::function<void(int)> close_request)
    : QWidget(parent, WindowFlagsFor(parent != nullptr)),
      id_(id),
      content_(new QWidget(this)),
      content_layout_(new DesignLayout(content_size, content_)),
      layout_(new QVBoxLayout(this)),
      close_request_(std::move(close_request)) {
  setObjectName(QStringLiteral("window-%1").arg(id));
  setWindowTitle(title);
  setWindowModality(Qt::NonModal);
  content_->setObjectName(QStringLiteral("content"));
  // The layout only stacks the menu bar above the content; it also fixes the window's size to
  // what both need.
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  layout_->setSizeConstraint(QLayout::SetFixedSize);
  layout_->addWidget(content_);
}

QMenuBar* QtWindow::menu_bar() {
  if (!menu_bar_) {
    menu_bar_ = new QMenuBar(this);
    layout_->setMenuBar(menu_bar_);
    // At once, not on the next event-loop pass, so that the window's size counts it.
    menu_bar_->show();
  }
  return menu_bar_;
}

void QtWindow::AddControl(QWidget* control, QRect design, bool grows_vertically) {
  control->setParent(content_);
  content_layout_->AddControl(control, design, grows_vertically);
  designs_.emplace_back(control, design);
  // Focus order follows the screen, whatever order the controls were made in.
  std::vector<std::pair<QPointer<QWidget>, QRect>> order;
  for (const auto& entry : designs_) {
    if (entry.first && entry.first->focusPolicy() != Qt::NoFocus) order.push_back(entry);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second.y() != b.second.y() ? a.second.y() < b.second.y() : a.second.x() < b.second.x();
  });
  for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1].first, order[i].first);
  control->show();
}

void QtWindow::Centre() {
  // The size must include a menu bar added a moment ago.
  layout_->activate();
  adjustSize();
  QRect area;
  if (QWidget* owner = parentWidget()) {
    area = owner->window()->frameGeometry();
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    area = screen->availableGeometry();
  }
  if (!area.isValid()) return;
  // move() places the frame; the frame is as large as the window until the window is shown.
  const QSize frame = isVisible() ? frameGeometry().size() : size();
  move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, frame, area).topLeft());
}

void QtWindow::AcceptDrops(std::function<void(std::vector<std::string>)> on_drop) {
  on_drop_ = std::move(on_drop);
  setAcceptDrops(true);
}

void QtWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (on_drop_ && !LocalPaths(event->mimeData()).empty()) event->acceptProposedAction();
}

void QtWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (on_drop_ && !LocalPaths(event->mimeData()).empty()) event->acceptProposedAction();
}

void QtWindow::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths = LocalPaths(event->mimeData());
  if (!on_drop_ || paths.empty()) return;
  event->acceptProposedAction();
  on_drop_(std::move(paths));
}

void QtWindow::keyPressEvent(QKeyEvent* event) {
  // Escape asks a child window to close, as its close button does.
  if (parentWidget() && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (close_request_) close_request_(id_);
    return;
  }
  QWidget::keyPressEvent(event);
}

void QtWindow::closeEvent(QCloseEvent* event) {
  // The program decides whether and when the window closes (the options window asks first).
  event->ignore();
  if (close_request_) close_request_(id_);
}

}  // namespace pixolind
