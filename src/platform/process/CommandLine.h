#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// The program's own options, read before Qt is started: --help and
// --version are answered, and anything else that is not one of Qt's own
// options (which Qt takes from the same arguments) is refused, so that a
// mistyped option is not silently ignored.
struct CommandLine {
  enum class Outcome { Run, Answered, Refused };
  Outcome outcome = Outcome::Run;
  QString text;  // for Answered, to standard output; for Refused, one line to standard error

  // The status to end with, unless the program runs.
  int status() const { return outcome == Outcome::Refused ? 2 : 0; }
};

// `arguments` as the program was given them, its name first.
CommandLine readCommandLine(const QStringList& arguments, const QString& version);

}  // namespace platform
