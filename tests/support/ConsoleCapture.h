/*
 * Keeps printed lines in memory while the replaced sink waits to be restored.
 */
#pragma once

#include <QString>
#include <QStringList>

#include "QtPrinters.h"
#include "platform/console/Console.h"

// Collects console lines for the lifetime of the object.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  const QStringList& lines() const { return lines_; }
  QStringList take() { return std::exchange(lines_, {}); }
  void clear() { lines_.clear(); }

 private:
  // Must stay declared above previous_, whose initialiser installs the sink that appends here.
  QStringList lines_;
  platform::LineSink previous_;
};
