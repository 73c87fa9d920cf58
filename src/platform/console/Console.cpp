#include "platform/console/Console.h"

#include <algorithm>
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

void writeStdout(const QString& line) {
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void prepareConsole() {
#ifdef Q_OS_WIN
  // The console's own code page garbles every name that is not ASCII.
  SetConsoleOutputCP(CP_UTF8);
#endif
}

LineSink setConsoleSink(LineSink next) { return std::exchange(sink(), std::move(next)); }

QString escapeControl(const QString& text) {
  auto needsEscape = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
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
          out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  return out;
}

void logLine(const QString& line) {
  const QString escaped = escapeControl(line);
  if (const LineSink& s = sink()) {
    s(escaped);
  } else {
    writeStdout(escaped);
  }
}

}  // namespace platform
