// Any scan result (any keys, any kinds of value, huge or broken names,
// control characters) through the scan intake: at most one printed line,
// which is a known one, and only names with "Kavrel" join the list.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "ModelEvents.h"

namespace {

QString text(FuzzedDataProvider& in) { return fuzzText(in, 64); }

// Lists and maps hold up to four values down to depth 2 and are empty at depth 3, which ends the
// recursion whatever the input says.
QVariant value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return text(in);
    case 1: return in.ConsumeIntegral<int>();
    case 2: return in.ConsumeFloatingPoint<double>();
    case 3: return in.ConsumeBool();
    case 4: return QByteArray::fromStdString(in.ConsumeRandomLengthString(32));
    case 5: return QVariant();
    case 6:
      // One UTF-16 unit repeated up to 10240 times: this gives the huge names, and when the unit
      // is a control character or half a surrogate pair, the broken ones.
      return QStringLiteral("Kavrel ") +
             QString(in.ConsumeIntegralInRange(0, 10240), QChar(in.ConsumeIntegral<char16_t>()));
    case 7: {
      QVariantList list;
      for (int n = in.ConsumeIntegralInRange(0, depth < 3 ? 4 : 0); n > 0; --n) list.append(value(in, depth + 1));
      return list;
    }
    case 8: {
      QVariantMap map;
      for (int n = in.ConsumeIntegralInRange(0, depth < 3 ? 4 : 0); n > 0; --n)
        map.insert(text(in), value(in, depth + 1));
      return map;
    }
    default: return QStringLiteral("Kavrel ") + text(in);
  }
}

QVariant scanResult(FuzzedDataProvider& in) {
  // One result in ten is a value of any kind, so the intake also meets results that are not maps
  // at all.
  if (in.ConsumeIntegralInRange(0, 9) == 0) return value(in, 0);
  static const QString keys[] = {QStringLiteral("name"), QStringLiteral("deviceId"), QStringLiteral("rssi")};
  QVariantMap result;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    // About half the keys are ones a scan result really uses. Inserting a key again replaces its
    // value, so six rounds may leave fewer entries.
    const QString key = in.ConsumeBool() ? keys[in.ConsumeIntegralInRange(0, 2)] : text(in);
    result.insert(key, value(in, 1));
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzedModel fuzzed;
  ConsoleCapture& console = fuzzed.console;
  DeviceModel& model = fuzzed.model;
  FakeBleCentral& ble = *fuzzed.ble;
  // Lets the input choose between two starting states, with or without a device already handed to
  // the model.
  if (in.ConsumeBool()) model.addConnectDevice(std::make_shared<ZelBleDevice>("Kavrel", "A", "-1"));

  while (in.remaining_bytes() > 0) {
    // Both sizes are taken before the result goes in, so the checks below judge only what this one
    // result printed and added.
    const qsizetype lines = console.lines().size();
    const std::size_t listed = model.scanDevices().size();
    ble.scanResult(scanResult(in));
    if (console.lines().size() > lines + 1) std::abort();
    for (qsizetype i = lines; i < console.lines().size(); ++i) {
      if (!ModelEventDriver::isKnownLine(console.lines()[i])) std::abort();
    }
    if (model.scanDevices().size() > listed + 1) std::abort();
    // The check relies on new devices joining at the end: when the list has grown by one, the last
    // record is the one this result brought.
    if (model.scanDevices().size() == listed + 1 &&
        !model.scanDevices().back()->name.contains(QLatin1String("Kavrel"))) {
      std::abort();
    }
  }
  return 0;
}
