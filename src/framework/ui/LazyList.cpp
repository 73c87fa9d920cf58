#include "framework/ui/LazyList.h"

#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <climits>

#include "platform/errors/ErrorHandler.h"

LazyList::LazyList(int rowHeight, MakeTile makeTile, QWidget* parent)
    : QAbstractScrollArea(parent), rowHeight_(rowHeight), makeTile_(std::move(makeTile)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Fusion draws the bar in the window's own light colours: it all but vanishes.
  verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { background: palette(alternate-base); width: 14px; margin: 0; }"
      "QScrollBar::handle:vertical { background: palette(mid); min-height: 32px; border-radius: 5px; margin: 2px; }"
      "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: palette(highlight); }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  viewport()->setBackgroundRole(QPalette::Window);
}

void LazyList::setRows(int count, FillTile fill) {
  count_ = std::max(0, count);
  fill_ = std::move(fill);
  layoutRows();
}

std::vector<QWidget*> LazyList::visibleTiles() const {
  std::vector<std::pair<int, QWidget*>> shown;
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    if (!pool_[i]->isHidden()) shown.emplace_back(rowOfTile_[i], pool_[i]);
  }
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<QWidget*> tiles;
  for (const auto& entry : shown) tiles.push_back(entry.second);
  return tiles;
}

void LazyList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  layoutRows();
}

void LazyList::scrollContentsBy(int, int) { layoutRows(); }

void LazyList::layoutRows() {
  // A shorter list clamps the scroll value, which scrolls and lays out
  // again: once, from here, is enough.
  if (layingOut_) return;
  layingOut_ = true;
  const int viewHeight = viewport()->height();
  const int width = viewport()->width();
  QScrollBar* bar = verticalScrollBar();
  const long long total = static_cast<long long>(count_) * rowHeight_;
  bar->setRange(0, static_cast<int>(std::clamp<long long>(total - viewHeight, 0, INT_MAX)));
  bar->setPageStep(viewHeight);
  bar->setSingleStep(rowHeight_ / 2);
  layingOut_ = false;

  const int offset = bar->value();
  const int first = offset / rowHeight_;
  const int inView = viewHeight / rowHeight_ + 2;
  const int needed = fill_ ? std::clamp(count_ - first, 0, inView) : 0;
  while (static_cast<int>(pool_.size()) < needed) {
    pool_.push_back(makeTile_(viewport()));
    rowOfTile_.push_back(-1);
  }
  // Tiles not in use go: a screen reader would read them as empty rows.
  // Later, as this may run inside one of their buttons' clicks.
  while (static_cast<int>(pool_.size()) > needed) {
    pool_.back()->hide();
    pool_.back()->deleteLater();
    pool_.pop_back();
    rowOfTile_.pop_back();
  }

  for (std::size_t k = 0; k < pool_.size(); ++k) {
    QWidget* tile = pool_[k];
    const int row = first + static_cast<int>(k);
    rowOfTile_[k] = row;
    platform::guarded([&] { fill_(tile, row); });
    tile->setGeometry(0, row * rowHeight_ - offset, width, rowHeight_);
    tile->show();
  }
}
