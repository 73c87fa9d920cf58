#pragma once

#include <QWidget>

#include <vector>

#include "model/DeviceModel.h"
#include "view/home/DeviceRow.h"

class RedrawScheduler;

// What both panels of the home screen share: a gap, a command bar, a divider
// and a lazily built device list, redrawn from the model at most once a frame
// after its change signal. Panels keep nothing of the model.
class DevicePanel : public QWidget {
 public:
  static constexpr int rowHeight = 72;
  static constexpr int gapHeight = 10;

  DeviceRowList* list() const { return list_; }
  int redrawCount() const;
  // Rebuilds the panel from the model now; change signals schedule this.
  virtual void redraw() = 0;
  // The narrowest width at which the command bar and the parts of every row
  // that must stay readable fit without touching.
  int minimumContentWidth() const;
  // The gap, the command bar and the divider above the list.
  int headerHeight() const;

 protected:
  DevicePanel(DeviceModel& model, QWidget* parent);
  // Lays the panel out around its command bar and draws it once.
  void build(QWidget* commandBar);
  // Rows as wide as real ones need: every status, typical identifiers.
  virtual std::vector<RowContent> sampleRows() const = 0;

  DeviceModel& model_;

 private:
  DeviceRowList* list_;
  QWidget* commandBar_ = nullptr;
  QWidget* divider_ = nullptr;
  RedrawScheduler* scheduler_;
  DeviceModel::ListenerToken listening_;
};
