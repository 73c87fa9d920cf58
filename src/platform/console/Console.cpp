/*
 * Sends console lines through one replaceable sink: logLine escapes a line, then hands it to that
 * sink, or to writeStdout while none is set.
 */
#include "platform/console/Console.h"

#include "platform/text/RadioText.h"

#include <cstdio>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace platform {
namespace {

LineSink& sink() {
  static LineSink current;
  return current;
}

}  // namespace

void writeStdout(const QString& line) {
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void prepareConsole() {
#ifdef Q_OS_WIN
  // The console's own code page garbles every name that is not ASCII.
  SetConsoleOutputCP(CP_UTF8);
#endif
}

// An empty `next` puts the console back on stdout; whoever means to restore the old sink must keep
// the returned one.
LineSink setConsoleSink(LineSink next) { return std::exchange(sink(), std::move(next)); }

void logLine(const QString& line) {
  const QString escaped = escapeControl(line);
  if (const LineSink& s = sink()) {
    s(escaped);
  } else {
    writeStdout(escaped);
  }
}

}  // namespace platform
