/*
 * Checks how a scan result, a map of loosely typed values, becomes a device record. The name and
 * the identifier must be present as text or the conversion throws, while the signal strength is
 * turned into text whatever its type. The remaining fields start out idle, and unknown keys in the
 * map do no harm.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/sdk/ZelBleDevice.h"

namespace {

TEST(ZelBleDevice, NewRecordIsIdleAndTakesItsThreeKeys) {
  const auto record = ZelBleDevice::fromScanResult({{"name", "Kavrel A1"},
                                                    {"deviceId", "1A:2B"},
                                                    {"rssi", -67},
                                                    {"extra", 5},
                                                    {"manufacturerData", QByteArray("x")}});
  EXPECT_EQ(record->name, "Kavrel A1");
  EXPECT_EQ(record->deviceId, "1A:2B");
  EXPECT_EQ(record->rssi, "-67");
  EXPECT_FALSE(record->isConnected);
  EXPECT_FALSE(record->isPowerOn);
  EXPECT_FALSE(record->bleReceiveTime.has_value());
  EXPECT_FALSE(record->isConnectRequest);
  EXPECT_FALSE(record->isDisconnectRequest);
  EXPECT_EQ(record->serviceId, "");
  EXPECT_EQ(record->characteristicId, "");
}

TEST(ZelBleDevice, RssiIsKeptAsTextOfWhateverArrived) {
  struct Case {
    QVariant rssi;
    const char* text;
  };
  const Case cases[] = {
      {QVariant(), "null"}, {-67, "-67"}, {0, "0"}, {12, "12"}, {QString("weak"), "weak"}, {-60.5, "-60.5"},
  };
  for (const Case& c : cases) {
    QVariantMap result{{"name", ""}, {"deviceId", "id"}};
    // An invalid variant stands for a result without the key, which is left out of the map and
    // must read "null".
    if (c.rssi.isValid()) result.insert("rssi", c.rssi);
    EXPECT_EQ(ZelBleDevice::fromScanResult(result)->rssi, c.text);
  }
}

// A name that is present but empty is accepted; only a missing or non-text one is refused.
TEST(ZelBleDevice, EmptyNameIsAName) {
  EXPECT_EQ(ZelBleDevice::fromScanResult({{"name", ""}, {"deviceId", "id"}})->name, "");
}

TEST(ZelBleDevice, NameAndIdMustBeText) {
  // The first two results lack a key, the others hold the wrong type. A byte array is refused too,
  // although QVariant could convert it to a string.
  const QVariantMap bad[] = {
      {{"deviceId", "id"}},
      {{"name", "Kavrel"}},
      {{"name", 5}, {"deviceId", "id"}},
      {{"name", "Kavrel"}, {"deviceId", 42}},
      {{"name", QVariant()}, {"deviceId", "id"}},
      {{"name", QByteArray("Kavrel")}, {"deviceId", "id"}},
  };
  for (const QVariantMap& result : bad) {
    EXPECT_THROW(ZelBleDevice::fromScanResult(result), std::invalid_argument);
  }
}

}  // namespace
