#pragma once

#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "FakeBleCentral.h"
#include "VirtualClock.h"
#include "model/DeviceModel.h"

// Drives a device model with events chosen one by one (by a random engine, or
// by a fuzzer's input): scan results good and bad, connection events and
// values for listed and unknown devices, operator operations, failing
// requests and time advances. After every event it checks the model's
// invariants.
class ModelEventDriver {
 public:
  // A number in [0, n).
  using Choose = std::function<int(int n)>;

  ModelEventDriver(DeviceModel& model, FakeBleCentral& ble, platform::VirtualClock& clock,
                   const ConsoleCapture& console, Choose choose, int deviceCount = 200);

  // Applies one event; gives a description of the first broken invariant.
  std::optional<std::string> step();
  // Lets time pass with no other event, then checks.
  std::optional<std::string> settle(std::chrono::milliseconds time);
  // Lines that reported a failed request, all told.
  int failureLines() const { return failureLines_; }

  // Every line the application may print.
  static bool isKnownLine(const QString& line);

 private:
  bool chance(int percent) { return choose_(100) < percent; }
  QString someId();
  QString someName(const QString& id);
  ZelBleDevicePtr pick(const DeviceModel::DeviceList& list);
  std::optional<std::string> check(bool sequenceMayEnd, bool expectOneLine, qsizetype linesBefore);

  DeviceModel& model_;
  FakeBleCentral& ble_;
  platform::VirtualClock& clock_;
  const ConsoleCapture& console_;
  Choose choose_;
  int deviceCount_;
  int event_ = 0;
  int failureLines_ = 0;
  DeviceModel::DeviceList expectedConnect_;  // what the operator's adds and deletes leave
  std::vector<QString> seenIds_;
  QSet<QString> seenIdSet_;
  std::vector<QStringView> ids_;
};
