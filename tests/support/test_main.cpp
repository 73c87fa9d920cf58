#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Widget tests need an application object; the others do not mind one.
  // Offscreen unless told otherwise, so that the tests need no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
