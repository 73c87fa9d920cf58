#pragma once

#include <QByteArray>
#include <QString>

// Conversions between bytes and hexadecimal text.
class ZelDataUtil {
 public:
  ZelDataUtil() = delete;

  // Two lower-case digits per byte, no separators.
  static QString bytesToHex(const QByteArray& bytes);

  // Removes every "0x", then every space, then every comma, and reads the
  // remaining digits in pairs. Throws std::invalid_argument with the text
  // "Odd number of hex digits", or for a pair that is not hexadecimal.
  static QByteArray hexToBytes(const QString& text);

  // The removals that `hexToBytes` makes before it reads any digit.
  static QString stripHexSeparators(const QString& text);
};
