#pragma once

#include <QString>

#include <functional>

// The console: plain lines, one per event, flushed as they are written.
//
// Notes for implementers:
// - Log lines and error lines share one sink, so the console shows them in
//   the order they happened.
// - Every line is escaped on its way out: text from the radio must never split
//   one event into several lines, forge another line or reorder the text of a
//   line.
namespace platform {

using LineSink = std::function<void(const QString& line)>;

// Makes the process console print UTF-8 as it is (Windows switches its output
// code page; elsewhere the console already does).
void prepareConsole();

// Replaces the console sink (stdout when none is set); returns the previous one.
LineSink setConsoleSink(LineSink sink);

// Escapes what would break a line or its reading order as visible text:
// control characters (\n, \r, \t, \x1b, other C0, DEL, C1 with NEL \x85),
// the line and paragraph separators (\u2028, \u2029) and the direction
// controls (embeddings, overrides, isolates and marks, e.g. \u202e).
QString escapeControl(const QString& text);

// The same for text shown on one line of the screen, where the direction
// controls stay (the screen isolates them instead).
QString escapeLineBreaks(const QString& text);

void logLine(const QString& line);

}  // namespace platform
