#pragma once

#include <QString>

#include <unordered_set>

#include "platform/ble/KavrelGatt.h"

namespace platform {

// Which scan results can matter above: the model lists a device only once a
// result for it carried a name containing the mark, and never drops one it
// listed. A result for any other device is dropped here, before a map is
// built for it; every result for a device that once carried the mark passes,
// whatever its name now. The model keeps its own filter.
class KavrelSightings {
 public:
  static bool named(const QString& name) { return name.contains(kavrelNameMark, Qt::CaseSensitive); }

  // `named`: this result's name carries the mark.
  bool admits(const QString& deviceId, bool named) {
    if (named) {
      seen_.insert(deviceId);
      return true;
    }
    return !seen_.empty() && seen_.count(deviceId) > 0;
  }

 private:
  std::unordered_set<QString> seen_;
};

}  // namespace platform
