#include <gtest/gtest.h>

#include "platform/ble/bluez/LinuxKernel.h"

namespace {

using platform::bluez::keepsFailedAttempts;

TEST(LinuxKernel, ReleasesBefore6_12KeepAFailedAttempt) {
  const std::vector<std::pair<const char*, bool>> releases{
      {"6.1.0-28-amd64", true},        // Debian 12
      {"5.10.0-33-amd64", true},       // Debian 11
      {"6.11.10-amd64", true},         // not tried: taken to keep it
      {"6.12.48+deb13-amd64", false},  // Debian 13
      {"6.16.3", false},
      {"7.3.0", false},
      {"", false},  // not known: nothing said that may be wrong
      {"unknown", false},
  };
  for (const auto& [release, keeps] : releases)
    EXPECT_EQ(keepsFailedAttempts(QString::fromLatin1(release)), keeps) << release;
}

}  // namespace
