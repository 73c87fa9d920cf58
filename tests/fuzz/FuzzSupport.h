#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <QString>

#include <memory>
#include <string>

#include "ConsoleCapture.h"
#include "FakeBleCentral.h"
#include "VirtualClock.h"
#include "model/DeviceModel.h"

// Up to `maxBytes` bytes of the input read as UTF-8, broken sequences included.
inline QString fuzzText(FuzzedDataProvider& in, std::size_t maxBytes) {
  const std::string bytes = in.ConsumeRandomLengthString(maxBytes);
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// A device model over the scripted BLE service, in virtual time, its console captured.
struct FuzzedModel {
  platform::VirtualClock clock;
  platform::ScopedClock installed{clock};
  ConsoleCapture console;
  std::shared_ptr<FakeBleCentral> ble = std::make_shared<FakeBleCentral>();
  DeviceModel model{ble};
};
