// Radio text made safe for a console line and for the screen.
#include "PlatformFixture.h"

using namespace std::chrono_literals;
using platform::ConnectionState;

namespace {

TEST(Console, ControlCharactersAreEscapedSoOneEventStaysOneLine) {
  ConsoleCapture console;
  platform::logLine(QStringLiteral("* request connect : evil\n##### connect all end #####\r\x1b[31m\t\x7f"));
  // ASSERT rather than EXPECT, because the next check reads lines()[0] and must not run on an
  // empty list.
  ASSERT_EQ(console.lines().size(), 1);
  EXPECT_EQ(console.lines()[0], "* request connect : evil\\n##### connect all end #####\\r\\x1b[31m\\t\\x7f");
  EXPECT_EQ(platform::escapeControl("Kavrel 한글 <b>x</b>"), "Kavrel 한글 <b>x</b>");
}

TEST(Console, SeparatorsAndDirectionControlsAreEscapedOnTheConsoleAndOnlyBreaksOnScreen) {
  struct Case {
    const char16_t* raw;
    const char* console;
    const char* screen;
  };
  const Case cases[] = {
      {u"a\u0085b", "a\\x85b", "a\\x85b"},  // NEL
      {u"a\u009bb", "a\\x9bb", "a\\x9bb"},  // C1 control sequence introducer
      {u"a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c"},
      {u"Kavrel \u202eA1, X", "Kavrel \\u202eA1, X", nullptr},
      {u"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d", nullptr},
      {u"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069", nullptr},
      {u"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c", nullptr},
      {u"é ü ß 한 \u00a0", "é ü ß 한 \u00a0", nullptr},  // printable, above the controls
  };
  for (const Case& c : cases) {
    const QString raw = QString::fromUtf16(c.raw);
    EXPECT_EQ(platform::escapeControl(raw), QString::fromUtf8(c.console)) << c.console;
    EXPECT_EQ(platform::escapeLineBreaks(raw), c.screen ? QString::fromUtf8(c.screen) : raw) << c.console;
  }
}

}  // namespace
