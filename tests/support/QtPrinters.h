#pragma once

#include <QString>

#include <ostream>

// Readable Qt text in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
