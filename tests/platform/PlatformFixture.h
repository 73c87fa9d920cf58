#pragma once

// What the tests of the platform layer's basics share: virtual time and
// a captured console.
#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "ConsoleCapture.h"
#include "FakeBleCentral.h"
#include "VirtualClock.h"
#include "framework/core/ZelDateUtil.h"
#include "framework/ui/GuardedApplication.h"
#include "platform/ble/BleServiceChoice.h"
#include "platform/errors/FireAndForget.h"
#include "platform/events/Signal.h"
#include "platform/text/RadioText.h"

class PlatformTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::ScopedClock installed{clock};
  ConsoleCapture console;
};
