// Any indication bytes: classified by bytes 5 and 6 alone, or a range error
// when there are fewer than 7.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "framework/sdk/KavrelProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray value(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const QString type = KavrelProtocol::getNofifyType(value);
    if (size < 7) std::abort();
    const int code = (data[5] << 8) | data[6];
    const QString expected = code == 0x0101   ? KavrelProtocol::rspDevInfo
                             : code == 0x0201 ? KavrelProtocol::rspDispLine
                             : code == 0x0202 ? KavrelProtocol::notiDispLine
                                              : QString();
    if (type != expected) std::abort();
  } catch (const std::out_of_range&) {
    if (size >= 7) std::abort();
  }
  return 0;
}
