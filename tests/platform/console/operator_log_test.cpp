/*
 * Checks the log that keeps a run's console lines in a file: where its folder is, how a kept line
 * looks, how many runs stay, and what is said when the folder or the file fails. Logging lasts as
 * long as the OperatorLog object, so several tests hold it in an inner block. The ConsoleCapture
 * is made before it and outlives it, and so sees the lines said before, during and after the log's
 * life. The files are real ones, made in temporary folders.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "ConsoleCapture.h"
#include "platform/console/Console.h"
#include "platform/console/OperatorLog.h"

#ifdef Q_OS_LINUX
#include <sys/resource.h>

#include <csignal>
#endif

namespace {

using platform::OperatorLog;

// Gives an empty list when the file cannot be opened. Skipping empty parts drops the piece after
// the last line break, so the size is the number of lines that have text.
QStringList readLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};  // lines end as the platform's do
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(OperatorLog, TheFolderIsTheUsersStateFolder) {
  EXPECT_EQ(platform::operatorLogFolder("/s", "/home/o"), "/s/kavrel-connect");
  EXPECT_EQ(platform::operatorLogFolder("", "/home/o"), "/home/o/.local/state/kavrel-connect");
  EXPECT_EQ(platform::operatorLogFolder("relative", "/home/o"), "/home/o/.local/state/kavrel-connect")
      << "XDG_STATE_HOME counts only if absolute";
  EXPECT_EQ(platform::operatorLogFolder("", ""), "");
}

// Each console line, as the console said it, with the time before it.
TEST(OperatorLog, KeepsWhatTheConsoleSaysTimeStampedAndTheConsoleStaysAsItWas) {
  QTemporaryDir dir;
  ConsoleCapture console;
  QString path;
  {
    const OperatorLog log(dir.filePath("state/kavrel-connect"), 5);
    path = log.path();
    ASSERT_FALSE(path.isEmpty()) << console.lines().join('|').toStdString();
    platform::logLine("Bluetooth: connection to C4:7F:51:0A:12:01 failed: hci0: no answer within 20 s");
    platform::logLine("name\nwith a line break");
  }
  platform::logLine("after the log ended");
  // The first three lines are in both places, the log's own announcement among them. The fourth
  // was said after the log object was gone, so only the console has it, and the file must hold 3
  // lines against the console's 4.
  const QStringList expected{"Log: this run's lines are kept in " + path,
                             "Bluetooth: connection to C4:7F:51:0A:12:01 failed: hci0: no answer within 20 s",
                             "name\\nwith a line break", "after the log ended"};
  EXPECT_EQ(console.lines(), expected);
  const QStringList kept = readLines(path);
  ASSERT_EQ(kept.size(), 3) << kept.join('|').toStdString();
  const QRegularExpression stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
  for (int i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(stamp.match(kept[i]).hasMatch()) << kept[i].toStdString();
    // The stamp takes 24 characters: 10 for the date, a space, 8 for the time, 4 for the
    // milliseconds with their point, and a space.
    EXPECT_EQ(kept[i].mid(24), expected[i]);
  }
#ifdef Q_OS_LINUX
  EXPECT_EQ(QFile::permissions(path) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions()) << "the user's own";
#endif
}

TEST(OperatorLog, TheNewestRunsAreKeptAndOlderOnesRemoved) {
  QTemporaryDir dir;
  const QString folder = dir.filePath("kavrel-connect");
  QDir().mkpath(folder);
  // These names sort by age, so name order is oldest first. With a limit of 5 that counts the new
  // log, four of the six stay: old.mid(2) drops the first two.
  const QStringList old{"2026-12-30_08-00-00_1.log", "2026-12-31_08-00-00_2.log", "2027-01-01_08-00-00_3.log",
                        "2027-01-01_09-00-00_4.log", "2027-01-01_10-00-00_5.log", "2027-01-01_11-00-00_6.log"};
  for (const QString& name : old) {
    QFile file(QDir(folder).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  QFile other(QDir(folder).filePath("notes.txt"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  ConsoleCapture console;
  const OperatorLog log(folder, 5);
  QStringList left = QDir(folder).entryList({"*.log"}, QDir::Files, QDir::Name);
  ASSERT_EQ(left.size(), 5);
  EXPECT_EQ(left.mid(0, 4), old.mid(2)) << "the four newest before it";
  EXPECT_EQ(QDir(folder).filePath(left.last()), log.path());
  EXPECT_TRUE(other.exists()) << "only its logs are removed";
}

// A log that cannot be kept costs one line, and the console goes on.
TEST(OperatorLog, AFolderThatCannotBeMadeCostsOneLine) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("state"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder would be
  ConsoleCapture console;
  {
    const OperatorLog log(dir.filePath("state/kavrel-connect"), 5);
    EXPECT_TRUE(log.path().isEmpty());
    platform::logLine("BLE service: Bluetooth radio");
  }
  EXPECT_EQ(console.lines(), QStringList({"Log: this run's lines are not kept: cannot make the folder " +
                                              dir.filePath("state/kavrel-connect"),
                                          "BLE service: Bluetooth radio"}));
}

#ifdef Q_OS_LINUX
// A full disk, as a file size limit gives it to any user: one line, once.
TEST(OperatorLog, ALogThatCanNoLongerBeWrittenCostsOneLine) {
  QTemporaryDir dir;
  ConsoleCapture console;
  // Linux sends SIGXFSZ when a write would pass the file size limit, and by default that ends the
  // process. Ignored, it leaves the write to fail with an error, which the log can then report.
  const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  {
    const OperatorLog log(dir.filePath("kavrel-connect"), 5);
    ASSERT_FALSE(log.path().isEmpty());
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again below. It is set after the
    // log has opened its file, so that opening succeeds and a later write fails.
    small.rlim_cur = 400;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Each line takes about 60 bytes with its stamp, so twenty come to about 1200 and pass the
    // limit of 400 well before the end.
    for (int i = 0; i < 20; ++i) platform::logLine(QStringLiteral("line %1 of a run that fills the disk").arg(i));
    setrlimit(RLIMIT_FSIZE, &saved);
  }
  std::signal(SIGXFSZ, previousSignal);
  // The log's own messages say "lines", which the filter "line " with its space does not match, so
  // the count covers the loop's lines.
  EXPECT_EQ(console.lines().filter("line ").size(), 20) << "every line still reaches the console";
  EXPECT_EQ(console.lines().filter(QRegularExpression("^Log: the lines are no longer kept in .*: ")).size(), 1)
      << console.lines().join('|').toStdString();
}
#endif

}  // namespace
