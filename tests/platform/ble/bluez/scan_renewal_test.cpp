#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/ble/bluez/ScanRenewal.h"

namespace {

using platform::TimePoint;
using platform::bluez::ScanRenewal;
using std::chrono::milliseconds;

const QString hci0 = QStringLiteral("/org/bluez/hci0");
const QString hci1 = QStringLiteral("/org/bluez/hci1");
const QString a1 = QStringLiteral("/org/bluez/hci0/dev_C4_7F_51_0A_12_01");
const QString a2 = QStringLiteral("/org/bluez/hci0/dev_C4_7F_51_0A_12_02");
const QString b1 = QStringLiteral("/org/bluez/hci1/dev_C4_7F_51_0A_12_01");

TimePoint at(int ms) { return TimePoint{} + std::chrono::hours(1) + milliseconds(ms); }

struct Heard {
  QString adapter;
  QString device;
  bool kavrel;
  int ms;
};

struct Case {
  const char* what;
  std::vector<Heard> heard;
  std::vector<int> renewedHci0;  // connects that restarted hci0's scan
  int asked;                     // when due() is asked
  std::vector<QString> due;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class ScanRenewalCases : public ::testing::TestWithParam<Case> {};

TEST_P(ScanRenewalCases, RestartsOnlyWhereAKavrelDeviceHeardLatelyWentQuiet) {
  const Case& c = GetParam();
  ScanRenewal renewal({.quiet = milliseconds(2000), .gone = milliseconds(10000)});
  for (const Heard& h : c.heard) renewal.heard(h.adapter, h.device, h.kavrel, at(h.ms));
  for (int ms : c.renewedHci0) renewal.renewed(hci0, at(ms));
  EXPECT_EQ(renewal.due(at(c.asked)), c.due) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanRenewalCases,
    ::testing::Values(
        Case{"nothing heard", {}, {}, 5000, {}},
        Case{"heard 1999 ms ago: not yet quiet", {{hci0, a1, true, 1}}, {}, 2000, {}},
        Case{"heard 2000 ms ago: quiet", {{hci0, a1, true, 0}}, {}, 2000, {hci0}},
        Case{"one of two quiet is enough", {{hci0, a1, true, 0}, {hci0, a2, true, 1500}}, {}, 2000, {hci0}},
        Case{"quiet 9999 ms: still looked for", {{hci0, a1, true, 0}}, {}, 9999, {hci0}},
        Case{"quiet 10 s: gone", {{hci0, a1, true, 0}}, {}, 10000, {}},
        Case{"never named Kavrel: not kept heard", {{hci0, a1, false, 0}}, {}, 3000, {}},
        Case{"named Kavrel once: kept heard under any later name",
             {{hci0, a1, true, 0}, {hci0, a1, false, 9000}},
             {},
             11000,
             {hci0}},
        Case{"each adapter by what it hears", {{hci0, a1, true, 0}, {hci1, b1, true, 1500}}, {}, 2000, {hci0}},
        Case{"a connect's restart counts", {{hci0, a1, true, 0}}, {1000}, 2999, {}},
        Case{"and is followed once quiet again", {{hci0, a1, true, 0}}, {1000}, 3000, {hci0}}));

TEST(ScanRenewal, RestartsAnAdapterAtMostOncePerQuietPeriod) {
  ScanRenewal renewal({.quiet = milliseconds(2000), .gone = milliseconds(10000)});
  renewal.heard(hci0, a1, true, at(0));
  EXPECT_EQ(renewal.due(at(2000)), std::vector<QString>{hci0});
  EXPECT_TRUE(renewal.due(at(2100)).empty()) << "just restarted";
  EXPECT_TRUE(renewal.due(at(3999)).empty());
  EXPECT_EQ(renewal.due(at(4000)), std::vector<QString>{hci0}) << "still unheard: again";
  renewal.heard(hci0, a1, true, at(4200));
  EXPECT_TRUE(renewal.due(at(6100)).empty()) << "heard since";
  renewal.forgetAdapter(hci0);
  EXPECT_TRUE(renewal.due(at(7000)).empty()) << "a removed adapter is not restarted";
}

// Beside another client's discovery a restart may restart nothing: what
// tells is whether anything was heard between the last two restarts.
TEST(ScanRenewal, SaysWhetherTheLastRestartBroughtAReport) {
  ScanRenewal renewal({.quiet = milliseconds(2000), .gone = milliseconds(10000)});
  EXPECT_TRUE(renewal.lastRenewalBroughtReports(hci0)) << "an adapter it does not follow";
  renewal.heard(hci0, a1, true, at(0));
  ASSERT_EQ(renewal.due(at(2000)), std::vector<QString>{hci0});  // a1 quiet
  EXPECT_TRUE(renewal.lastRenewalBroughtReports(hci0)) << "the first: heard before it";
  renewal.heard(hci0, a2, true, at(2050));  // the restart's report
  ASSERT_EQ(renewal.due(at(4050)), std::vector<QString>{hci0});
  EXPECT_TRUE(renewal.lastRenewalBroughtReports(hci0));
  ASSERT_EQ(renewal.due(at(6050)), std::vector<QString>{hci0});
  EXPECT_FALSE(renewal.lastRenewalBroughtReports(hci0)) << "nothing since the restart at 4.05 s";
  renewal.heard(hci0, a1, true, at(6500));
  renewal.renewed(hci0, at(7000));  // a connect's restart
  EXPECT_TRUE(renewal.lastRenewalBroughtReports(hci0));
  EXPECT_TRUE(renewal.lastRenewalBroughtReports(hci1)) << "each adapter on its own";
}

// Restarts that bring nothing while a device is still there (heard now and
// then at the kernel's own cycle) are said once, and once more when two in
// a row bring reports again; a device switched off, or switched off and on
// again, is never taken for it.
TEST(ScanRenewal, SaysOnceWhenRestartsBringNoReportsAndOnceWhenTheyDoAgain) {
  using Verdict = ScanRenewal::Verdict;
  ScanRenewal renewal({.quiet = milliseconds(1500), .gone = milliseconds(30000)});
  int now = 0;
  renewal.heard(hci0, a1, true, at(now));
  // Restarts 1.6 s apart; after each, the device heard ('B') or not ('E').
  const auto restarts = [&](const std::string& outcomes) {
    std::vector<Verdict> said;
    for (const char outcome : outcomes) {
      now += 1600;
      EXPECT_EQ(renewal.due(at(now)), std::vector<QString>{hci0}) << now;
      for (const Verdict& verdict : renewal.takeVerdicts()) said.push_back(verdict);
      if (outcome == 'B') renewal.heard(hci0, a1, true, at(now + 50));
    }
    return said;
  };
  // Each outcome is judged at the restart after it.
  EXPECT_TRUE(restarts("BBBB").empty()) << "steady device, restarts that work";
  EXPECT_TRUE(restarts("EEEEBBB").empty()) << "switched off a while, then on again";
  EXPECT_TRUE(restarts("EEEB").empty());
  EXPECT_EQ(restarts("EE"), (std::vector<Verdict>{{hci0, true}})) << "heard at the kernel's cycle only";
  EXPECT_TRUE(restarts("EEEBEEEB").empty()) << "said once";
  EXPECT_EQ(restarts("BB"), (std::vector<Verdict>{{hci0, false}})) << "two in a row bring reports again";
  EXPECT_TRUE(restarts("BBEEEEEE").empty()) << "switched off for good";
}

}  // namespace

namespace {

// A linked display is silent by nature: its silence restarts nothing, on
// any adapter, however long the link lasts; once the link ends it is looked
// for again from then, so that a restart soon reports it again.
TEST(ScanRenewalLinked, ALinkedDeviceCausesNoRestartAndIsLookedForAgainOnceUnlinked) {
  ScanRenewal renewal({.quiet = milliseconds(2000), .gone = milliseconds(10000)});
  renewal.heard(hci0, a1, true, at(0));
  renewal.heard(hci1, b1, true, at(0));
  renewal.linked(QStringLiteral("C4:7F:51:0A:12:01"), true, at(100));
  EXPECT_TRUE(renewal.due(at(5000)).empty());
  EXPECT_TRUE(renewal.due(at(60000)).empty()) << "linked for a minute: still no restart";
  renewal.linked(QStringLiteral("C4:7F:51:0A:12:01"), false, at(60000));
  EXPECT_TRUE(renewal.due(at(61999)).empty()) << "a quiet period from the link's end";
  EXPECT_EQ(renewal.due(at(62000)), (std::vector<QString>{hci0, hci1}));
  EXPECT_TRUE(renewal.due(at(72000)).empty()) << "unheard for 10 s after the link: gone";
}

TEST(ScanRenewalLinked, AnotherDeviceLinkedLeavesAQuietOneRestarting) {
  ScanRenewal renewal({.quiet = milliseconds(2000), .gone = milliseconds(10000)});
  renewal.heard(hci0, a1, true, at(0));
  renewal.heard(hci0, a2, true, at(0));
  renewal.linked(QStringLiteral("C4:7F:51:0A:12:02"), true, at(100));
  EXPECT_EQ(renewal.due(at(2000)), std::vector<QString>{hci0});
  renewal.linked(QStringLiteral("C4:7F:51:0A:12:03"), false, at(2100));  // never linked: nothing changes
  EXPECT_TRUE(renewal.due(at(3000)).empty());
}

}  // namespace
