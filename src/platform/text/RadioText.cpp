/*
 * Rewrites text so that it stays on one line wherever it is shown. The public functions differ in
 * which characters they escape and in whether they cut; escapeWhere does the replacing for all of
 * them, driven by a predicate. Cutting comes before escaping, so the work is bounded by the limit
 * and not by the input.
 */
#include "platform/text/RadioText.h"

#include <algorithm>

namespace platform {
namespace {

bool isLineBreakOrControl(char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// Embeddings, overrides, isolates and marks: each can reorder what follows it.
bool isDirectionControl(char16_t c) {
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c;
}

template <class Escapes>
QString escapeWhere(const QString& text, Escapes needsEscape) {
  // Text with nothing to escape is returned as it is, sharing its data instead of being rebuilt.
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
      // Two hex digits, zero-padded: 0x1b becomes \x1b and 0x07 becomes \x07.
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

namespace {

QString cutAndEscaped(const QString& text, qsizetype limit, QString (*escape)(const QString&)) {
  if (text.size() <= limit) return escape(text);
  // The limit counts UTF-16 units of the input, so the result can be longer: 600 line feeds cut at
  // 512 give 1024 characters and the ellipsis.
  return escape(text.left(limit)) + QChar(0x2026);
}

}  // namespace

QString oneScreenLine(const QString& text, qsizetype limit) { return cutAndEscaped(text, limit, escapeLineBreaks); }

QString spokenLine(const QString& text, qsizetype limit) { return cutAndEscaped(text, limit, escapeControl); }

QString tooltipPiece(const QString& text) {
  constexpr qsizetype maxTooltipPiece = 5000;
  const QString line = escapeLineBreaks(text.left(maxTooltipPiece));
  QString breakable;
  for (qsizetype i = 0; i < line.size(); ++i) {
    breakable += line[i];
    // A zero-width space follows units 63, 127 and so on. A high surrogate at such a place gets
    // none, since the break would split its pair.
    if (i % 64 == 63 && !line[i].isHighSurrogate()) breakable += QChar(0x200b);
  }
  if (text.size() > maxTooltipPiece) breakable += QStringLiteral("… (%1 characters in all)").arg(text.size());
  // HTML escaping comes last, or a break could land inside an entity such as &amp;.
  return breakable.toHtmlEscaped();
}

}  // namespace platform
