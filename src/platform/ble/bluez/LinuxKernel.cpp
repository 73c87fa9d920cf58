#include "platform/ble/bluez/LinuxKernel.h"

#include <sys/utsname.h>

#include <QRegularExpression>

namespace platform::bluez {

bool keepsFailedAttempts(const QString& release) {
  static const QRegularExpression version(QStringLiteral("^(\\d+)\\.(\\d+)"));
  const QRegularExpressionMatch match = version.match(release);
  if (!match.hasMatch()) return false;  // not known: say nothing that may be wrong
  const int major = match.captured(1).toInt();
  const int minor = match.captured(2).toInt();
  return major < 6 || (major == 6 && minor < 12);
}

QString kernelRelease() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return QString::fromLocal8Bit(name.release);
}

}  // namespace platform::bluez
