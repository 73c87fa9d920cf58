/*
 * Turns bytes into hex text and back; reading first strips the separators, then converts digit
 * pairs and throws on the first bad one.
 */
#include "framework/core/ZelDataUtil.h"

#include <stdexcept>

namespace {

int hexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

}  // namespace

QString ZelDataUtil::bytesToHex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

QString ZelDataUtil::stripHexSeparators(const QString& text) {
  QString digits = text;
  // Has to come before the spaces go: "0 x1" keeps its "x" and is rejected later. Only a
  // lower-case "x" matches.
  digits.remove(QStringLiteral("0x"));
  digits.remove(QLatin1Char(' '));
  digits.remove(QLatin1Char(','));
  return digits;
}

QByteArray ZelDataUtil::hexToBytes(const QString& text) {
  const QString digits = stripHexSeparators(text);
  if (digits.size() % 2 != 0) throw std::invalid_argument("Odd number of hex digits");

  QByteArray bytes(digits.size() / 2, '\0');
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const int high = hexDigit(digits[2 * i]);
    const int low = hexDigit(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The position counts in the stripped text: for "AA GG" it is 2, not 3.
      const QString pair = digits.mid(2 * i, 2);
      throw std::invalid_argument(
          QStringLiteral("Invalid hex pair \"%1\" at character %2").arg(pair, QString::number(2 * i)).toStdString());
    }
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}
