/*
 * Puts itself in the console's path for as long as it lives: the constructor takes over the sink,
 * and each line then goes to the earlier sink first and, while the file is open, to the file with
 * a time stamp. If the folder or file can't be had, the object stays in place and only passes
 * lines on.
 */
#include "platform/console/OperatorLog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

namespace platform {
namespace {

constexpr auto fileTime = "yyyy-MM-dd_HH-mm-ss";
constexpr auto lineTime = "yyyy-MM-dd HH:mm:ss.zzz";

// Older logs beyond the newest `kept`, by their names (which begin with
// their time).
void removeOld(QDir folder, int kept) {
  // Sorted by name, so the oldest come first and are taken from the front.
  QStringList logs = folder.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
  while (logs.size() > kept) folder.remove(logs.takeFirst());
}

}  // namespace

// A relative XDG_STATE_HOME counts as unset: "state" with home "/home/u" gives
// "/home/u/.local/state/kavrel-connect".
QString operatorLogFolder(const QString& xdgStateHome, const QString& home) {
  if (QDir::isAbsolutePath(xdgStateHome)) return QDir(xdgStateHome).filePath(QStringLiteral("kavrel-connect"));
  if (home.isEmpty()) return {};
  return QDir(home).filePath(QStringLiteral(".local/state/kavrel-connect"));
}

OperatorLog::OperatorLog(const QString& folder, int keep) {
  // Taken over before the file is open, so the failure lines below reach the console alone, while
  // the closing "are kept in" line is also the file's first.
  console_ = setConsoleSink([this](const QString& line) { this->keep(line); });
  if (folder.isEmpty()) {
    logLine(QStringLiteral("Log: this run's lines are not kept: neither XDG_STATE_HOME nor HOME is set"));
    return;
  }
  const QDir dir(folder);
  // The user's own: other users have no business reading what it says.
  if (!dir.exists() && !QDir().mkpath(folder)) {
    logLine(QStringLiteral("Log: this run's lines are not kept: cannot make the folder %1").arg(folder));
    return;
  }
  QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Leaves room for this run's file: with `keep` at 10, nine older logs stay.
  removeOld(dir, keep - 1);
  const QString name = QStringLiteral("%1_%2.log")
                           .arg(QDateTime::currentDateTime().toString(QLatin1String(fileTime)))
                           .arg(QCoreApplication::applicationPid());
  file_.setFileName(dir.filePath(name));
  if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
    const QString why = file_.errorString();
    logLine(QStringLiteral("Log: this run's lines are not kept: %1: %2").arg(file_.fileName(), why));
    return;
  }
  file_.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  logLine(QStringLiteral("Log: this run's lines are kept in %1").arg(file_.fileName()));
}

// The installed sink captures `this`, so it must go before the object does. Nested logs must end
// in reverse order, or a dead one's sink is put back.
OperatorLog::~OperatorLog() { setConsoleSink(std::move(console_)); }

void OperatorLog::toConsole(const QString& line) const {
  if (console_) {
    console_(line);
  } else {
    writeStdout(line);
  }
}

void OperatorLog::keep(const QString& line) {
  toConsole(line);
  if (!file_.isOpen()) return;
  const QByteArray stamped =
      (QDateTime::currentDateTime().toString(QLatin1String(lineTime)) + QLatin1Char(' ') + line + QLatin1Char('\n'))
          .toUtf8();
  // Flushed line by line, since a buffered write can succeed and the disk's error show only in the
  // flush.
  if (file_.write(stamped) == stamped.size() && file_.flush()) return;
  // Full disk, a folder gone: said once on the console, and the log ends.
  const QString why = file_.errorString();
  const QString path = file_.fileName();
  file_.close();
  toConsole(QStringLiteral("Log: the lines are no longer kept in %1: %2").arg(path, why));
}

}  // namespace platform
