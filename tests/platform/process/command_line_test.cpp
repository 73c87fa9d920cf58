/*
 * Tables of cases for two decisions: what to do with the command line, and whether a display is
 * there for the platform Qt will use. Both functions take their input as parameters and answer by
 * value, so a case needs no setup and does not depend on the one before. The display check gets
 * its environment as a list of NAME=value strings, not from the process. A failed check prints the
 * input of its case.
 */
#include <gtest/gtest.h>

#include "platform/process/CommandLine.h"
#include "platform/process/GraphicalDesktop.h"

namespace {

using platform::CommandLine;
using Outcome = CommandLine::Outcome;

TEST(CommandLine, QtsOptionsRunTheProgramAndAnythingElseIsAnsweredOrRefused) {
  struct Case {
    QStringList arguments;
    Outcome outcome;
    int status;
    const char* says;  // part of its text
  };
  const std::vector<Case> cases{
      {{}, Outcome::Run, 0, ""},
      {{"-platform", "offscreen"}, Outcome::Run, 0, ""},
      {{"--platform", "xcb", "-reverse", "-style", "Fusion", "-display", ":1"}, Outcome::Run, 0, ""},
      // A value that looks like an option is Qt's, not ours.
      {{"-qwindowtitle", "--help"}, Outcome::Run, 0, ""},
      {{"--help"}, Outcome::Answered, 0, "Usage: kavrel-connect"},
      {{"-platform", "offscreen", "-h"}, Outcome::Answered, 0, "Qt's own options"},
      {{"--version"}, Outcome::Answered, 0, "Kavrel Connect 1.2\n"},
      {{"--verbose"}, Outcome::Refused, 2, "kavrel-connect: unknown option \"--verbose\" (see kavrel-connect --help)"},
      {{"-platform=offscreen"}, Outcome::Refused, 2, "unknown option \"-platform=offscreen\""},
      {{"devices.txt"}, Outcome::Refused, 2, "takes no arguments, but was given \"devices.txt\""},
      // Outside text is shown plain, on one line.
      {{"--a\nb"}, Outcome::Refused, 2, "unknown option \"--a\\nb\""},
  };
  for (const Case& c : cases) {
    // The program's path goes first, as in argv, so the case's own arguments start at the second
    // place.
    const CommandLine read =
        platform::readCommandLine(QStringList{"/usr/bin/kavrel-connect"} + c.arguments, QStringLiteral("1.2"));
    const std::string name = c.arguments.join(' ').toStdString();
    EXPECT_EQ(read.outcome, c.outcome) << name;
    EXPECT_EQ(read.status(), c.status) << name;
    EXPECT_TRUE(read.text.contains(QString::fromUtf8(c.says))) << name << ": " << read.text.toStdString();
    // Only a refusal must fit on one line; the version text, for one, ends in a line break.
    if (c.outcome == Outcome::Refused) {
      EXPECT_FALSE(read.text.contains('\n')) << name << ": one line";
    }
  }
}

#ifdef Q_OS_LINUX
// The platform decides which variable counts: xcb needs DISPLAY, and wayland needs WAYLAND_DISPLAY
// even when DISPLAY is set. With no platform named, either will do, and offscreen needs neither. A
// variable set to nothing, as in "DISPLAY=", counts as not set.
TEST(GraphicalDesktop, AWindowNeedsTheDisplayOfThePlatformItWillUse) {
  struct Case {
    QStringList arguments;
    QStringList environment;
    const char* missing;
  };
  const std::vector<Case> cases{
      {{}, {"DISPLAY=:0"}, ""},
      {{}, {"WAYLAND_DISPLAY=wayland-0"}, ""},
      {{}, {"HOME=/home/o"}, "no display is set (neither DISPLAY nor WAYLAND_DISPLAY)"},
      {{}, {"DISPLAY="}, "no display is set (neither DISPLAY nor WAYLAND_DISPLAY)"},
      {{}, {"QT_QPA_PLATFORM=offscreen"}, ""},
      {{"-platform", "offscreen"}, {}, ""},
      {{}, {"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-0"}, "DISPLAY is not set, which X11 needs"},
      {{"-platform", "wayland"}, {"DISPLAY=:0"}, "WAYLAND_DISPLAY is not set, which Wayland needs"},
      {{}, {"QT_QPA_PLATFORM=wayland-egl", "WAYLAND_DISPLAY=wayland-0"}, ""},
      // The argument is Qt's first choice, as Qt takes it.
      {{"-platform", "xcb"}, {"QT_QPA_PLATFORM=offscreen"}, "DISPLAY is not set, which X11 needs"},
  };
  for (const Case& c : cases) {
    // The whole message is compared, not a part of it as in the command line cases.
    EXPECT_EQ(platform::missingDesktop(QStringList{"kavrel-connect"} + c.arguments, c.environment),
              QString::fromUtf8(c.missing))
        << (c.arguments + c.environment).join(' ').toStdString();
  }
}
#endif

}  // namespace
