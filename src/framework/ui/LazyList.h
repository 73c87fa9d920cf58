#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QString>
#include <QStringList>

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
  // Shown on one line: elided at the end when the row is too narrow, and
  // isolated for direction, so it can change how it reads itself only.
  QString title;
  // Shown whole after the title, each part isolated like the title.
  QStringList titleTail;
  QString subtitle;  // empty: no subtitle line
  std::vector<Button> buttons;
};

// The title line of a row: a head that gives way (elided) and a tail that
// stays readable. Each piece is laid out on its own, so direction controls in
// one piece never reorder another.
class RowTitle final : public QWidget {
 public:
  explicit RowTitle(QWidget* parent);
  void setParts(const QString& head, const QStringList& tail);
  // The whole text, as given.
  QString text() const { return headGiven_ + tailGiven_.join(QString()); }
  const QString& headGiven() const { return headGiven_; }
  const QStringList& tailGiven() const { return tailGiven_; }
  // The text as drawn at the current width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void measure();

  struct Piece {
    QString text;
    int x = 0;
    int width = 0;
  };
  // Laid out again only when the text or the width changes: rows repaint
  // with every advertisement.
  const std::vector<Piece>& layOut() const;

  QString headGiven_;
  QStringList tailGiven_;
  QString head_;  // one line, cut to what any screen can show
  QStringList tail_;
  int headWidth_ = 0;
  int tailWidth_ = 0;
  mutable std::vector<Piece> pieces_;
  mutable int piecesWidth_ = -1;
};

// One row: a leading circle, a title over a subtitle, trailing buttons. Text
// is always plain text, never rich text; the tooltip holds the whole text.
class RowTile final : public QWidget {
 public:
  explicit RowTile(QWidget* parent);
  void setContent(const RowContent& content);
  QString title() const;
  QString shownTitle() const { return title_->shownText(); }
  const RowTitle* titleLine() const { return title_; }
  QString subtitle() const;
  const std::vector<ZelPushButton*>& buttons() const { return buttons_; }
  std::optional<QColor> leadingCircle() const { return circleColour_; }

 private:
  QLabel* circle_;
  RowTitle* title_;
  QLabel* subtitle_;
  QHBoxLayout* trailing_;
  std::vector<ZelPushButton*> buttons_;
  std::optional<QColor> circleColour_;
  QString subtitleGiven_;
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
  // The narrowest width at which a row with `sample` shows every part that
  // must stay readable, the scroll bar included.
  int minimumWidthFor(const RowContent& sample) const;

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
