#include "framework/ui/LazyList.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

#include "framework/ui/ZelUI.h"
#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace {

constexpr int circleSize = 24;

QPixmap filledCircle(const QColor& colour, qreal devicePixelRatio) {
  QPixmap pixmap(QSize(circleSize, circleSize) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(1, 1, circleSize - 2, circleSize - 2));
  return pixmap;
}

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

// No screen shows more of one line than this; longer radio names are cut
// before they are measured, so that a 64 kB name costs no more than a short one.
constexpr qsizetype maxShownHead = 512;
constexpr qsizetype maxTooltipPiece = 5000;
const QChar ellipsis(0x2026);

QString oneLine(const QString& text, qsizetype limit) {
  QString line = platform::escapeLineBreaks(text.size() > limit ? text.left(limit) : text);
  if (text.size() > limit) line += ellipsis;
  return line;
}

// A whole piece of radio text for the tooltip: escaped, on lines that can
// break anywhere (a name need not have spaces), and bounded.
QString tooltipPiece(const QString& text) {
  QString line = platform::escapeLineBreaks(text.left(maxTooltipPiece));
  QString breakable;
  for (qsizetype i = 0; i < line.size(); ++i) {
    breakable += line[i];
    if (i % 64 == 63 && !line[i].isHighSurrogate()) breakable += QChar(0x200b);
  }
  if (text.size() > maxTooltipPiece) breakable += QStringLiteral("… (%1 characters in all)").arg(text.size());
  return breakable.toHtmlEscaped();
}

QString tooltipFor(const RowContent& content) {
  // Paragraphs and isolates keep each piece's direction to itself.
  QString tail;
  for (const QString& part : content.titleTail) tail += QChar(0x2068) + tooltipPiece(part) + QChar(0x2069);
  QString html =
      QStringLiteral("<p style='white-space:pre-wrap'>") + tooltipPiece(content.title) + QStringLiteral("</p>");
  if (!tail.isEmpty()) html += QStringLiteral("<p style='white-space:pre-wrap'>") + tail + QStringLiteral("</p>");
  if (!content.subtitle.isEmpty())
    html += QStringLiteral("<p>") + tooltipPiece(content.subtitle) + QStringLiteral("</p>");
  return html;
}

void drawPiece(QPainter& painter, const QRect& box, const QString& text) {
  QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
  option.setTextDirection(Qt::LeftToRight);
  option.setWrapMode(QTextOption::NoWrap);
  painter.drawText(box, text, option);
}

}  // namespace

RowTitle::RowTitle(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed); }

void RowTitle::setParts(const QString& head, const QStringList& tail) {
  headGiven_ = head;
  tailGiven_ = tail;
  head_ = oneLine(head, maxShownHead);
  tail_.clear();
  for (const QString& part : tail) tail_ << oneLine(part, maxShownHead);
  measure();
}

void RowTitle::measure() {
  const QFontMetrics metrics = fontMetrics();
  headWidth_ = metrics.horizontalAdvance(head_);
  tailWidth_ = 0;
  for (const QString& part : tail_) tailWidth_ += metrics.horizontalAdvance(part);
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

RowTile::RowTile(QWidget* parent)
    : QWidget(parent),
      circle_(new QLabel(this)),
      title_(new RowTitle(this)),
      subtitle_(plainLabel(this)),
      trailing_(new QHBoxLayout) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 4, 16, 4);
  row->setSpacing(16);
  circle_->setFixedSize(circleSize, circleSize);
  circle_->setTextFormat(Qt::PlainText);
  row->addWidget(circle_);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QFont titleFont = title_->font();
  titleFont.setPixelSize(16);
  title_->setFont(titleFont);
  QFont subtitleFont = subtitle_->font();
  subtitleFont.setPixelSize(14);
  subtitle_->setFont(subtitleFont);
  subtitle_->setForegroundRole(QPalette::PlaceholderText);
  texts->addStretch();
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  texts->addStretch();
  row->addLayout(texts, 1);

  trailing_->setSpacing(8);
  row->addLayout(trailing_);
}

