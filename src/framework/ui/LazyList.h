#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QHBoxLayout;
class ZelPushButton;

// What one row of a list shows.
struct RowContent {
  struct Button {
    QString label;
    std::function<void()> action;
  };
  std::optional<QColor> leadingCircle;
  QString title;
  QString subtitle;  // empty: no subtitle line
  std::vector<Button> buttons;
};

// One row: a leading circle, a title over a subtitle, trailing buttons. Text
// is always plain text, never rich text.
class RowTile final : public QWidget {
 public:
  explicit RowTile(QWidget* parent);
  void setContent(const RowContent& content);
  QString title() const;
  QString subtitle() const;
  const std::vector<ZelPushButton*>& buttons() const { return buttons_; }
  std::optional<QColor> leadingCircle() const { return circleColour_; }

 private:
  QLabel* circle_;
  QLabel* title_;
  QLabel* subtitle_;
  QHBoxLayout* trailing_;
  std::vector<ZelPushButton*> buttons_;
  std::optional<QColor> circleColour_;
};

// A vertically scrolling list whose rows are built lazily: only the rows in
// view exist, as a small pool of tiles that is refilled on every redraw and
// scroll. A redraw costs the rows in view, whatever the length of the list.
class LazyList final : public QAbstractScrollArea {
 public:
  using RowBuilder = std::function<RowContent(int row)>;

  explicit LazyList(int rowHeight, QWidget* parent = nullptr);

  // Sets the row count and rebuilds the rows in view from `builder`.
  void setRows(int count, RowBuilder builder);
  int rowCount() const { return count_; }
  int rowHeight() const { return rowHeight_; }
  // The tiles now in view, top to bottom.
  std::vector<RowTile*> visibleTiles() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void layoutRows();

  int rowHeight_;
  int count_ = 0;
  RowBuilder builder_;
  std::vector<RowTile*> pool_;
  std::vector<int> rowOfTile_;
};
