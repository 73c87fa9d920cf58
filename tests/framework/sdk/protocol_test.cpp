/*
 * Checks the frames sent to the device and the sorting of the indications it returns. A request is
 * hex text; its checksum is computed over the bytes after the four-byte header and appended to
 * form the frame. Indications are told apart by two bytes at a fixed position, so a value too
 * short to hold them is an error, while an unknown code gives an empty type.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/core/ZelDataUtil.h"
#include "framework/sdk/KavrelProtocol.h"

namespace {

QByteArray hex(const char* text) { return ZelDataUtil::hexToBytes(QString::fromLatin1(text)); }

TEST(KavrelProtocol, BuildsBothTestFramesByteForByte) {
  // The frames differ only in bytes 9 and 10, counted from zero. Both pairs, FF FF and 00 00,
  // cancel under XOR, so both checksums are 0xA5 ^ 0x01 ^ 0x02 = 0xA6.
  const QByteArray up = hex("AA 55 00 08 01 02 00 00 00 FF FF A6");
  const QByteArray down = hex("AA 55 00 08 01 02 00 00 00 00 00 A6");
  EXPECT_EQ(KavrelProtocol::getLeftUpDown("up"), up);
  EXPECT_EQ(KavrelProtocol::getLeftUpDown("down"), down);
  // Anything but exactly "up" gives the down frame.
  EXPECT_EQ(KavrelProtocol::getLeftUpDown(""), down);
  EXPECT_EQ(KavrelProtocol::getLeftUpDown("UP"), down);
}

TEST(KavrelProtocol, ChecksumCoversTheBytesAfterTheLengthField) {
  struct Case {
    QString request;
    QString checksum;
  };
  // The XOR starts from 0xA5, which is therefore the result when no bytes follow the header; in
  // the last case 0xA5 ^ 0x5A = 0xFF.
  const Case cases[] = {
      {KavrelProtocol::upRequest, "A6"},
      {KavrelProtocol::downRequest, "A6"},
      {"AA 55 00 08", "A5"},     // nothing after the header
      {"AA 55 00 08 A0", "05"},  // 0xA5 ^ 0xA0, with its leading zero
      {"FF FF FF FF 5A", "FF"},  // the header itself is not covered
  };
  for (const Case& c : cases) EXPECT_EQ(KavrelProtocol::getCheckSum(c.request), c.checksum) << c.request.toStdString();

  const QByteArray frame = KavrelProtocol::getRequestData("AA 55 00 08 A0");
  EXPECT_EQ(frame, hex("AA 55 00 08 A0 05"));
}

TEST(KavrelProtocol, ChecksumErrors) {
  // Three bytes do not even fill the header, which is a range error; a lone digit or a pair that
  // is not hex fails as an invalid argument instead.
  EXPECT_THROW(KavrelProtocol::getCheckSum("AA 55 00"), std::out_of_range);
  EXPECT_THROW(KavrelProtocol::getCheckSum("AA 55 00 08 0"), std::invalid_argument);
  EXPECT_THROW(KavrelProtocol::getCheckSum("AA 55 00 08 zz"), std::invalid_argument);
}

TEST(KavrelProtocol, ClassifiesIndicationsByBytesFiveAndSix) {
  struct Case {
    const char* bytes;
    const char* type;
  };
  // Bytes are counted from zero, so the seventh byte is the last one needed.
  const Case cases[] = {
      {"AA 55 00 08 01 01 01", "RSP_DEV_INFO"},        // exactly 7 bytes
      {"00 00 00 00 00 01 01 99 99", "RSP_DEV_INFO"},  // wrong start and checksum do not matter
      {"AA 55 00 08 01 02 01 00 00 00 00 A5", "RSP_DISP_LINE"},
      {"AA 55 00 08 01 02 02 00", "NOTI_DISP_LINE"},
      {"AA 55 00 08 01 02 00 00 00 FF FF A6", ""},  // the requests' own code
      {"AA 55 00 08 01 01 02", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KavrelProtocol::getNofifyType(hex(c.bytes)), c.type) << c.bytes;
}

TEST(KavrelProtocol, IndicationShorterThanSevenBytesIsARangeError) {
  for (const char* bytes : {"", "01", "AA 55 00 08 01 01"}) {
    EXPECT_THROW(KavrelProtocol::getNofifyType(hex(bytes)), std::out_of_range) << bytes;
  }
}

}  // namespace
