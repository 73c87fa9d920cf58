#pragma once

#include <QColor>
#include <QString>

// The status that a connection row shows for a device.
struct DeviceState {
  QString stateText;
  // The colour of the filled circle that leads the row.
  QColor stateIcon;

  bool operator==(const DeviceState&) const = default;
};
