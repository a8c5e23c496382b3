// SPDX-License-Identifier: GPL-3.0-or-later
// Design rectangles grown to their content: rows found from the rectangles, one extra width for
// the whole layout, then each row as tall as its tallest content.
#include "platform/qt/design_layout.h"

#include <QWidget>
#include <QWidgetItem>
#include <algorithm>
#include <climits>
#include <numeric>

namespace pixolind {

// Keeps a list of entries, each pairing a layout item with its design rectangle, and has Arrange
// derive all positions from them afresh on every call. The size queries return its total and
// setGeometry applies its rectangles, using only the top left corner it is given. Adding or taking
// an item calls invalidate, so that Qt asks for the sizes again.
DesignLayout::DesignLayout(QSize design_size, QWidget* parent) : QLayout(parent), design_size_(design_size) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

// The layout owns its items, but deleting a QWidgetItem leaves its widget to the parent widget.
DesignLayout::~DesignLayout() {
  for (Entry& entry : entries_) delete entry.item;
}

void DesignLayout::AddControl(QWidget* control, QRect design, bool grows_vertically) {
  addChildWidget(control);
  entries_.push_back(Entry{new QWidgetItem(control), design, grows_vertically});
  invalidate();
}

DesignLayout::Arrangement DesignLayout::Arrange() const {
  const size_t count = entries_.size();
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    const QRect& ra = entries_[a].design;
    const QRect& rb = entries_[b].design;
    return ra.y() != rb.y() ? ra.y() < rb.y() : ra.x() < rb.x();
  });
  std::vector<std::vector<size_t>> rows;
  int row_bottom = INT_MIN;
  for (size_t i : order) {
    const QRect& design = entries_[i].design;
    // Overlap chains: spans of 10 to 30, 25 to 45 and 40 to 60 move the bottom to 30, 45 and 60
    // and form one row, though the first and third never meet. A control starting exactly at the
    // bottom opens a new row.
    if (rows.empty() || design.y() >= row_bottom) {
      rows.emplace_back();
      row_bottom = design.y() + design.height();
    } else {
      row_bottom = std::max(row_bottom, design.y() + design.height());
    }
    rows.back().push_back(i);
  }
  // The first sort put higher controls first, but the positions used below count from the left.
  for (std::vector<size_t>& row : rows) {
    std::stable_sort(row.begin(), row.end(),
                     [this](size_t a, size_t b) { return entries_[a].design.x() < entries_[b].design.x(); });
  }

  // The widest need decides the extra width; a row's controls share it.
  int extra_width = 0;
  for (const std::vector<size_t>& row : rows) {
    const int share = static_cast<int>(row.size());
    for (size_t i : row) {
      const QLayoutItem* item = entries_[i].item;
      if (item->isEmpty()) continue;
      // Wrapped text needs only its longest word; other content its preferred width.
      const int need = item->hasHeightForWidth() ? item->minimumSize().width() : item->sizeHint().width();
      // Each control gets only its share, so a shortfall counts once per control in the row: 10
      // pixels short in a row of 3 asks for 30. Controls with room to spare give negative values,
      // which lose to the starting 0.
      extra_width = std::max(extra_width, share * (need - entries_[i].design.width()));
    }
  }

  Arrangement arrangement;
  arrangement.rects.resize(count);
  arrangement.size = design_size_;
  int shift = 0;
  for (const std::vector<size_t>& row : rows) {
    const int share = static_cast<int>(row.size());
    int row_extra = 0;
    for (int position = 0; position < share; ++position) {
      const Entry& entry = entries_[row[static_cast<size_t>(position)]];
      QRect& rect = arrangement.rects[row[static_cast<size_t>(position)]];
      rect = entry.design;
      // With 30 extra in a row of 4, the controls move right by 0, 7, 15 and 22 and widen by 7.
      // Rounding down leaves none too narrow, as the extra is at least share times each shortfall.
      rect.moveLeft(entry.design.x() + extra_width * position / share);
      rect.setWidth(entry.design.width() + extra_width / share);
      if (!entry.grows_vertically || entry.item->isEmpty()) continue;
      // Wrapped text has a height only for a given width, so this must follow setWidth.
      const int need =
          entry.item->hasHeightForWidth() ? entry.item->heightForWidth(rect.width()) : entry.item->sizeHint().height();
      row_extra = std::max(row_extra, need - entry.design.height());
    }
    // A second pass, since row_extra is known only after the whole row; shift holds what the rows
    // above gained.
    for (size_t i : row) {
      QRect& rect = arrangement.rects[i];
      rect.moveTop(entries_[i].design.y() + shift);
      if (entries_[i].grows_vertically) rect.setHeight(entries_[i].design.height() + row_extra);
      arrangement.size.setHeight(std::max(arrangement.size.height(), rect.bottom() + 1));
    }
    shift += row_extra;
  }
  arrangement.size.setWidth(design_size_.width() + extra_width);
  // Adding the shift keeps the design's margin below the last row.
  arrangement.size.setHeight(std::max(arrangement.size.height(), design_size_.height() + shift));
  return arrangement;
}

void DesignLayout::addItem(QLayoutItem* item) {
  // Items without a design rectangle take their current geometry as one.
  entries_.push_back(Entry{item, item->geometry(), true});
  invalidate();
}

QLayoutItem* DesignLayout::itemAt(int index) const {
  return index >= 0 && static_cast<size_t>(index) < entries_.size() ? entries_[static_cast<size_t>(index)].item
                                                                    : nullptr;
}

// The caller owns the returned item, and later indexes drop by one.
QLayoutItem* DesignLayout::takeAt(int index) {
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return nullptr;
  QLayoutItem* item = entries_[static_cast<size_t>(index)].item;
  entries_.erase(entries_.begin() + index);
  invalidate();
  return item;
}

int DesignLayout::count() const { return static_cast<int>(entries_.size()); }

// Equal minimum and maximum sizes leave no range to resize within.
QSize DesignLayout::sizeHint() const { return Arrange().size; }
QSize DesignLayout::minimumSize() const { return Arrange().size; }
QSize DesignLayout::maximumSize() const { return Arrange().size; }

void DesignLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const Arrangement arrangement = Arrange();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const QRect target = arrangement.rects[i].translated(rect.topLeft());
    // Straight to the widget: an item would hold it to its style's minimum (a thin progress bar).
    if (QWidget* widget = entries_[i].item->widget()) {
      widget->setGeometry(target);
    } else {
      entries_[i].item->setGeometry(target);
    }
  }
}

}  // namespace pixolind
