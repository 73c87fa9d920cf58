/*
 * Completes request texts with their checksum, turns them into bytes to send, and names incoming
 * indications by their command code. Text goes through ZelDataUtil, so requests may be written
 * with spaces or commas.
 */
#include "framework/sdk/KavrelProtocol.h"

#include <stdexcept>

#include "framework/core/ZelDataUtil.h"

QByteArray KavrelProtocol::getLeftUpDown(const QString& upDown) {
  return getRequestData(upDown == QLatin1String("up") ? upRequest : downRequest);
}

QByteArray KavrelProtocol::getRequestData(const QString& request) {
  // The checksum is joined on as text; its two padded digits keep the pairs aligned.
  return ZelDataUtil::hexToBytes(request + getCheckSum(request));
}

QString KavrelProtocol::getCheckSum(const QString& request) {
  constexpr qsizetype headerDigits = 8;  // start bytes and length field
  const QString digits = ZelDataUtil::stripHexSeparators(request);
  if (digits.size() < headerDigits) {
    throw std::out_of_range(
        QStringLiteral("Request has %1 hex digits, fewer than the 8 of its header").arg(digits.size()).toStdString());
  }
  // For upRequest: A5 ^ 01 ^ 02 = A6, and the two FF cancel out, so "A6". A request of just the
  // header gives "A5".
  unsigned checksum = 0xA5;
  for (const char byte : ZelDataUtil::hexToBytes(digits.mid(headerDigits))) {
    checksum ^= static_cast<unsigned char>(byte);
  }
  return QStringLiteral("%1").arg(checksum, 2, 16, QLatin1Char('0')).toUpper();
}

QString KavrelProtocol::getNofifyType(const QByteArray& value) {
  constexpr qsizetype commandOffset = 5;
  constexpr qsizetype commandLength = 2;
  if (value.size() < commandOffset + commandLength) {
    throw std::out_of_range(
        QStringLiteral("Indication of %1 bytes has no command code at bytes 5-6").arg(value.size()).toStdString());
  }
  // Counted from 0: AA 55 00 08 01 01 01 ... gives "0101", a device info response.
  const QString command = ZelDataUtil::bytesToHex(value.mid(commandOffset, commandLength));
  if (command == QLatin1String("0101")) return rspDevInfo;
  if (command == QLatin1String("0201")) return rspDispLine;
  if (command == QLatin1String("0202")) return notiDispLine;
  return QString();
}
