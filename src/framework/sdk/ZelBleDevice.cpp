/*
 * Checks a raw scan result and turns it into a shared device record: identity fields are strict,
 * the signal strength is lenient.
 */
#include "framework/sdk/ZelBleDevice.h"

#include <stdexcept>

namespace {

QString requireText(const QVariantMap& result, const QString& key) {
  const auto it = result.constFind(key);
  if (it == result.constEnd()) {
    throw std::invalid_argument(QStringLiteral("Scan result has no \"%1\"").arg(key).toStdString());
  }
  // Nothing is converted: a number as "name" is refused, not turned into text.
  if (it->typeId() != QMetaType::QString) {
    throw std::invalid_argument(QStringLiteral("Scan result \"%1\" is not text but %2")
                                    .arg(key, QString::fromLatin1(it->typeName()))
                                    .toStdString());
  }
  return it->toString();
}

QString textForm(const QVariant& value) {
  // A missing key arrives here as an invalid value. So -40 becomes "-40", nothing becomes "null",
  // and a type without a text form becomes its name in angle brackets.
  if (!value.isValid() || value.isNull()) return QStringLiteral("null");
  if (value.canConvert<QString>()) return value.toString();
  return QStringLiteral("<%1>").arg(QString::fromLatin1(value.typeName()));
}

}  // namespace

std::shared_ptr<ZelBleDevice> ZelBleDevice::fromScanResult(const QVariantMap& result) {
  QString name = requireText(result, QStringLiteral("name"));
  QString deviceId = requireText(result, QStringLiteral("deviceId"));
  QString rssi = textForm(result.value(QStringLiteral("rssi")));
  return std::make_shared<ZelBleDevice>(std::move(name), std::move(deviceId), std::move(rssi));
}
