#pragma once

#include <QAbstractScrollArea>

#include <functional>
#include <optional>
#include <vector>

// A vertically scrolling list whose rows are built lazily: only the rows in
// view exist, as a small pool of tiles that is refilled on every redraw and
// scroll. A redraw costs the rows in view, whatever the length of the list.
//
// From the keyboard it reads as if every row existed: Tab and Shift+Tab go
// through the rows' controls in order, scrolling a row at a time past the
// ones in view; the focused row is kept in view; and as tiles are rebound,
// focus stays with what a tile showed (`tileKey`), not with the tile. When
// that row leaves the view (scrolled away, or gone), the list itself holds
// the focus for it: the row's control takes it back when the row is in view
// again, and Tab or Shift+Tab brings the row back (or, if it is gone, the
// row now at its place).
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
  // Scrolls as little as needed for the whole row to show.
  void ensureRowVisible(int row);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool focusNextPrevChild(bool next) override;
  void focusInEvent(QFocusEvent* event) override;
  // What a tile shows, for focus to follow; by default its row.
  virtual QString tileKey(QWidget* tile, int row) const;

 private:
  void layoutRows();
  // The pool tile that holds the focus, or -1.
  int focusedTile() const;
  static std::vector<QWidget*> tabTargets(QWidget* tile);
  // The control `target` of the tile that shows `key`, if one does.
  QWidget* controlOf(const QString& key, int target) const;
  // Brings the parked row back into view and gives its control the focus.
  void unpark();

  int rowHeight_;
  MakeTile makeTile_;
  int count_ = 0;
  FillTile fill_;
  std::vector<QWidget*> pool_;
  std::vector<int> rowOfTile_;
  bool layingOut_ = false;
  // What the tab order was last stitched for.
  std::size_t stitchedTiles_ = 0;
  std::size_t stitchedChildren_ = 0;
  // The row whose control had the focus when it left the view.
  struct Parked {
    QString key;
    int target;
    int row;
  };
  std::optional<Parked> parked_;
};
