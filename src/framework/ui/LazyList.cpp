#include "framework/ui/LazyList.h"

#include <QApplication>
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
  // A stop in the tab order only to hand the focus on (see focusInEvent);
  // the rows' controls follow it.
  setFocusPolicy(Qt::TabFocus);
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // No focus at all is the window losing activation: the place is kept.
    if (now && now != this) parked_.reset();
    if (now && isAncestorOf(now)) {
      if (const int tile = focusedTile(); tile >= 0) ensureRowVisible(rowOfTile_[static_cast<std::size_t>(tile)]);
    }
  });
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
  tiles.reserve(shown.size());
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

  // What the focused tile shows, and which of its controls has the focus.
  QString focusKey;
  int focusTarget = -1;
  int focusRow = -1;
  if (const int tile = focusedTile(); tile >= 0) {
    QWidget* owner = pool_[static_cast<std::size_t>(tile)];
    focusRow = rowOfTile_[static_cast<std::size_t>(tile)];
    focusKey = tileKey(owner, focusRow);
    const auto targets = tabTargets(owner);
    focusTarget =
        static_cast<int>(std::find(targets.begin(), targets.end(), QApplication::focusWidget()) - targets.begin());
  }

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

  std::size_t children = 0;
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    QWidget* tile = pool_[k];
    const int row = first + static_cast<int>(k);
    rowOfTile_[k] = row;
    platform::guarded([&] { fill_(tile, row); });
    tile->setGeometry(0, row * rowHeight_ - offset, width, rowHeight_);
    tile->show();
    children += static_cast<std::size_t>(tile->children().size());
  }
  // The rows' controls follow the list in the tab order; stitched again
  // only when tiles or their controls came or went (redraws are frequent).
  if (children != stitchedChildren_ || pool_.size() != stitchedTiles_) {
    stitchedChildren_ = children;
    stitchedTiles_ = pool_.size();
    QWidget* previous = this;
    for (QWidget* tile : pool_) {
      for (QWidget* target : tabTargets(tile)) {
        if (previous->nextInFocusChain() != target) QWidget::setTabOrder(previous, target);
        previous = target;
      }
    }
  }
  if (focusTarget >= 0) {
    QWidget* focusNow = controlOf(focusKey, focusTarget);
    if (focusNow && focusNow != QApplication::focusWidget()) {
      focusNow->setFocus(Qt::OtherFocusReason);
    } else if (!focusNow) {
      // No control may keep the focus once it acts on another row.
      parked_ = Parked{focusKey, focusTarget, focusRow};
      setFocus(Qt::OtherFocusReason);
    }
  } else if (parked_ && hasFocus()) {
    if (QWidget* back = controlOf(parked_->key, parked_->target)) back->setFocus(Qt::OtherFocusReason);
  }
}

QWidget* LazyList::controlOf(const QString& key, int target) const {
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    if (tileKey(pool_[k], rowOfTile_[k]) != key) continue;
    const auto targets = tabTargets(pool_[k]);
    return target < static_cast<int>(targets.size()) ? targets[static_cast<std::size_t>(target)] : nullptr;
  }
  return nullptr;
}

void LazyList::unpark() {
  if (!parked_) return;
  const Parked parked = *parked_;
  const int row = std::clamp(parked.row, 0, count_ - 1);
  ensureRowVisible(row);
  QWidget* back = controlOf(parked.key, parked.target);
  // Gone from the list: the row now at its place.
  for (std::size_t k = 0; !back && k < pool_.size(); ++k) {
    if (rowOfTile_[k] != row) continue;
    const auto targets = tabTargets(pool_[k]);
    if (!targets.empty()) back = targets[std::min(static_cast<std::size_t>(parked.target), targets.size() - 1)];
  }
  if (back) back->setFocus(Qt::TabFocusReason);
}

void LazyList::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  if (parked_) return;  // holding the place of a row out of view
  // Going back, what comes before the list; going forward, its first row's
  // first control, or what comes after an empty list.
  if (event->reason() == Qt::BacktabFocusReason) {
    QAbstractScrollArea::focusNextPrevChild(false);
    return;
  }
  const auto targets = pool_.empty() ? std::vector<QWidget*>{} : tabTargets(pool_.front());
  if (targets.empty()) {
    if (event->reason() == Qt::TabFocusReason) QAbstractScrollArea::focusNextPrevChild(true);
    return;
  }
  targets.front()->setFocus(Qt::TabFocusReason);
}

void LazyList::ensureRowVisible(int row) {
  QScrollBar* bar = verticalScrollBar();
  const int top = row * rowHeight_;
  const int viewHeight = viewport()->height();
  if (top < bar->value()) {
    bar->setValue(top);
  } else if (top + rowHeight_ > bar->value() + viewHeight) {
    bar->setValue(top + rowHeight_ - viewHeight);
  }
}

QString LazyList::tileKey(QWidget*, int row) const { return QString::number(row); }

int LazyList::focusedTile() const {
  QWidget* focused = QApplication::focusWidget();
  if (!focused || !isAncestorOf(focused)) return -1;
  for (std::size_t k = 0; focused && k < pool_.size(); ++k) {
    if (pool_[k]->isAncestorOf(focused)) return static_cast<int>(k);
  }
  return -1;
}

std::vector<QWidget*> LazyList::tabTargets(QWidget* tile) {
  std::vector<QWidget*> targets;
  for (QWidget* child : tile->findChildren<QWidget*>()) {
    if ((child->focusPolicy() & Qt::TabFocus) && child->isEnabled() && !child->isHidden()) targets.push_back(child);
  }
  return targets;
}

// Past the last control in view (or before the first) the next row has no
// tile yet: the list scrolls to it and goes on there.
bool LazyList::focusNextPrevChild(bool next) {
  if (parked_ && hasFocus() && count_ > 0) {
    unpark();
    return true;
  }
  const int tile = focusedTile();
  if (tile >= 0) {
    const auto targets = tabTargets(pool_[static_cast<std::size_t>(tile)]);
    const auto at = std::find(targets.begin(), targets.end(), QApplication::focusWidget());
    const bool atEdge = next ? at == targets.end() - 1 : at == targets.begin();
    const int to = rowOfTile_[static_cast<std::size_t>(tile)] + (next ? 1 : -1);
    if (at != targets.end() && atEdge && to >= 0 && to < count_) {
      ensureRowVisible(to);
      for (std::size_t k = 0; k < pool_.size(); ++k) {
        if (rowOfTile_[k] != to) continue;
        const auto there = tabTargets(pool_[k]);
        if (there.empty()) break;
        (next ? there.front() : there.back())->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
      }
    }
  }
  return QAbstractScrollArea::focusNextPrevChild(next);
}
