#pragma once

#include <vector>

#include "view/home/DevicePanel.h"

class ZelPushButton;

// The connection panel: every device of the connection list with its status,
// the single-device buttons, and the commands for the whole list.
class ConnectDeviceView final : public DevicePanel {
 public:
  explicit ConnectDeviceView(DeviceModel& model, QWidget* parent = nullptr);

  const std::vector<ZelPushButton*>& commandButtons() const { return commandButtons_; }
  void redraw() override { connectDeviceList(); }

 protected:
  std::vector<RowContent> sampleRows() const override;

 private:
  QWidget* connectCommandBar();
  void connectDeviceList();
  RowContent connectRow(const ZelBleDevicePtr& device) const;

  std::vector<ZelPushButton*> commandButtons_;
};
