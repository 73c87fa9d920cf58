#pragma once

#include <QFile>
#include <QString>

#include "platform/console/Console.h"

namespace platform {

// The folder of the user's own logs of this program:
// $XDG_STATE_HOME/kavrel-connect, by default ~/.local/state/kavrel-connect;
// empty when neither is known (XDG_STATE_HOME counts only if absolute).
QString operatorLogFolder(const QString& xdgStateHome, const QString& home);

// Keeps every console line, time-stamped, in a log of this run beside the
// console, for an operator who started the program from the desktop's menu
// and has no terminal to read: a new file in the folder per run, the
// newest `keep` runs kept and older ones removed. The console's lines stay
// as they are, and the log holds nothing else. Says on the console, at
// start, where the lines are kept, or why they are not; a log that can no
// longer be written costs one line, and the lines go on to the console.
class OperatorLog {
 public:
  OperatorLog(const QString& folder, int keep);
  ~OperatorLog();
  OperatorLog(const OperatorLog&) = delete;
  OperatorLog& operator=(const OperatorLog&) = delete;

  // The file of this run; empty if none is kept.
  QString path() const { return file_.isOpen() ? file_.fileName() : QString(); }

 private:
  void keep(const QString& line);
  // Where the lines went before the log: the sink it replaced, or stdout.
  void toConsole(const QString& line) const;

  QFile file_;
  LineSink console_;
};

}  // namespace platform
