#include <QProcess>
#include <QStyleFactory>

#include <cstdio>

#include "MainView.h"
#include "framework/ui/GuardedApplication.h"
#include "framework/ui/LabelFonts.h"
#include "platform/ble/BleServiceChoice.h"
#include "platform/console/Console.h"
#include "platform/console/OperatorLog.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/process/CommandLine.h"
#include "platform/process/GraphicalDesktop.h"
#include "platform/process/TerminationSignals.h"
#include "platform/time/QtClock.h"

namespace {

void print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareConsole();
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // Answered before Qt starts: they need no desktop.
  const platform::CommandLine command = platform::readCommandLine(arguments, QStringLiteral(KAVREL_VERSION));
  if (command.outcome == platform::CommandLine::Outcome::Answered) {
    print(stdout, command.text);
    return command.status();
  }
  if (command.outcome == platform::CommandLine::Outcome::Refused) {
    print(stderr, command.text + QLatin1Char('\n'));
    return command.status();
  }
  const QString program = QStringLiteral("kavrel-connect");
  if (const QString missing = platform::missingDesktop(arguments, QProcess::systemEnvironment()); !missing.isEmpty()) {
    print(stderr, platform::needsDesktopLine(program, missing) + QLatin1Char('\n'));
    return 1;
  }
  platform::endQuietlyWithoutDesktop(program);
  platform::GuardedApplication app(argc, argv);
  platform::desktopReached();
#ifdef Q_OS_LINUX
  // Started from the desktop's menu, the console goes where an operator
  // does not look: its lines are kept in a log of the user's as well.
  const platform::OperatorLog log(
      platform::operatorLogFolder(qEnvironmentVariable("XDG_STATE_HOME"), qEnvironmentVariable("HOME")), 5);
#endif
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
