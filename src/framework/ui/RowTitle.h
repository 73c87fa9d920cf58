#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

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
