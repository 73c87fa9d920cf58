#pragma once

#include <QWidget>

#include "model/DeviceModel.h"

class LazyList;
class RedrawScheduler;

// What both panels of the home screen share: a gap, a command bar, a divider
// and a lazily built device list, redrawn from the model at most once a frame
// after its change signal. Panels keep nothing of the model.
class DevicePanel : public QWidget {
 public:
  static constexpr int rowHeight = 72;

  LazyList* list() const { return list_; }
  int redrawCount() const;
  // Rebuilds the panel from the model now; change signals schedule this.
  virtual void redraw() = 0;

 protected:
  DevicePanel(DeviceModel& model, QWidget* parent);
  // Lays the panel out around its command bar and draws it once.
  void build(QWidget* commandBar);

  DeviceModel& model_;

 private:
  LazyList* list_;
  RedrawScheduler* scheduler_;
  DeviceModel::ListenerToken listening_;
};
