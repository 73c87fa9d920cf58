/*
 * Shows the model's scanned devices as rows, with a check box for its automatic state check. The
 * constructor hands the command bar to `build`; `redraw` then copies the model's flag into the
 * check box and sets the rows anew. The rows are built from the model on demand, and their button
 * passes the device back to it.
 */
#include "view/home/ScanDeviceView.h"

#include <QHBoxLayout>

#include "framework/ui/ZelUI.h"
#include "view/home/DeviceRow.h"

ScanDeviceView::ScanDeviceView(DeviceModel& model, QWidget* parent) : DevicePanel(model, parent) {
  build(scanCommandBar());
}

QWidget* ScanDeviceView::scanCommandBar() {
  auto* bar = new QWidget(this);
  auto* layout = new QHBoxLayout(bar);
  checkBox_ = ZelChekBox(model_.isAutoStateCheck, [this](bool value) { model_.checkDeviceState(value); }, bar);
  layout->addStretch();
  layout->addWidget(checkBox_);
  layout->addStretch();
  return bar;
}

RowContent ScanDeviceView::scanRow(const ZelBleDevicePtr& device) const {
  RowContent content;
  content.title = device->name.isEmpty() ? QStringLiteral("N/A") : device->name;
  content.subtitle = QStringLiteral("Rssi : ") + device->rssi;
  content.key = device->deviceId;
  // The action holds its own shared pointer, so the record outlives its removal from the scan
  // list.
  content.buttons.push_back({QStringLiteral("추가"), [this, device] { model_.addConnectDevice(device); }});
  return content;
}

void ScanDeviceView::scanDeviceList() {
  list()->setRows(static_cast<int>(model_.scanDevices().size()), [this](int row) {
    // The scan list is read anew for each row, so it may be shorter than the count given above; a
    // row past its end gets empty content.
    const auto& devices = model_.scanDevices();
    if (row >= static_cast<int>(devices.size())) return RowContent{};
    return scanRow(devices[static_cast<std::size_t>(row)]);
  });
}

std::vector<RowContent> ScanDeviceView::sampleRows() const {
  const auto device = std::make_shared<ZelBleDevice>(QStringLiteral("Kavrel"), QStringLiteral("AA:BB:CC:DD:EE:FF"),
                                                     QStringLiteral("-100"));
  return {scanRow(device)};
}

void ScanDeviceView::redraw() {
  checkBox_->setValue(model_.isAutoStateCheck);
  scanDeviceList();
}
