#include <QStyleFactory>

#include "MainView.h"
#include "platform/BleServiceChoice.h"
#include "platform/Console.h"
#include "platform/GuardedApplication.h"
#include "platform/QtClock.h"
#include "platform/TerminationSignals.h"

int main(int argc, char** argv) {
  platform::GuardedApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  platform::quitOnTerminationSignals();
  platform::QtClock clock;
  platform::setClock(&clock);

  int status = 1;
  platform::guarded([&] {
    MainView view([] { return platform::openBleCentral(); });
    view.show();
    status = QApplication::exec();
  });
  platform::setClock(nullptr);
  return status;
}
