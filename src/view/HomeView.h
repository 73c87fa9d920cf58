#pragma once

#include <QWidget>

#include "framework/ui/Theme.h"

class DeviceModel;
class ScanDeviceView;
class ConnectDeviceView;

// The one screen: a title bar over the scan panel and the connection panel,
// side by side at 3 to 7.
class HomeView final : public QWidget {
 public:
  static constexpr int scanShare = 3;
  static constexpr int connectShare = 7;
  // Rows that a window of the minimum size still shows.
  static constexpr int minimumRows = 3;

  HomeView(const Theme& theme, DeviceModel& model, QWidget* parent = nullptr);

  QWidget* titleBar() const { return titleBar_; }
  ScanDeviceView* scanView() const { return scanView_; }
  ConnectDeviceView* connectView() const { return connectView_; }

 private:
  QWidget* titleBar_;
  ScanDeviceView* scanView_;
  ConnectDeviceView* connectView_;
};
