#pragma once

#include <QWidget>

#include "model/DeviceModel.h"

class LazyList;
class RedrawScheduler;
class ZelCheckGroup;

// The scan panel: the automatic state check and the devices the scan found.
// A pure view: it keeps nothing of the model and redraws on its change signal.
class ScanDeviceView final : public QWidget {
 public:
  static constexpr int rowHeight = 72;

  ScanDeviceView(DeviceModel& model, QWidget* parent = nullptr);

  ZelCheckGroup* checkBox() const { return checkBox_; }
  LazyList* list() const { return list_; }
  int redrawCount() const;
  // Rebuilds the panel from the model now; change signals schedule this.
  void redraw();

 private:
  QWidget* scanCommandBar();
  LazyList* scanDeviceList();

  DeviceModel& model_;
  ZelCheckGroup* checkBox_ = nullptr;
  LazyList* list_ = nullptr;
  RedrawScheduler* scheduler_;
  DeviceModel::ListenerToken listening_;
};
