/*
 * Answers questions about the host from uname and sysfs, keeping no state; what cannot be read or
 * parsed yields false or an empty string.
 */
#include "platform/ble/bluez/LinuxKernel.h"

#include <sys/utsname.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace platform::bluez {

bool keepsFailedAttempts(const QString& release) {
  static const QRegularExpression version(QStringLiteral("^(\\d+)\\.(\\d+)"));
  const QRegularExpressionMatch match = version.match(release);
  if (!match.hasMatch()) return false;  // not known: say nothing that may be wrong
  const int major = match.captured(1).toInt();
  const int minor = match.captured(2).toInt();
  // Compared as two numbers, since 6.12 is later than 6.2: "6.1.0-13" gives 6 and 1, so true;
  // "6.12.3" gives false.
  return major < 6 || (major == 6 && minor < 12);
}

QString kernelRelease() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return QString::fromLocal8Bit(name.release);
}

bool rfkillBlocked(const QString& sysClassBluetooth, const QString& adapter) {
  const QDir device(QDir(sysClassBluetooth).filePath(adapter));
  for (const QString& entry : device.entryList({QStringLiteral("rfkill*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
    for (const char* kind : {"soft", "hard"}) {
      QFile state(QDir(device.filePath(entry)).filePath(QLatin1String(kind)));
      // The file's text ends in a newline, hence the trim. A file that does not open counts as not
      // set.
      if (state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "1") return true;
    }
  }
  return false;
}

}  // namespace platform::bluez
