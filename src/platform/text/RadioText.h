#pragma once

#include <QString>

// Text that comes from the radio (names, identifiers), made safe for where it
// is shown: a console line, one line of the screen, a tooltip. A name may
// hold line breaks, escape sequences, direction overrides or 64 kB; none of
// it may split an event into several lines, forge another line, reorder the
// text around it or cost more than a short name.
namespace platform {

// Escapes what would break a line or its reading order as visible text:
// control characters (\n, \r, \t, \x1b, other C0, DEL, C1 with NEL \x85),
// the line and paragraph separators (\u2028, \u2029) and the direction
// controls (embeddings, overrides, isolates and marks, e.g. \u202e).
QString escapeControl(const QString& text);

// The same for text shown on one line of the screen, where the direction
// controls stay (the screen isolates them instead).
QString escapeLineBreaks(const QString& text);

// No screen shows more of one line than this: longer text is cut before it
// is measured.
constexpr qsizetype maxShownLine = 512;

// One line of the screen: line breaks escaped, cut at `limit` with an ellipsis.
QString oneScreenLine(const QString& text, qsizetype limit = maxShownLine);

// For a screen reader: plain text on one line, every control escaped (as on
// the console), cut at `limit` with an ellipsis.
QString spokenLine(const QString& text, qsizetype limit = maxShownLine);

// A whole piece of text for a rich-text tooltip: escaped, HTML-escaped, on
// lines that can break anywhere (a name need not have spaces), and bounded.
QString tooltipPiece(const QString& text);

}  // namespace platform
