/*
 * Reads the arguments from left to right and decides whether the program runs, answers or refuses.
 * The first argument that settles the matter ends the reading, so "--help" after an unknown option
 * is not reached. Qt's options are only recognised and stepped over here, by two tables: one for
 * flags, one for options that use up the next argument.
 */
#include "platform/process/CommandLine.h"

#include "platform/text/RadioText.h"

#include <algorithm>
#include <iterator>

namespace platform {
namespace {

// Qt's own options (QGuiApplication's, QApplication's and the X11
// platform's), with one dash or two; those that take the next argument as
// their value are listed apart.
const char* const qtFlags[] = {"reverse", "nograb", "dograb", "sync", "widgetcount", "testability"};
// An option missing here is refused, and one listed here by mistake would swallow the argument
// after it unchecked.
const char* const qtWithValue[] = {"platform",      "platformpluginpath",
                                   "platformtheme", "plugin",
                                   "qmljsdebugger", "qwindowgeometry",
                                   "qwindowicon",   "qwindowtitle",
                                   "session",       "display",
                                   "geometry",      "style",
                                   "stylesheet",    "name",
                                   "title",         "visual"};

// The match is exact and case-sensitive: "style" is found, "Style" is not.
bool listed(const char* const* begin, const char* const* end, const QString& name) {
  return std::any_of(begin, end, [&](const char* option) { return name == QLatin1String(option); });
}

QString helpText(const QString& program) {
  return QStringLiteral(
             "Usage: %1 [Qt's options]\n"
             "Kavrel Connect: looks after several Kavrel display devices at once over Bluetooth LE.\n"
             "\n"
             "  -h, --help   this text\n"
             "  --version    the version\n"
             "\n"
             "Qt's own options (-platform, -display, -style, -reverse and the others) are passed to Qt.\n"
             "Environment: KAVREL_BLE=simulated runs a simulated fleet of displays for demos and training\n"
             "(KAVREL_FLEET_DEVICES=N of them); otherwise the Bluetooth radio is used.\n"
             "The program's lines are printed here and, on Linux, kept in the user's log under\n"
             "$XDG_STATE_HOME/kavrel-connect (by default ~/.local/state/kavrel-connect).\n")
      .arg(program);
}

}  // namespace

CommandLine readCommandLine(const QStringList& arguments, const QString& version) {
  // Only the last part of the path is shown: "/usr/bin/kavrel-connect" becomes "kavrel-connect".
  // The default serves an empty argument list.
  const QString program = arguments.value(0, QStringLiteral("kavrel-connect")).section(QLatin1Char('/'), -1);
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
      return {CommandLine::Outcome::Answered, helpText(program)};
    }
    if (argument == QLatin1String("--version")) {
      return {CommandLine::Outcome::Answered, QStringLiteral("Kavrel Connect %1\n").arg(version)};
    }
    // One or two dashes are taken off, so "-style" and "--style" both look up "style". A lone "-"
    // leaves an empty name, which is in neither table and is refused as unknown.
    QString name = argument;
    if (name.startsWith(QLatin1String("--"))) {
      name.remove(0, 2);
    } else if (name.startsWith(QLatin1Char('-'))) {
      name.remove(0, 1);
    } else {
      // Both values go into one arg() call, so a "%1" typed by the user is not itself replaced by
      // the program's name.
      return {CommandLine::Outcome::Refused,
              QStringLiteral("%1: takes no arguments, but was given \"%2\" (see %1 --help)")
                  .arg(program, escapeControl(argument))};
    }
    if (listed(std::begin(qtFlags), std::end(qtFlags), name)) continue;
    if (listed(std::begin(qtWithValue), std::end(qtWithValue), name)) {
      // The value is not examined: in "-title --help" the second word is a title, not a request
      // for help. If the value is missing, the index passes the end and the loop stops.
      ++i;  // its value
      continue;
    }
    return {CommandLine::Outcome::Refused,
            QStringLiteral("%1: unknown option \"%2\" (see %1 --help)").arg(program, escapeControl(argument))};
  }
  return {};
}

}  // namespace platform
