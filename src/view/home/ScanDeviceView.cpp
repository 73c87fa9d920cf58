#include "view/home/ScanDeviceView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "framework/ui/LazyList.h"
#include "framework/ui/RedrawScheduler.h"
#include "framework/ui/ZelUI.h"

ScanDeviceView::ScanDeviceView(DeviceModel& model, QWidget* parent)
    : QWidget(parent), model_(model), scheduler_(new RedrawScheduler([this] { redraw(); }, this)) {
  listening_ = model_.addListener([this] { scheduler_->schedule(); });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(10);
  layout->addWidget(scanCommandBar());
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);
  layout->addWidget(scanDeviceList(), 1);
  redraw();
}

int ScanDeviceView::redrawCount() const { return scheduler_->redrawCount(); }

QWidget* ScanDeviceView::scanCommandBar() {
  auto* bar = new QWidget(this);
  auto* layout = new QHBoxLayout(bar);
  checkBox_ = ZelChekBox(model_.isAutoStateCheck, [this](bool value) { model_.checkDeviceState(value); }, bar);
  layout->addStretch();
  layout->addWidget(checkBox_);
  layout->addStretch();
  return bar;
}

LazyList* ScanDeviceView::scanDeviceList() {
  list_ = new LazyList(rowHeight, this);
  return list_;
}

void ScanDeviceView::redraw() {
  checkBox_->setValue(model_.isAutoStateCheck);
  list_->setRows(static_cast<int>(model_.scanDevices().size()), [this](int row) {
    const auto& devices = model_.scanDevices();
    if (row >= static_cast<int>(devices.size())) return RowContent{};
    ZelBleDevicePtr device = devices[static_cast<std::size_t>(row)];
    RowContent content;
    content.title = device->name.isEmpty() ? QStringLiteral("N/A") : device->name;
    content.subtitle = QStringLiteral("Rssi : ") + device->rssi;
    content.buttons.push_back({QStringLiteral("추가"), [this, device] { model_.addConnectDevice(device); }});
    return content;
  });
}
