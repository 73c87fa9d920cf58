#include "platform/Console.h"
#include "platform/GuardedApplication.h"
#include "platform/QtClock.h"

int main(int argc, char** argv) {
  platform::GuardedApplication app(argc, argv);
  platform::QtClock clock;
  platform::setClock(&clock);
  platform::logLine(QStringLiteral("Kavrel Connect: the window is not built yet"));
  return 0;
}
