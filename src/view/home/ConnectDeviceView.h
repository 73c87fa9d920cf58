#pragma once

#include <QWidget>

#include "model/DeviceModel.h"

class LazyList;
class RedrawScheduler;
class ZelPushButton;

// The connection panel: every device of the connection list with its status,
// the single-device buttons, and the commands for the whole list. A pure
// view: it keeps nothing of the model and redraws on its change signal.
class ConnectDeviceView final : public QWidget {
 public:
  static constexpr int rowHeight = 72;

  ConnectDeviceView(DeviceModel& model, QWidget* parent = nullptr);

  LazyList* list() const { return list_; }
  const std::vector<ZelPushButton*>& commandButtons() const { return commandButtons_; }
  int redrawCount() const;
  // Rebuilds the panel from the model now; change signals schedule this.
  void redraw();

 private:
  QWidget* connectCommandBar();
  LazyList* connectDeviceList();

  DeviceModel& model_;
  LazyList* list_ = nullptr;
  std::vector<ZelPushButton*> commandButtons_;
  RedrawScheduler* scheduler_;
  DeviceModel::ListenerToken listening_;
};
