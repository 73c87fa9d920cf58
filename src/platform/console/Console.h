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

void logLine(const QString& line);

// Writes a line, escaped already, to stdout: what the console does with no
// sink set.
void writeStdout(const QString& line);

}  // namespace platform
