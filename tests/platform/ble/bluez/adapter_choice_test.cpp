/*
 * Pins down which adapter a connect goes through by running chooseAdapter over a table of adapter
 * views and refusals. Small builders each fill in or alter one view, and rows nest them to
 * describe a situation. The single test compares the outcome first, then either the chosen device
 * path or the reason text. Every row is plain data, so no bus, radio or clock takes part.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/ble/bluez/AdapterChoice.h"

namespace {

using platform::bluez::AdapterChoice;
using platform::bluez::AdapterView;
using platform::bluez::chooseAdapter;
using Outcome = AdapterChoice::Outcome;

// The same device address under three adapters. The path contains the adapter's name, so the
// expected path alone shows which adapter won.
const QString on0 = QStringLiteral("/org/bluez/hci0/dev_C4_7F_51_0A_12_01");
const QString on1 = QStringLiteral("/org/bluez/hci1/dev_C4_7F_51_0A_12_01");
const QString on2 = QStringLiteral("/org/bluez/hci2/dev_C4_7F_51_0A_12_01");

// Fields not set here keep AdapterView's defaults; the builders below change them one at a time.
AdapterView hears(const QString& name, const QString& path, int rssi, std::size_t links = 0) {
  AdapterView view;
  view.name = name;
  view.devicePath = path;
  view.rssi = rssi;
  // A path counts as having been heard, so a view with a path that was not heard must clear this
  // afterwards.
  view.heard = !path.isEmpty();
  view.links = links;
  return view;
}

// The empty path makes heard false, and -127 lies below every signal used in the table.
AdapterView deaf(const QString& name, std::size_t links = 0) { return hears(name, {}, -127, links); }

// An object from bluetoothd's storage, with no signal strength.
AdapterView remembers(const QString& name, const QString& path, std::size_t links = 0) {
  // hears sets heard to true because the path is not empty, so the flag has to be cleared after
  // this call, not before.
  AdapterView view = hears(name, path, -127, links);
  view.heard = false;
  return view;
}

// Takes the view by value and returns the changed copy, so it can wrap any other builder:
// off(hears("hci0", on0, -40)) still has its path and signal, but no power.
AdapterView off(AdapterView view) {
  view.powered = false;
  return view;
}

// The argument is the link count at which the adapter has no room, not the count it holds, which
// is view.links. With 1 link held and fullAt 1 the adapter is out of slots; with 1 held and fullAt
// 2 it has room again.
AdapterView fullAt(AdapterView view, std::size_t links) {
  view.fullAt = links;
  return view;
}

// Outranks hearing, links and signal: in its row, hci1 holds 4 links and only remembers the
// device, yet wins over hci0, which hears it at -40 with no links.
AdapterView linked(AdapterView view) {
  view.linked = true;
  return view;
}

// The adapter hears the device, but the object there belongs to another link, so the row expects
// hci1 at -90 to be chosen over hci0 at -40.
AdapterView taken(AdapterView view) {
  view.deviceTaken = true;
  return view;
}

// The last field is read according to the outcome: a device path for Connect, the reason text for
// Fail, and an empty text for Wait. Refusals are keyed by adapter name and hold the reason, in
// some rows followed by the links held at the time.
struct Case {
  const char* what;
  std::vector<AdapterView> adapters;
  platform::bluez::Refusals refusals;
  Outcome outcome;
  QString devicePathOrWhy;
};

// Rows set one criterion against another, which fixes their order. For example, hci0 at -80 with 0
// links beats hci1 at -40 with 1 link, so the link count is compared before the signal.
TEST(AdapterChoice, LinkedFirstThenRoomThenSignalThenRefusalsAndPower) {
  // Reason texts are compared whole, so rewording one breaks its row. Refusals with the same
  // meaning give a plain sentence with the raw reasons in brackets; differing ones give only
  // "name: reason" pairs joined by semicolons. Links held add a possible cause: with 5 on hci0 and
  // 0 on hci1, only hci0 is named as holding any.
  const std::vector<Case> cases{
      {"no adapter at all", {}, {}, Outcome::Fail, "no Bluetooth adapter"},
      {"every adapter switched off",
       {off(hears("hci0", on0, -40)), off(deaf("hci1"))},
       {},
       Outcome::Fail,
       "hci0: switched off; hci1: switched off"},
      {"only one hears it", {deaf("hci0"), hears("hci1", on1, -80)}, {}, Outcome::Connect, on1},
      {"the stronger of two with as many links",
       {hears("hci0", on0, -80), hears("hci1", on1, -50)},
       {},
       Outcome::Connect,
       on1},
      {"fewer links before a stronger signal",
       {hears("hci0", on0, -80, 0), hears("hci1", on1, -40, 1)},
       {},
       Outcome::Connect,
       on0},
      {"one that hears it before one with fewer links that only remembers it",
       {remembers("hci0", on0, 0), hears("hci1", on1, -80, 3)},
       {},
       Outcome::Connect,
       on1},
      {"only remembered: tried all the same", {remembers("hci0", on0), deaf("hci1")}, {}, Outcome::Connect, on0},
      {"an adapter out of slots comes after one with more links",
       {fullAt(hears("hci0", on0, -40, 1), 1), hears("hci1", on1, -90, 3)},
       {},
       Outcome::Connect,
       on1},
      {"out of slots, yet the only one that hears it",
       {fullAt(hears("hci0", on0, -40, 2), 2), deaf("hci1")},
       {},
       Outcome::Connect,
       on0},
      {"room again once a link there ended",
       {fullAt(hears("hci0", on0, -40, 1), 2), hears("hci1", on1, -90, 1)},
       {},
       Outcome::Connect,
       on0},
      {"a refused adapter is passed over for a weaker one",
       {hears("hci0", on0, -40), hears("hci1", on1, -90)},
       {{"hci0", {"org.bluez.Error.Failed: le-connection-abort-by-local"}}},
       Outcome::Connect,
       on1},
      {"every adapter that hears it refused",
       {hears("hci0", on0, -40), hears("hci1", on1, -90), deaf("hci2")},
       {{"hci0", {"no answer within 20 s"}}, {"hci1", {"switched off"}}},
       Outcome::Fail,
       "hci0: no answer within 20 s; hci1: switched off"},
      {"every adapter refused alike: said plainly, bluetoothd's words after",
       {hears("hci0", on0, -40), hears("hci1", on1, -90)},
       {{"hci0", {"org.bluez.Error.Failed: le-connection-abort-by-local"}},
        {"hci1", {"org.bluez.Error.Failed: br-connection-canceled"}}},
       Outcome::Fail,
       "the link was not made, or broke off as it was made: the display may be out of reach, switched off or linked "
       "to another computer (hci0: org.bluez.Error.Failed: le-connection-abort-by-local; hci1: org.bluez.Error.Failed: "
       "br-connection-canceled)"},
      {"refusals that mean different things keep bluetoothd's words alone",
       {hears("hci0", on0, -40), hears("hci1", on1, -90)},
       {{"hci0", {"org.bluez.Error.Failed: le-connection-concurrent-connection-limit"}},
        {"hci1", {"org.bluez.Error.Failed: le-connection-abort-by-local"}}},
       Outcome::Fail,
       "hci0: org.bluez.Error.Failed: le-connection-concurrent-connection-limit; hci1: org.bluez.Error.Failed: "
       "le-connection-abort-by-local"},
      {"a switched-off adapter that hears it is passed over",
       {off(hears("hci0", on0, -40)), hears("hci1", on1, -90)},
       {},
       Outcome::Connect,
       on1},
      {"heard only by a switched-off adapter: wait",
       {off(hears("hci0", on0, -40)), deaf("hci1")},
       {},
       Outcome::Wait,
       ""},
      {"heard by nobody: wait", {deaf("hci0"), deaf("hci1")}, {}, Outcome::Wait, ""},
      {"its object there is another link's",
       {taken(hears("hci0", on0, -40)), hears("hci1", on1, -90)},
       {},
       Outcome::Connect,
       on1},
      {"linked already by bluetoothd: taken over there, whatever the others",
       {hears("hci0", on0, -40), linked(remembers("hci1", on1, 4)), fullAt(hears("hci2", on2, -30, 0), 0)},
       {},
       Outcome::Connect,
       on1},
      {"refused as made while holding links: a full adapter named as a cause",
       {hears("hci0", on0, -40, 2)},
       {{"hci0", {"org.bluez.Error.Failed: le-connection-abort-by-local", 2}}},
       Outcome::Fail,
       "the link was not made, or broke off as it was made: the display may be out of reach, switched off or linked "
       "to another computer, or the adapter can take no more links: it holds 2 (hci0: org.bluez.Error.Failed: "
       "le-connection-abort-by-local)"},
      {"two adapters refused alike, one holding links",
       {hears("hci0", on0, -40, 5), hears("hci1", on1, -60)},
       {{"hci0", {"org.bluez.Error.Failed: le-connection-abort-by-local", 5}},
        {"hci1", {"org.bluez.Error.Failed: le-connection-abort-by-local", 0}}},
       Outcome::Fail,
       "the link was not made, or broke off as it was made: the display may be out of reach, switched off or linked "
       "to another computer, or the adapters can take no more links: hci0 holds 5 (hci0: org.bluez.Error.Failed: "
       "le-connection-abort-by-local; hci1: org.bluez.Error.Failed: le-connection-abort-by-local)"},
      {"a refusal that names its cause is not given another",
       {hears("hci0", on0, -40, 3)},
       {{"hci0", {"org.bluez.Error.Failed: le-connection-concurrent-connection-limit", 3}}},
       Outcome::Fail,
       "the adapter can take no more links (hci0: org.bluez.Error.Failed: le-connection-concurrent-connection-limit)"},
      {"an adapter added since, after a refusal by one since removed",
       {hears("hci2", on2, -70)},
       {{"hci0", {"adapter hci0 was removed"}}},
       Outcome::Connect,
       on2},
  };
  // The checks do not stop the loop, so one run reports every failing row by its description.
  for (const Case& c : cases) {
    const AdapterChoice choice = chooseAdapter(c.adapters, c.refusals);
    EXPECT_EQ(choice.outcome, c.outcome) << c.what;
    // Only the field that belongs to the outcome is compared; a Connect row says nothing about
    // why.
    const QString got = choice.outcome == Outcome::Connect ? choice.devicePath : choice.why;
    EXPECT_EQ(got.toStdString(), c.devicePathOrWhy.toStdString()) << c.what;
  }
}

}  // namespace
