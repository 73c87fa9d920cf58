/*
 * Sends log lines and error texts through one path: emitLine() escapes control characters, then
 * passes the line to the installed sink or to stdout. Exceptions are first reduced to their text.
 */
#include "platform/Console.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace platform {
namespace {

// Built on first use, so a line logged during another file's static initialisation still finds it.
LineSink& sink() {
  static LineSink current;
  return current;
}

void writeStdout(const QString& line) {
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so the line does not wait in the buffer if the process ends abruptly.
  std::fflush(stdout);
}

void emitLine(const QString& line) {
  const QString escaped = escapeControl(line);
  if (const LineSink& s = sink()) {
    s(escaped);
  } else {
    writeStdout(escaped);
  }
}

}  // namespace

LineSink setConsoleSink(LineSink next) { return std::exchange(sink(), std::move(next)); }

QString escapeControl(const QString& text) {
  auto needsEscape = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
  // Text without control characters is returned as it is, with no new string built.
  if (std::none_of(text.begin(), text.end(), needsEscape)) return text;

  QString out;
  out.reserve(text.size() + 8);
  for (QChar c : text) {
    switch (c.unicode()) {
      case '\n': out += QLatin1String("\\n"); break;
      case '\r': out += QLatin1String("\\r"); break;
      case '\t': out += QLatin1String("\\t"); break;
      default:
        if (needsEscape(c)) {
          // Two hex digits, padded with zero: ESC becomes \x1b and BEL becomes \x07.
          out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  return out;
}

void logLine(const QString& line) { emitLine(line); }

void reportError(const QString& text) { emitLine(text); }

void reportException(const std::exception_ptr& error) noexcept {
  try {
    try {
      // Rethrowing is how the stored exception's type is recovered, so that what() can be read.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reportError(QString::fromUtf8(e.what()));
    } catch (...) {
      reportError(QStringLiteral("Unknown error"));
    }
  } catch (...) {
    // The sink itself failed (out of memory, a throwing test sink): there is
    // nowhere left to report to, and the loop must go on.
  }
}

}  // namespace platform
