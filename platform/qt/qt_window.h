// One program window of the Qt backend: a fixed-size content area for controls placed at
// pixel coordinates, an optional menu bar above it, and a close button that only reports.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QMenuBar;
class QVBoxLayout;

namespace pixolind {

class QtWindow : public QWidget {
 public:
  // `parent` != nullptr makes a child window that stays above its parent (not modal).
  QtWindow(int id, const QString& title, QSize content_size, QWidget* parent, std::function<void(int)> close_request);

  int id() const { return id_; }
  // The area the controls live in; its top-left corner is the origin of control coordinates.
  QWidget* content() const { return content_; }
  // The window's menu bar, made on first use.
  QMenuBar* menu_bar();

  // Centres the window over its parent, or on the screen for a top-level window.
  void Centre();

  // Takes drops of local files and folders; `on_drop` gets their paths in order.
  void AcceptDrops(std::function<void(std::vector<std::string>)> on_drop);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int id_;
  QWidget* content_;
  QVBoxLayout* layout_;
  QMenuBar* menu_bar_ = nullptr;
  std::function<void(int)> close_request_;
  std::function<void(std::vector<std::string>)> on_drop_;
};

}  // namespace pixolind
