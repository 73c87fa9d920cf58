/*
 * Pins down the conversion between bytes and hex text in both directions. Accepted spellings are
 * compared with expected bytes, refused ones with the exception they raise, and a round trip over
 * all byte values ties the two conversions together. Text with an odd digit count has its own
 * error, apart from the one for pairs that are not hex.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/core/ZelDataUtil.h"

namespace {

// Takes ints because values above 0x7F, such as 0xA5, would be a narrowing error in a list of
// signed chars.
QByteArray bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(static_cast<char>(v));
  return out;
}

TEST(ZelDataUtil, BytesToHexWritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(ZelDataUtil::bytesToHex(bytes({0x00, 0x0F, 0xA5, 0xFF})), "000fa5ff");
  EXPECT_EQ(ZelDataUtil::bytesToHex({}), "");
}

struct HexCase {
  const char* text;
  QByteArray expected;
};

TEST(ZelDataUtil, HexToBytesAcceptsSeparatorsAndPrefixes) {
  const QByteArray frame = bytes({0xAA, 0x55, 0x00, 0x08, 0x01, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF});
  const HexCase cases[] = {
      {"AA 55 00 08 01 02 00 00 00 FF FF", frame},
      {"AA5500080102000000FFFF", frame},
      {"0xAA 0x55 0x00 0x08 0x01 0x02 0x00 0x00 0x00 0xFF 0xFF", frame},
      {"0xAA,0x55,0x00,0x08,0x01,0x02,0x00,0x00,0x00,0xff,0xff", frame},
      {"AA, 55, 00, 08, 01, 02, 00, 00, 00, 00, 00",
       bytes({0xAA, 0x55, 0x00, 0x08, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"ab", bytes({0xAB})},
      {"AB", bytes({0xAB})},
      {"", {}},
      {" , ,, ", {}},
  };
  for (const HexCase& c : cases) {
    EXPECT_EQ(ZelDataUtil::hexToBytes(QString::fromUtf8(c.text)), c.expected) << c.text;
  }
}

TEST(ZelDataUtil, HexToBytesRejectsOddDigitsBeforeConverting) {
  // "0x1" leaves the single digit 1 once its prefix is gone. "zz z" leaves three letters, and the
  // odd count is reported although none of them is hex.
  for (const char* text : {"ABC", "zz z", "0x1"}) {
    try {
      ZelDataUtil::hexToBytes(QString::fromUtf8(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Odd number of hex digits") << text;
    }
  }
}

TEST(ZelDataUtil, HexToBytesRejectsPairsThatAreNotHex) {
  // "0X12": an upper-case X is no prefix. "0 x12": the prefix only forms once
  // the spaces are gone, after "0x" was removed. "12g4": a letter beyond f.
  for (const char* text : {"0X12", "0 x12", "12g4", "1-"}) {
    EXPECT_THROW(ZelDataUtil::hexToBytes(QString::fromUtf8(text)), std::invalid_argument) << text;
  }
  // The error must quote the offending pair. A missing throw passes unnoticed here, but the loop
  // above already demands one for the same text.
  try {
    ZelDataUtil::hexToBytes(QStringLiteral("0X12"));
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("\"0X\""), std::string::npos) << e.what();
  }
}

TEST(ZelDataUtil, RoundTripGivesBackEveryByteValue) {
  QByteArray all;
  for (int v = 0; v < 256; ++v) all.append(static_cast<char>(v));
  EXPECT_EQ(ZelDataUtil::hexToBytes(ZelDataUtil::bytesToHex(all)), all);
}

}  // namespace
