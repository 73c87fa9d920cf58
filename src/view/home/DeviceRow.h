#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "framework/ui/LazyList.h"
#include "framework/ui/RowTitle.h"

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
  // For a screen reader: what the circle means (a status word).
  QString circleName;
  // Which device the row shows (its identifier): keyboard focus follows it
  // as rows are rebound, and a screen reader hears the buttons act on
  // "title, key".
  QString key;
};

// One row: a leading circle, a title over a subtitle, trailing buttons. Text
// is always plain text, never rich text; the tooltip holds the whole text.
// A screen reader reads the row as its title line (name) and subtitle
// (description), plain and escaped, the circle by its status word and each
// button as its label with the device it acts on.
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
  const QString& key() const { return key_; }
  const QString& tooltip() const { return tooltip_; }

 protected:
  bool event(QEvent* event) override;

 private:
  QLabel* circle_;
  RowTitle* title_;
  QLabel* subtitle_;
  QHBoxLayout* trailing_;
  std::vector<ZelPushButton*> buttons_;
  std::optional<QColor> circleColour_;
  QString subtitleGiven_;
  QString tooltip_;
  QString key_;
  QString subject_;            // what the buttons act on, as a screen reader hears it
  std::size_t described_ = 0;  // buttons that have it
};

// The list of device rows: a lazy list of row tiles, each filled from the
// content that `setRows` builds for its row.
class DeviceRowList final : public LazyList {
 public:
  using RowBuilder = std::function<RowContent(int row)>;

  explicit DeviceRowList(int rowHeight, QWidget* parent = nullptr);
  void setRows(int count, RowBuilder builder);
  // The tiles now in view, top to bottom.
  std::vector<RowTile*> visibleTiles() const;
  // The narrowest width at which a row with `sample` shows every part that
  // must stay readable, the scroll bar included.
  int minimumWidthFor(const RowContent& sample) const;

 protected:
  QString tileKey(QWidget* tile, int row) const override;
};
