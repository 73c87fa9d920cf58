/*
 * Builds the home screen once, in the constructor: a title bar on top and, below it, the two
 * device panels sharing the width by fixed stretch factors. The same constructor then chains the
 * keyboard focus across both panels and derives the minimum window size from what they measure.
 * Both last steps need finished panels, since they ask them for their buttons, lists and sizes.
 */
#include "view/HomeView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "framework/ui/ZelUI.h"
#include "view/home/ConnectDeviceView.h"
#include "view/home/ScanDeviceView.h"

namespace {

QWidget* makeTitleBar(const Theme& theme, QWidget* parent) {
  auto* bar = new QWidget(parent);
  // Without this the bar wouldn't paint the Window colour set below. The label inherits WindowText
  // from the bar's palette.
  bar->setAutoFillBackground(true);
  QPalette palette = bar->palette();
  palette.setColor(QPalette::Window, theme.inversePrimary);
  palette.setColor(QPalette::WindowText, theme.onSurface);
  bar->setPalette(palette);
  bar->setFixedHeight(64);

  auto* title = new QLabel(QStringLiteral("Kavrel Connect"), bar);
  title->setTextFormat(Qt::PlainText);
  QFont font = title->font();
  font.setPixelSize(22);
  title->setFont(font);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(16, 0, 16, 0);
  layout->addWidget(title);
  return bar;
}

}  // namespace

HomeView::HomeView(const Theme& theme, DeviceModel& model, QWidget* parent)
    : QWidget(parent),
      titleBar_(makeTitleBar(theme, this)),
      scanView_(new ScanDeviceView(model, this)),
      connectView_(new ConnectDeviceView(model, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(titleBar_);

  auto* body = new QHBoxLayout;
  body->setSpacing(0);
  // Ignored size hints make the shares exact at every width.
  for (QWidget* panel : {static_cast<QWidget*>(scanView_), static_cast<QWidget*>(connectView_)}) {
    panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  }
  body->addWidget(scanView_, scanShare);
  body->addWidget(connectView_, connectShare);
  layout->addLayout(body, 1);

  // Reading order, left panel first; each list puts its rows' controls
  // right after itself.
  std::vector<QWidget*> order{scanView_->checkBox()->box(), scanView_->list()};
  for (QWidget* button : connectView_->commandButtons()) order.push_back(button);
  order.push_back(connectView_->list());
  // Each call places one widget straight after another, so the chain is made pair by pair from the
  // front.
  for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

  // The smallest window in which, at 3 to 7, both command bars and every
  // row's buttons, identifier, status word and RSSI fit without touching.
  const int shares = scanShare + connectShare;
  // Each panel's need is scaled up to the whole window and rounded up. If the scan panel needs
  // 300, that is (300 * 10 + 2) / 3 = 1000; if the connection panel needs 650, (650 * 10 + 6) / 7
  // = 929. The larger, 1000, wins.
  const int width = std::max((scanView_->minimumContentWidth() * shares + scanShare - 1) / scanShare,
                             (connectView_->minimumContentWidth() * shares + connectShare - 1) / connectShare);
  const int header = std::max(scanView_->headerHeight(), connectView_->headerHeight());
  // The title bar's 64 and three rows of 72 make 280 pixels, to which the taller panel header is
  // added.
  setMinimumSize(width + 1, titleBar_->height() + header + minimumRows * DevicePanel::rowHeight);
}
