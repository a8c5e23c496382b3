// SPDX-License-Identifier: GPL-3.0-or-later
// The layout of a program window's controls: each control has the rectangle it takes at the
// toolkit's default font, and grows from it where its content needs more room.
#pragma once

#include <QLayout>
#include <QRect>
#include <vector>

namespace pixolind {

// Controls are grouped into rows by their design rectangles (rectangles that overlap
// vertically share a row). A control whose content is wider than its rectangle widens the
// whole layout, and the controls of every row widen with it, keeping their margins; a row
// whose content is taller grows, moving the rows below it down. At the default font the
// controls take exactly their rectangles and the layout its design size.
class DesignLayout : public QLayout {
 public:
  explicit DesignLayout(QSize design_size, QWidget* parent = nullptr);
  ~DesignLayout() override;

  // `grows_vertically` false: the control keeps its design height whatever it asks for (a
  // progress bar drawn thinner than the style's choice).
  void AddControl(QWidget* control, QRect design, bool grows_vertically);

  // The controls' rectangles for the current content: in the design size's coordinates, and
  // the size they need.
  struct Arrangement {
    std::vector<QRect> rects;
    QSize size;
  };
  Arrangement Arrange() const;

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  QSize maximumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  struct Entry {
    QLayoutItem* item;
    QRect design;
    bool grows_vertically;
  };
  QSize design_size_;
  std::vector<Entry> entries_;
};

}  // namespace pixolind
