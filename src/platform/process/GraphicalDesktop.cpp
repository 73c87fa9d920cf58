/*
 * Turns a missing graphical desktop into one readable line. missingDesktop judges from the
 * arguments and environment alone; endQuietlyWithoutDesktop then installs a message handler that
 * holds back the platform's messages while Qt starts. If Qt gives up on its platform plugin, the
 * handler prints the cause and ends the process; otherwise desktopReached replays what was held.
 * The first of these two calls must come before Qt loads its platform, the second after.
 */
#include "platform/process/GraphicalDesktop.h"

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/text/RadioText.h"

namespace platform {
namespace {

#ifdef Q_OS_LINUX
// The "=" in the prefix keeps DISPLAY from matching a longer name that begins with it. Unset and
// set but empty both give an empty string.
QString variable(const QStringList& environment, const QString& name) {
  const QString prefix = name + QLatin1Char('=');
  for (const QString& entry : environment) {
    if (entry.startsWith(prefix)) return entry.mid(prefix.size());
  }
  return {};
}

// The platform asked for; empty: Qt's own choice.
QString askedPlatform(const QStringList& arguments, const QStringList& environment) {
  // Stops one short of the end, so a trailing "-platform" without a value is passed over and the
  // environment decides.
  for (int i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == QLatin1String("-platform") || arguments[i] == QLatin1String("--platform"))
      return arguments[i + 1];
  }
  return variable(environment, QStringLiteral("QT_QPA_PLATFORM"));
}
#endif

QString program_;
QtMessageHandler previous_ = nullptr;
// While Qt starts: its platform's messages, held so that a failure to
// start ends in one line, and said as they were once it has started.
bool starting_ = false;
// Owns a copy of the category, because the context's pointers need not outlive the handler's call.
// Source file, line and function are not kept.
struct Held {
  QtMsgType type;
  QByteArray category;
  QString message;
};
std::vector<Held> held_;

void pass(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previous_) {
    previous_(type, context, message);
  } else {
    const QByteArray text = (message + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
  }
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QLatin1String category(context.category ? context.category : "");
  // Fatal messages are never held: Qt aborts once the handler returns from one.
  if (starting_ && type != QtFatalMsg && category.startsWith(QLatin1String("qt.qpa"))) {
    held_.push_back({type, QByteArray(context.category), message});
    return;
  }
  if (starting_ && type == QtFatalMsg && message.contains(QLatin1String("platform plugin"))) {
    // The first of the platform's messages names the cause ("could not
    // connect to display :1", "Could not find the Qt platform plugin …").
    const QString cause = held_.empty() ? message.section(QLatin1Char('.'), 0, 0) : held_.front().message;
    const QByteArray line = (needsDesktopLine(program_, cause) + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
    // Ends at once, without destructors or exit handlers and before Qt can abort.
    std::_Exit(1);
  }
  pass(type, context, message);
}

}  // namespace

QString missingDesktop(const QStringList& arguments, const QStringList& environment) {
#ifdef Q_OS_LINUX
  // Drops the plugin's parameters: "vnc:size=800x600" is judged as "vnc".
  const QString platform = askedPlatform(arguments, environment).section(QLatin1Char(':'), 0, 0);
  const bool display = !variable(environment, QStringLiteral("DISPLAY")).isEmpty();
  const bool wayland = !variable(environment, QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
  // With no platform named, either display will do; a named one such as "offscreen" gets past all
  // three checks without a display.
  if (platform.isEmpty() && !display && !wayland) {
    return QStringLiteral("no display is set (neither DISPLAY nor WAYLAND_DISPLAY)");
  }
  if (platform == QLatin1String("xcb") && !display) return QStringLiteral("DISPLAY is not set, which X11 needs");
  if (platform.startsWith(QLatin1String("wayland")) && !wayland) {
    return QStringLiteral("WAYLAND_DISPLAY is not set, which Wayland needs");
  }
#else
  Q_UNUSED(arguments);
  Q_UNUSED(environment);
#endif
  return {};
}

QString needsDesktopLine(const QString& program, const QString& cause) {
  return QStringLiteral("%1 needs a graphical desktop: %2").arg(program, escapeControl(cause));
}

// `program` is stored because Qt's handler is a plain function that can't carry it.
void endQuietlyWithoutDesktop(const QString& program) {
  program_ = program;
  starting_ = true;
  previous_ = qInstallMessageHandler(onQtMessage);
}

void desktopReached() {
  starting_ = false;
  for (const Held& message : held_) {
    // The context borrows the category's bytes from held_, so the list is cleared only after the
    // loop.
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
    pass(message.type, context, message.message);
  }
  held_.clear();
}

}  // namespace platform
