#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include "platform/console/Console.h"

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// The C runtime's descriptors by their Windows names there (MSVC deprecates
// the POSIX ones).
#ifdef Q_OS_WIN
int duplicate(int fd) { return _dup(fd); }
int duplicateTo(int fd, int to) { return _dup2(fd, to); }
int closeFd(int fd) { return _close(fd); }
int fdOf(FILE* file) { return _fileno(file); }
#else
int duplicate(int fd) { return dup(fd); }
int duplicateTo(int fd, int to) { return dup2(fd, to); }
int closeFd(int fd) { return close(fd); }
int fdOf(FILE* file) { return fileno(file); }
#endif

// What reaches a file or a pipe: a name from the radio as UTF-8, escaped,
// ending as the platform's text lines end.
TEST(ConsoleOutput, LineReachesStdoutAsUtf8InOnePiece) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("out.txt")));
  std::fflush(stdout);
  const int saved = duplicate(fdOf(stdout));
  ASSERT_GE(saved, 0);
  FILE* file = std::fopen(path.constData(), "w");
  ASSERT_NE(file, nullptr);
  ASSERT_GE(duplicateTo(fdOf(file), fdOf(stdout)), 0);
  platform::logLine(QString::fromUtf16(u"* request connect : Kavrel 출력 \u00e9\u202e\n##"));
  std::fflush(stdout);
  duplicateTo(saved, fdOf(stdout));
  closeFd(saved);
  std::fclose(file);

  QFile written(QString::fromLocal8Bit(path));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
#ifdef Q_OS_WIN
  const QByteArray end = "\r\n";
#else
  const QByteArray end = "\n";
#endif
  EXPECT_EQ(written.readAll(),
            QByteArray("* request connect : Kavrel \xec\xb6\x9c\xeb\xa0\xa5 \xc3\xa9\\u202e\\n##") + end);
}

}  // namespace
