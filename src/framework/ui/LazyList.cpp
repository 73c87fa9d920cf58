#include "framework/ui/LazyList.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

#include "framework/ui/ZelUI.h"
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
  // Long radio names are clipped instead of pushing the buttons away.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

}  // namespace

RowTile::RowTile(QWidget* parent)
    : QWidget(parent),
      circle_(new QLabel(this)),
      title_(plainLabel(this)),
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
  title_->setText(content.title);
  subtitle_->setText(content.subtitle);
  subtitle_->setVisible(!content.subtitle.isEmpty());

  // Buttons are kept and rebound, so that a redraw in the middle of a click
  // (the list redraws while devices advertise) never swallows it.
  while (buttons_.size() > content.buttons.size()) {
    delete buttons_.back();
    buttons_.pop_back();
  }
  for (std::size_t i = 0; i < content.buttons.size(); ++i) {
    const RowContent::Button& spec = content.buttons[i];
    if (i < buttons_.size()) {
      buttons_[i]->setText(spec.label);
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
  viewport()->setBackgroundRole(QPalette::Window);
}

void LazyList::setRows(int count, RowBuilder builder) {
  count_ = std::max(0, count);
  builder_ = std::move(builder);
  layoutRows();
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
