// What needs a real console on Windows: CTest runs it in one (under Wine,
// in a pseudo-terminal, as Wine's console without one takes no code page).
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/console/Console.h"

namespace {

TEST(WindowsConsole, OutputCodePageIsUtf8) {
  ASSERT_TRUE(SetConsoleOutputCP(949)) << "the Korean code page a desk may have: " << GetLastError();
  platform::prepareConsole();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
}

}  // namespace
