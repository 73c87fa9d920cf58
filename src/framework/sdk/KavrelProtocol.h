#pragma once

#include <QByteArray>
#include <QString>

// Command frames of a Kavrel device: AA 55, a two-byte length, command and
// data, and a checksum byte.
class KavrelProtocol {
 public:
  KavrelProtocol() = delete;

  static inline const QString upRequest = QStringLiteral("AA 55 00 08 01 02 00 00 00 FF FF");
  static inline const QString downRequest = QStringLiteral("AA, 55, 00, 08, 01, 02, 00, 00, 00, 00, 00");

  static inline const QString rspDevInfo = QStringLiteral("RSP_DEV_INFO");
  static inline const QString rspDispLine = QStringLiteral("RSP_DISP_LINE");
  static inline const QString notiDispLine = QStringLiteral("NOTI_DISP_LINE");

  // The up frame for "up", the down frame for any other text.
  static QByteArray getLeftUpDown(const QString& upDown);
  // The request's bytes followed by its checksum byte.
  static QByteArray getRequestData(const QString& request);
  // 0xA5 xor every byte after the length field, as two upper-case digits.
  // Throws std::out_of_range for fewer than 8 digits.
  static QString getCheckSum(const QString& request);
  // The type of an indication from its bytes 5 and 6, or "" when unknown.
  // Throws std::out_of_range for fewer than 7 bytes.
  static QString getNofifyType(const QByteArray& value);
};
