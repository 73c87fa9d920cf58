/*
 * Shows devices as rows of a lazy list. The list creates tiles and reuses them; for each row it
 * fills, the builder passed to setRows() yields a RowContent, which RowTile::setContent() applies
 * to the existing widgets. The tile remembers what it was last given and compares, so a refill
 * with the same content costs little. Texts go through the radio text functions on their way to
 * the labels, the tooltip and the accessible names.
 */
#include "view/home/DeviceRow.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

#include "framework/ui/ZelUI.h"
#include "platform/text/RadioText.h"

namespace {

constexpr int circleSize = 24;

QPixmap filledCircle(const QColor& colour, qreal devicePixelRatio) {
  // Sized in physical pixels but drawn in logical ones: at a ratio of 2 the pixmap is 48 pixels
  // wide and the painter still works in 24 units.
  QPixmap pixmap(QSize(circleSize, circleSize) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  // The inset of 1 leaves a circle 22 wide, with room for its smoothed edge.
  painter.drawEllipse(QRectF(1, 1, circleSize - 2, circleSize - 2));
  return pixmap;
}

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

QString tooltipFor(const RowContent& content) {
  // Paragraphs and isolates keep each piece's direction to itself.
  QString tail;
  for (const QString& part : content.titleTail) tail += QChar(0x2068) + platform::tooltipPiece(part) + QChar(0x2069);
  // With pre-wrap, runs of spaces in a name stay visible instead of collapsing into one.
  QString html = QStringLiteral("<p style='white-space:pre-wrap'>") + platform::tooltipPiece(content.title) +
                 QStringLiteral("</p>");
  if (!tail.isEmpty()) html += QStringLiteral("<p style='white-space:pre-wrap'>") + tail + QStringLiteral("</p>");
  if (!content.subtitle.isEmpty())
    html += QStringLiteral("<p>") + platform::tooltipPiece(content.subtitle) + QStringLiteral("</p>");
  return html;
}

}  // namespace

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
  // Worked out before key_ and the title are overwritten, as afterwards the comparison would find
  // no difference. It tells whether the tile now stands for another device or name.
  const bool subjectChanged = content.key != key_ || content.title != title_->headGiven();
  key_ = content.key;
  if (content.leadingCircle != circleColour_) {
    circleColour_ = content.leadingCircle;
    // Without a colour the old pixmap is dropped and the circle hidden, so a reused tile doesn't
    // show the previous row's status.
    circle_->setPixmap(circleColour_ ? filledCircle(*circleColour_, devicePixelRatioF()) : QPixmap());
  }
  circle_->setVisible(circleColour_.has_value());
  // The texts are measured and escaped only when they change: rows are
  // refilled with every advertisement.
  const bool titleChanged = content.title != title_->headGiven() || content.titleTail != title_->tailGiven();
  if (titleChanged || content.subtitle != subtitleGiven_) {
    // Most refills change the signal strength only: the title is not shaped again.
    if (titleChanged) title_->setParts(content.title, content.titleTail);
    // The raw text is kept for comparing, because the label holds the escaped and cut form, which
    // for some texts would differ from the input at every refill.
    subtitleGiven_ = content.subtitle;
    subtitle_->setText(platform::oneScreenLine(content.subtitle));
    subtitle_->setVisible(!content.subtitle.isEmpty());
    tooltip_ = tooltipFor(content);
    // Without these a screen reader gets the tooltip's markup and isolates.
    const QString spoken = platform::spokenLine(content.title + content.titleTail.join(QString()));
    setAccessibleName(spoken);
    title_->setAccessibleName(spoken);
    setAccessibleDescription(platform::spokenLine(content.subtitle));
  }
  if (content.circleName != circle_->accessibleName()) circle_->setAccessibleName(content.circleName);
  if (subjectChanged) subject_ = platform::spokenLine(content.title + QStringLiteral(", ") + content.key);

  // Buttons are kept and rebound, so that a redraw in the middle of a click
  // (the list redraws while devices advertise) never swallows it.
  while (buttons_.size() > content.buttons.size()) {
    // Surplus buttons go from the end, which leaves the remaining ones at the index they are
    // rebound by.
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
    // Buttons below described_ already carry the current subject. If a tile goes from one button
    // to two for the same device, described_ is 1 and only the new button, at index 1, is
    // described.
    if (subjectChanged || i >= described_) buttons_[i]->setAccessibleDescription(subject_);
  }
  // Also lowered when buttons were removed, so that one added again later gets its description.
  described_ = buttons_.size();
}

QString RowTile::title() const { return title_->text(); }

bool RowTile::event(QEvent* event) {
  // Shown on demand rather than kept as the tooltip property: Qt hands that
  // property to screen readers as the row's description, markup and all,
  // whenever the description is empty.
  if (event->type() == QEvent::ToolTip) {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tooltip_, this);
    return true;
  }
  return QWidget::event(event);
}

// isVisible() also depends on the parents, so a tile that isn't shown reports an empty subtitle.
QString RowTile::subtitle() const { return subtitle_->isVisible() ? subtitle_->text() : QString(); }

DeviceRowList::DeviceRowList(int rowHeight, QWidget* parent)
    : LazyList(rowHeight, [](QWidget* viewport) { return new RowTile(viewport); }, parent) {}

void DeviceRowList::setRows(int count, RowBuilder builder) {
  LazyList::setRows(count, [builder = std::move(builder)](QWidget* tile, int row) {
    // The cast holds because the factory given in the constructor creates nothing but RowTile. The
    // builder runs when a tile is filled, not when setRows() is called.
    static_cast<RowTile*>(tile)->setContent(builder(row));
  });
}

QString DeviceRowList::tileKey(QWidget* tile, int row) const {
  const QString& key = static_cast<RowTile*>(tile)->key();
  // Rows without a key, such as the empty content for a device that has gone, fall back to the
  // base list's key.
  return key.isEmpty() ? LazyList::tileKey(tile, row) : key;
}

std::vector<RowTile*> DeviceRowList::visibleTiles() const {
  std::vector<RowTile*> tiles;
  for (QWidget* tile : LazyList::visibleTiles()) tiles.push_back(static_cast<RowTile*>(tile));
  return tiles;
}

int DeviceRowList::minimumWidthFor(const RowContent& sample) const {
  // A temporary tile is filled like a real one, so the width comes from the same fonts, margins
  // and buttons. The scroll bar's width is added because it takes its space beside the rows.
  RowTile tile(nullptr);
  tile.setContent(sample);
  return tile.minimumSizeHint().width() + verticalScrollBar()->sizeHint().width();
}
