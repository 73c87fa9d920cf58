/*
 * Fills the connection panel: a bar of commands for the whole list, and one row for each device in
 * the model's connection list. Rows are described as RowContent values, with their buttons bound
 * to model calls, and the inherited list turns them into widgets. The panel changes no device
 * itself; a button calls the model, whose change signal leads to the next redraw.
 */
#include "view/home/ConnectDeviceView.h"

#include <QHBoxLayout>

#include "framework/ui/ZelUI.h"
#include "view/home/DeviceRow.h"

ConnectDeviceView::ConnectDeviceView(DeviceModel& model, QWidget* parent) : DevicePanel(model, parent) {
  // Has to be called here and not in the base constructor: build() ends in the virtual redraw(),
  // which reaches this class only once the base is constructed.
  build(connectCommandBar());
}

QWidget* ConnectDeviceView::connectCommandBar() {
  auto* bar = new QWidget(this);
  auto* layout = new QHBoxLayout(bar);
  const std::pair<QString, std::function<void()>> commands[] = {
      {QStringLiteral("모두 연결"), [this] { model_.connectAll(); }},
      {QStringLiteral("모두 끊기"), [this] { model_.disconnectAll(); }},
      {QStringLiteral("모두 삭제"), [this] { model_.deleteConnectAllDevice(); }},
      {QStringLiteral("Kavrel 출력"), [this] { model_.printKavrel(); }},
  };
  layout->addStretch();
  for (const auto& [label, action] : commands) {
    commandButtons_.push_back(ZelButton(label, action, bar));
    layout->addWidget(commandButtons_.back());
    // Stretches before, between and after the buttons spread them evenly over the bar.
    layout->addStretch();
  }
  return bar;
}

RowContent ConnectDeviceView::connectRow(const ZelBleDevicePtr& device) const {
  const DeviceState state = DeviceModel::getState(*device);
  RowContent content;
  content.leadingCircle = state.stateIcon;
  // Reads "name, identifier (status)"; only the name gives way when it is long.
  content.title = device->name.isEmpty() ? QStringLiteral("N/A") : device->name;
  content.titleTail = {QStringLiteral(", "), device->deviceId,
                       QStringLiteral(" (") + state.stateText + QStringLiteral(")")};
  content.circleName = state.stateText;
  // The identifier keys the row, so the list can tell which device a tile stands for even when its
  // position changes.
  content.key = device->deviceId;
  // The action holds its own shared pointer, so the device outlives its removal from the model for
  // as long as a button refers to it.
  content.buttons.push_back({device->isConnected ? QStringLiteral("끊기") : QStringLiteral("연결"), [this, device] {
                               // The label was read when the row was built; the choice is made now.
                               if (device->isConnected) {
                                 model_.disconnect(device);
                               } else {
                                 model_.connect(device);
                               }
                             }});
  content.buttons.push_back({QStringLiteral("삭제"), [this, device] { model_.deleteConnectDevice(device); }});
  return content;
}

void ConnectDeviceView::connectDeviceList() {
  list()->setRows(static_cast<int>(model_.connectDevices().size()), [this](int row) {
    const auto& devices = model_.connectDevices();
    // The builder reads the model when a row is filled, which may be after the list has shrunk
    // below the count given above; such a row comes out empty.
    if (row >= static_cast<int>(devices.size())) return RowContent{};
    return connectRow(devices[static_cast<std::size_t>(row)]);
  });
}

std::vector<RowContent> ConnectDeviceView::sampleRows() const {
  std::vector<RowContent> rows;
  for (const bool connected : {false, true}) {
    // Both flags in both states give four rows, covering the status texts and the two connect
    // labels that these flags select. They serve only for measuring widths.
    for (const bool present : {false, true}) {
      // Named by an adapter address, as the radio names devices.
      auto device = std::make_shared<ZelBleDevice>(QStringLiteral("Kavrel"), QStringLiteral("AA:BB:CC:DD:EE:FF"),
                                                   QStringLiteral("-100"));
      device->isConnected = connected;
      device->isPowerOn = present;
      rows.push_back(connectRow(device));
    }
  }
  return rows;
}
