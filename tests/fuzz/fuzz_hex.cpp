// hexToBytes on any text: it either throws its documented error or reads
// exactly the digits that are left once "0x", spaces and commas are gone.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "framework/core/ZelDataUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const QByteArray bytes = ZelDataUtil::hexToBytes(text);
    if (ZelDataUtil::bytesToHex(bytes) != ZelDataUtil::stripHexSeparators(text).toLower()) std::abort();
    if (ZelDataUtil::hexToBytes(ZelDataUtil::bytesToHex(bytes)) != bytes) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
