#pragma once

#include <QString>

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

namespace platform::bluez {

// One adapter as a connect sees it.
struct AdapterView {
  QString name;  // hci0
  bool powered = true;
  QString offReason = QStringLiteral("switched off");  // while not powered: why, in the operator's words
  QString devicePath;  // the device's object on this adapter; empty if it does not hear it
  int rssi = -127;
  // Its object has a signal strength: heard in this discovery, not only
  // remembered from storage (a link long ago, through another adapter).
  bool heard = false;
  bool deviceTaken = false;  // that object is another link's already
  bool linked = false;       // bluetoothd has the device linked through it (by itself, or for another program)
  std::size_t links = 0;     // links of this service on it, open or being opened
  // The number of links at which it last refused another for lack of slots.
  std::optional<std::size_t> fullAt;
};

// An adapter's refusal of this device: bluetoothd's reason, and how many
// links of this service the adapter held besides (a full adapter's refusal
// reads as an aborted attempt).
struct Refusal {
  QString why;
  std::size_t heldLinks = 0;
};
using Refusals = std::map<QString, Refusal>;  // by adapter name

struct AdapterChoice {
  enum class Outcome { Connect, Wait, Fail };
  Outcome outcome = Outcome::Wait;
  QString devicePath;  // to connect
  QString why;         // of a failure
};

// Which adapter a connect goes through, given every adapter and the reasons
// of those that refused this device already (by name): one with room for
// another link first, then one that hears the device over one that only
// remembers it, then the one with the fewest links, then the one that hears
// it strongest; but one through which bluetoothd has it linked already
// before all. Waits while no untried adapter hears it; fails when there is
// no adapter, every one is off, or every one that hears it has refused.
AdapterChoice chooseAdapter(const std::vector<AdapterView>& adapters, const Refusals& refusals);

// The failure line's reason for these refusals: in plain words where every
// adapter's refusal means the same, bluetoothd's own words after them.
QString describeRefusals(const Refusals& refusals);

}  // namespace platform::bluez