void RowTile::setContent(const RowContent& content) {
  if (content.leadingCircle != circleColour_) {
    circleColour_ = content.leadingCircle;
    circle_->setPixmap(circleColour_ ? filledCircle(*circleColour_, devicePixelRatioF()) : QPixmap());
  }
  circle_->setVisible(circleColour_.has_value());
  // The texts are measured and escaped only when they change: rows are
  // refilled with every advertisement.
  if (content.title != title_->headGiven() || content.titleTail != title_->tailGiven() ||
      content.subtitle != subtitleGiven_) {
    title_->setParts(content.title, content.titleTail);
    subtitleGiven_ = content.subtitle;
    subtitle_->setText(oneLine(content.subtitle, maxShownHead));
    subtitle_->setVisible(!content.subtitle.isEmpty());
    setToolTip(tooltipFor(content));
  }

  // Buttons are kept and rebound, so that a redraw in the middle of a click
  // (the list redraws while devices advertise) never swallows it.
  while (buttons_.size() > content.buttons.size()) {
    delete buttons_.back();
    buttons_.pop_back();
  }
  for (std::size_t i = 0; i < content.buttons.size(); ++i) {
    const RowContent::Button& spec = content.buttons[i];
    if (i < buttons_.size()) {
      buttons_[i]->setLabel(spec.label);
      buttons_[i]->setAction(spec.action);
    } else {
      buttons_.push_back(ZelButton(spec.label, spec.action, this));
      trailing_->addWidget(buttons_.back());
    }
  }
}

QString RowTile::title() const { return title_->text(); }

QString RowTile::subtitle() const { return subtitle_->isVisible() ? subtitle_->text() : QString(); }

LazyList::LazyList(int rowHeight, QWidget* parent) : QAbstractScrollArea(parent), rowHeight_(rowHeight) {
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

void LazyList::setRows(int count, RowBuilder builder) {
  count_ = std::max(0, count);
  builder_ = std::move(builder);
  layoutRows();
}

int LazyList::minimumWidthFor(const RowContent& sample) const {
  RowTile tile(nullptr);
  tile.setContent(sample);
  return tile.minimumSizeHint().width() + verticalScrollBar()->sizeHint().width();
}

std::vector<RowTile*> LazyList::visibleTiles() const {
  std::vector<std::pair<int, RowTile*>> shown;
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    if (!pool_[i]->isHidden()) shown.emplace_back(rowOfTile_[i], pool_[i]);
  }
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RowTile*> tiles;
  for (const auto& entry : shown) tiles.push_back(entry.second);
  return tiles;
}

void LazyList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  layoutRows();
}

void LazyList::scrollContentsBy(int, int) { layoutRows(); }

void LazyList::layoutRows() {
  const int viewHeight = viewport()->height();
  const int width = viewport()->width();
  QScrollBar* bar = verticalScrollBar();
  const long long total = static_cast<long long>(count_) * rowHeight_;
  bar->setRange(0, static_cast<int>(std::clamp<long long>(total - viewHeight, 0, INT_MAX)));
  bar->setPageStep(viewHeight);
  bar->setSingleStep(rowHeight_ / 2);

  const int offset = bar->value();
  const int first = offset / rowHeight_;
  const int inView = viewHeight / rowHeight_ + 2;
  while (static_cast<int>(pool_.size()) < inView) {
    pool_.push_back(new RowTile(viewport()));
    rowOfTile_.push_back(-1);
  }

  for (std::size_t k = 0; k < pool_.size(); ++k) {
    RowTile* tile = pool_[k];
    const int row = first + static_cast<int>(k);
    if (row >= count_ || k >= static_cast<std::size_t>(inView) || !builder_) {
      tile->hide();
      rowOfTile_[k] = -1;
      continue;
    }
    rowOfTile_[k] = row;
    platform::guarded([&] { tile->setContent(builder_(row)); });
    tile->setGeometry(0, row * rowHeight_ - offset, width, rowHeight_);
    tile->show();
  }
}
