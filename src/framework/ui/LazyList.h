#pragma once

#include <QAbstractScrollArea>

#include <functional>
#include <vector>

// A vertically scrolling list whose rows are built lazily: only the rows in
// view exist, as a small pool of tiles that is refilled on every redraw and
// scroll. A redraw costs the rows in view, whatever the length of the list.
class LazyList : public QAbstractScrollArea {
 public:
  using MakeTile = std::function<QWidget*(QWidget* viewport)>;
  using FillTile = std::function<void(QWidget* tile, int row)>;

  LazyList(int rowHeight, MakeTile makeTile, QWidget* parent = nullptr);

  // Sets the row count and refills the tiles in view with `fill`.
  void setRows(int count, FillTile fill);
  int rowCount() const { return count_; }
  int rowHeight() const { return rowHeight_; }
  // The tiles now in view, top to bottom.
  std::vector<QWidget*> visibleTiles() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void layoutRows();

  int rowHeight_;
  MakeTile makeTile_;
  int count_ = 0;
  FillTile fill_;
  std::vector<QWidget*> pool_;
  std::vector<int> rowOfTile_;
  bool layingOut_ = false;
};
