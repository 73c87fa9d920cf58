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

namespace {

bool isLineBreakOrControl(char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// Embeddings, overrides, isolates and marks: each can reorder what follows it.
bool isDirectionControl(char16_t c) {
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c;
}

template <class Escapes>
QString escapeWhere(const QString& text, Escapes needsEscape) {
  if (std::none_of(text.begin(), text.end(), [&](QChar c) { return needsEscape(c.unicode()); })) return text;
  QString out;
  out.reserve(text.size() + 8);
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (!needsEscape(u)) {
      out += c;
    } else if (u == '\n') {
      out += QLatin1String("\\n");
    } else if (u == '\r') {
      out += QLatin1String("\\r");
    } else if (u == '\t') {
      out += QLatin1String("\\t");
    } else if (u <= 0xff) {
      out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    } else {
      out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    }
  }
  return out;
}

}  // namespace

QString escapeControl(const QString& text) {
  return escapeWhere(text, [](char16_t c) { return isLineBreakOrControl(c) || isDirectionControl(c); });
}

QString escapeLineBreaks(const QString& text) { return escapeWhere(text, isLineBreakOrControl); }

void logLine(const QString& line) {
  const QString escaped = escapeControl(line);
  if (const LineSink& s = sink()) {
    s(escaped);
  } else {
    writeStdout(escaped);
  }
}

}  // namespace platform
