#include <QStyleFactory>

#include "MainView.h"
#include "framework/ui/LabelFonts.h"
#include "platform/ble/BleServiceChoice.h"
#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/errors/GuardedApplication.h"
#include "platform/process/TerminationSignals.h"
#include "platform/time/QtClock.h"

int main(int argc, char** argv) {
  platform::prepareConsole();
  platform::GuardedApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // Desktops match the window to its menu entry and icon by this.
  QGuiApplication::setDesktopFileName(QStringLiteral("com.kavrel.KavrelConnect"));
  platform::quitOnTerminationSignals();
  platform::QtClock clock;
  platform::setClock(&clock);

  int status = 1;
  platform::guarded([&] {
    const platform::BleServiceChoice service = platform::chooseBleService();
    sayWhenNoFontHasTheLabels();
    MainView view(service.open);
    if (!service.titleNote.isEmpty()) {
      view.setWindowTitle(QStringLiteral("%1 (%2)").arg(MainViewFrame::title, service.titleNote));
    }
    view.show();
    status = QApplication::exec();
    // Closing the radio takes its links down, which bluetoothd answers only
    // after a few seconds: the window is gone by then.
    view.hide();
    QCoreApplication::processEvents();
  });
  platform::setClock(nullptr);
  return status;
}
