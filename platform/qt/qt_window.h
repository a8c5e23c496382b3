// SPDX-License-Identifier: GPL-3.0-or-later
// One program window of the Qt backend: a content area whose controls keep their design
// rectangles at the default font and grow with larger fonts, an optional menu bar above it,
// and a close button (and Escape, in a child window) that only reports.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QMenuBar;
class QVBoxLayout;

namespace pixolind {

class DesignLayout;

class QtWindow : public QWidget {
 public:
  // `parent` != nullptr makes a child window that stays above its parent (not modal).
  QtWindow(int id, const QString& title, QSize content_size, QWidget* parent, std::function<void(int)> close_request);

  int id() const { return id_; }
  // The area the controls live in; its top-left corner is the origin of control coordinates.
  QWidget* content() const { return content_; }
  // Adds a control at its design rectangle (see DesignLayout). Keyboard focus moves through
  // the controls in their order on screen, top to bottom, then left to right.
  void AddControl(QWidget* control, QRect design, bool grows_vertically);
  // The window's menu bar, made on first use.
  QMenuBar* menu_bar();

  // Centres the window over its parent, or on the screen for a top-level window.
  void Centre();

  // Takes drops of local files and folders; `on_drop` gets their paths in order.
  void AcceptDrops(std::function<void(std::vector<std::string>)> on_drop);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int id_;
  QWidget* content_;
  DesignLayout* content_layout_;
  QVBoxLayout* layout_;
  QMenuBar* menu_bar_ = nullptr;
  std::vector<std::pair<QPointer<QWidget>, QRect>> designs_;  // the controls, in creation order
  std::function<void(int)> close_request_;
  std::function<void(std::vector<std::string>)> on_drop_;
};

}  // namespace pixolind
