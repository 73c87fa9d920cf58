#include "BluezHarness.h"

#include <stdexcept>

BluezHarness::BluezHarness(const QString& script, const QStringList& arguments) {
  process_.setProgram(QStringLiteral("/usr/bin/python3"));
  // It imports the tests' bluetoothd package (tests/support/bluez).
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(KAVREL_PYTHON_PATH));
  process_.setProcessEnvironment(environment);
  process_.setArguments(QStringList{script} + arguments);
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  process_.start();
  if (!process_.waitForStarted(5000)) throw std::runtime_error("the BlueZ harness did not start");
  const QString ready = readLine();
  if (!ready.startsWith(QLatin1String("ready "))) {
    throw std::runtime_error(
        ("the BlueZ harness said: " + ready + " " + process_.readAllStandardError()).toStdString());
  }
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", ready.mid(6).toUtf8());
}

BluezHarness::~BluezHarness() {
  if (process_.state() == QProcess::Running) {
    process_.write("quit\n");
    // The real one in the VM stops bluetoothd and btvirt first, each given
    // 5 s under a loaded emulation: killed before that, it would leave their
    // controllers behind for the next test.
    if (!process_.waitForFinished(30000)) process_.kill();
  }
}

QString BluezHarness::readLine() {
  while (!process_.canReadLine()) {
    // The real bluetoothd in the VM, under emulation, takes its time.
    if (!process_.waitForReadyRead(60000)) {
      throw std::runtime_error("the BlueZ harness did not answer: " + process_.readAllStandardError().toStdString());
    }
  }
  return QString::fromUtf8(process_.readLine()).trimmed();
}

QString BluezHarness::command(const QString& line) {
  process_.write((line + QLatin1Char('\n')).toUtf8());
  return readLine();
}
