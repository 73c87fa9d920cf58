/*
 * Maps a device's flags to status text and colour; isConnected is tested first and outranks
 * isPowerOn.
 */
#include "model/DeviceModel.h"

DeviceState DeviceModel::getState(const ZelBleDevice& device) {
  if (device.isConnected) return {QStringLiteral("연결됨"), QColor(0x4C, 0xAF, 0x50)};
  if (device.isPowerOn) return {QStringLiteral("미연결됨"), QColor(0xFF, 0x98, 0x00)};
  return {QStringLiteral("종료됨"), QColor(0xF4, 0x43, 0x36)};
}
