#pragma once

#include <QJsonDocument>
#include <QProcess>
#include <QString>

// The simulated bluetoothd of bluez_harness.py, driven line by line. Making
// one points this process's system bus at it.
class BluezHarness {
 public:
  BluezHarness();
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
