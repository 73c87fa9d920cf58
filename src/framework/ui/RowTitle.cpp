/*
 * Draws a title as separately measured pieces, one for the head and one for each tail part. New
 * parts or a font change go through measure(), which stores the natural widths and drops the
 * cached layout. layOut() then fits the pieces to the current width on demand, and both painting
 * and shownText() read its result, so the reported text matches what is painted.
 */
#include "framework/ui/RowTitle.h"

#include <QEvent>
#include <QPainter>
#include <QTextOption>

#include <algorithm>

#include "platform/text/RadioText.h"

namespace {

const QChar ellipsis(0x2026);

void drawPiece(QPainter& painter, const QRect& box, const QString& text) {
  QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
  // Keeps AlignLeft at the left edge; with the direction taken from the text, a right-to-left
  // piece could be aligned to the other side.
  option.setTextDirection(Qt::LeftToRight);
  option.setWrapMode(QTextOption::NoWrap);
  painter.drawText(box, text, option);
}

}  // namespace

RowTitle::RowTitle(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed); }

void RowTitle::setParts(const QString& head, const QStringList& tail) {
  headGiven_ = head;
  tailGiven_ = tail;
  head_ = platform::oneScreenLine(head);
  tail_.clear();
  for (const QString& part : tail) tail_ << platform::oneScreenLine(part);
  measure();
}

void RowTitle::measure() {
  const QFontMetrics metrics = fontMetrics();
  headWidth_ = metrics.horizontalAdvance(head_);
  tailWidth_ = 0;
  for (const QString& part : tail_) tailWidth_ += metrics.horizontalAdvance(part);
  // No width is -1, so the next layOut() rebuilds the pieces even when the widget has kept its
  // size.
  piecesWidth_ = -1;
  updateGeometry();
  update();
}

void RowTitle::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) measure();
}

QSize RowTitle::sizeHint() const { return {headWidth_ + tailWidth_, fontMetrics().height()}; }

QSize RowTitle::minimumSizeHint() const {
  // Enough of the head to tell that something is there, and the whole tail.
  const QFontMetrics metrics = fontMetrics();
  // A head narrower than six average characters and an ellipsis asks only for its own width.
  const int someHead = std::min(headWidth_, metrics.averageCharWidth() * 6 + metrics.horizontalAdvance(ellipsis));
  return {someHead + tailWidth_, metrics.height()};
}

const std::vector<RowTitle::Piece>& RowTitle::layOut() const {
  if (piecesWidth_ == width()) return pieces_;
  const QFontMetrics metrics = fontMetrics();
  std::vector<Piece>& pieces = pieces_;
  pieces.clear();
  piecesWidth_ = width();
  // A little slack: an elided head may measure a pixel wider than asked for.
  const int headRoom = std::max(0, width() - tailWidth_ - 2);
  QString head = metrics.elidedText(head_, Qt::ElideRight, headRoom);
  int x = 0;
  pieces.push_back({head, x, metrics.horizontalAdvance(head)});
  x += pieces.back().width;
  // At width 200 with a tail of 60, the head gets up to 138 and the tail stays whole; at width 50
  // each part is cut to what the pieces before it leave.
  const bool tailFits = width() >= tailWidth_;
  for (const QString& part : tail_) {
    // The tail gives way only in a row narrower than the window allows.
    const QString shown = tailFits ? part : metrics.elidedText(part, Qt::ElideMiddle, std::max(0, width() - x));
    pieces.push_back({shown, x, metrics.horizontalAdvance(shown)});
    x += pieces.back().width;
  }
  return pieces;
}

QString RowTitle::shownText() const {
  QString shown;
  for (const Piece& piece : layOut()) shown += piece.text;
  return shown;
}

void RowTitle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  for (const Piece& piece : layOut()) drawPiece(painter, QRect(piece.x, 0, piece.width + 1, height()), piece.text);
}
