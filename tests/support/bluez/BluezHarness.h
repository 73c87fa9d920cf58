#pragma once

#include <QJsonDocument>
#include <QProcess>
#include <QString>
#include <QStringList>

// A bluetoothd driven line by line: by default the simulated one of
// bluez_harness.py; in the test VM the real one (real_bluez.py). Making one
// points this process's system bus at it.
class BluezHarness {
 public:
  explicit BluezHarness(const QString& script = QStringLiteral(KAVREL_BLUEZ_HARNESS),
                        const QStringList& arguments = {});
  ~BluezHarness();
  BluezHarness(const BluezHarness&) = delete;
  BluezHarness& operator=(const BluezHarness&) = delete;

  // Sends one command and gives its one-line answer.
  QString command(const QString& line);
  QJsonDocument json(const QString& line) { return QJsonDocument::fromJson(command(line).toUtf8()); }

 private:
  QString readLine();
  QProcess process_;
};
