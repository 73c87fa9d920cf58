#include <gtest/gtest.h>

#include "framework/ui/GuardedApplication.h"

int main(int argc, char** argv) {
  // Widget tests need an application object; the others do not mind one.
  // The application's own, so that its last net is under test too.
  // Offscreen unless told otherwise, so that the tests need no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  platform::GuardedApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
