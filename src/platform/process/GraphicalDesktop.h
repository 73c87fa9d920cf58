#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// Why the window cannot open in this environment, or empty: a desktop
// platform (X11 or Wayland) is to be used, by Qt's choice or by
// QT_QPA_PLATFORM or -platform, and none is set to be reached.
// `environment` holds the variables as NAME=value.
QString missingDesktop(const QStringList& arguments, const QStringList& environment);

// The line that says so, with its cause.
QString needsDesktopLine(const QString& program, const QString& cause);

// Where a display is set but cannot be reached (no server answers, its
// platform plugin is not installed), Qt aborts as it starts; instead the
// program says so in one line, with Qt's own cause, and ends with status 1.
// Until desktopReached(), Qt's platform messages are held back.
void endQuietlyWithoutDesktop(const QString& program);
// Qt has started: what it said meanwhile is said now.
void desktopReached();

}  // namespace platform
