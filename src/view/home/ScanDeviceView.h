#pragma once

#include "view/home/DevicePanel.h"

class ZelCheckGroup;

// The scan panel: the automatic state check and the devices the scan found.
class ScanDeviceView final : public DevicePanel {
 public:
  explicit ScanDeviceView(DeviceModel& model, QWidget* parent = nullptr);

  ZelCheckGroup* checkBox() const { return checkBox_; }
  void redraw() override;

 protected:
  std::vector<RowContent> sampleRows() const override;

 private:
  QWidget* scanCommandBar();
  void scanDeviceList();
  RowContent scanRow(const ZelBleDevicePtr& device) const;

  ZelCheckGroup* checkBox_ = nullptr;
};
