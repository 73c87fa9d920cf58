/*
 * Joins a device list to the model: a change signal schedules a redraw, and the scheduler later
 * calls the subclass's redraw(). Construction has two stages, as build() needs the command bar
 * that the subclass makes. The size queries read that bar and the divider, so they are valid only
 * after build().
 */
#include "view/home/DevicePanel.h"

#include <QFrame>
#include <QVBoxLayout>

#include <algorithm>

#include "framework/ui/RedrawScheduler.h"

DevicePanel::DevicePanel(DeviceModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      list_(new DeviceRowList(rowHeight, this)),
      scheduler_(new RedrawScheduler([this] { redraw(); }, this)) {
  listening_ = model_.addListener([this] { scheduler_->schedule(); });
}

int DevicePanel::redrawCount() const { return scheduler_->redrawCount(); }

void DevicePanel::build(QWidget* commandBar) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(gapHeight);
  layout->addWidget(commandBar);
  commandBar_ = commandBar;
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);
  divider_ = divider;
  layout->addWidget(list_, 1);
  redraw();
}

int DevicePanel::minimumContentWidth() const {
  int width = commandBar_->minimumSizeHint().width();
  // The widest sample row or the command bar decides, whichever needs more.
  for (const RowContent& row : sampleRows()) width = std::max(width, list_->minimumWidthFor(row));
  return width;
}

int DevicePanel::headerHeight() const {
  return gapHeight + commandBar_->sizeHint().height() + divider_->sizeHint().height();
}
