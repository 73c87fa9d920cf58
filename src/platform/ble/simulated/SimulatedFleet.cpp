/*
 * Plays a set of BLE peripherals in memory, with every delay, signal strength and failure drawn
 * from one seeded generator. A request first passes refuse(), then checks or changes the device's
 * state, and later() delivers most outcomes after a random wait. Because the device may have
 * changed by then, the delayed actions look it up again by id and test its state before answering.
 * While scanning, a periodic tick advertises the devices that are on, not connected and due.
 * Switching a device off drops its link and makes any connection attempt under way stale.
 */
#include "platform/ble/simulated/SimulatedFleet.h"

#include <QVariantMap>

#include <algorithm>

#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

namespace platform {
namespace {

// Well-formed indications: AA 55, length 8, 01, the command code, four data
// bytes and the checksum (0xA5 xor every byte after the length field).
const QByteArray deviceInfoIndication = QByteArray::fromHex(
    "aa5500080101010000000"
    "0a4");
// Differs from the one above in the command code, and so in the checksum: A5 xor 01 xor 01 xor 02
// is A7, where the first gives A5 xor 01 xor 01 xor 01, which is A4. The length 8 counts the
// checksum byte too.
const QByteArray displayLineResponse = QByteArray::fromHex(
    "aa5500080102010000000"
    "0a7");

// How often the fleet looks for due advertisements. A device due 105 ms after the scan started is
// heard at the tick at 120 ms.
constexpr std::chrono::milliseconds airPeriod{20};

}  // namespace

// The two flags after the address are `flaky` and `wanders`: Kavrel B2 sometimes fails to connect
// and Kavrel Hall switches itself off. The last three entries have no name, a lower-case name and
// an unrelated name.
std::vector<SimulatedFleet::DeviceSpec> SimulatedFleet::defaultFleet() {
  return {
      {QStringLiteral("Kavrel A1"), QStringLiteral("C4:7F:51:0A:12:01")},
      {QStringLiteral("Kavrel A2"), QStringLiteral("C4:7F:51:0A:12:02")},
      {QStringLiteral("Kavrel B1"), QStringLiteral("C4:7F:51:0A:12:03")},
      {QStringLiteral("Kavrel B2"), QStringLiteral("C4:7F:51:0A:12:04"), true, false},
      {QStringLiteral("Kavrel Lobby"), QStringLiteral("C4:7F:51:0A:12:05")},
      {QStringLiteral("Kavrel Hall"), QStringLiteral("C4:7F:51:0A:12:06"), false, true},
      {QStringLiteral("Shop Kavrel Window"), QStringLiteral("C4:7F:51:0A:12:07")},
      {QStringLiteral("Kavrel Desk"), QStringLiteral("C4:7F:51:0A:12:08")},
      {QString(), QStringLiteral("5A:21:93:7E:00:11")},
      {QStringLiteral("kavrel spare"), QStringLiteral("5A:21:93:7E:00:12")},
      {QStringLiteral("Heart Rate Sensor"), QStringLiteral("5A:21:93:7E:00:13")},
  };
}

// Numbers start at 1 and are padded to three digits, and the index fills the last two address
// bytes: i = 299 gives "Kavrel 300" at D0:0D:00:00:01:2B. Addresses are distinct for up to 65536
// devices. A count of zero or less gives an empty fleet.
std::vector<SimulatedFleet::DeviceSpec> SimulatedFleet::generatedFleet(int count) {
  std::vector<DeviceSpec> fleet;
  fleet.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    fleet.push_back({QStringLiteral("Kavrel %1").arg(i + 1, 3, 10, QLatin1Char('0')),
                     QStringLiteral("D0:0D:00:00:%1:%2")
                         .arg((i >> 8) & 0xFF, 2, 16, QLatin1Char('0'))
                         .arg(i & 0xFF, 2, 16, QLatin1Char('0'))
                         .toUpper()});
  }
  return fleet;
}

// "Kavrel " is 7 characters long, so 3993 more make a name of exactly 4000. The name with 65536
// letters is 65543 long.
std::vector<SimulatedFleet::DeviceSpec> SimulatedFleet::hostileFleet() {
  return {
      {QStringLiteral("Kavrel\n##### connect all end #####"), QStringLiteral("E0:00:00:00:00:01")},
      {QStringLiteral("Kavrel <b>bold</b> <img src=x>"), QStringLiteral("E0:00:00:00:00:02")},
      {QStringLiteral("Kavrel \x1b[31mred\x1b[0m\r"), QStringLiteral("E0:00:00:00:00:03")},
      {QStringLiteral("Kavrel ") + QString(65536, QLatin1Char('W')), QStringLiteral("E0:00:00:00:00:04")},
      {QStringLiteral("Kavrel ") + QString::fromUtf8("\xff\xfe\xc3 %1 %2"), QStringLiteral("E0:00:00:00:00:05")},
      {QStringLiteral("Kavrel ") + QString(3993, QLatin1Char('L')), QStringLiteral("E0:00:00:00:00:06")},
      {QString::fromUtf16(u"Kavrel \u202eA1 reversed"), QStringLiteral("E0:00:00:00:00:07")},
      {QString::fromUtf16(u"Kavrel\u2028LS\u2029PS\u0085NEL"), QStringLiteral("E0:00:00:00:00:08")},
      {QString::fromUtf16(u"\u2067Kavrel RLI unterminated"), QStringLiteral("E0:00:00:00:00:09")},
  };
}

// random_ takes its seed from options_, which must therefore stay declared before it; the
// parameter has already been moved from.
SimulatedFleet::SimulatedFleet(Options options) : options_(std::move(options)), random_(options_.seed) {
  devices_.reserve(options_.devices.size());
  for (const DeviceSpec& spec : options_.devices) {
    // Stores a position in devices_, which does not change size after construction. If an id is
    // given twice, the later device is the one found.
    index_[spec.deviceId] = devices_.size();
    Device device;
    device.spec = spec;
    device.rssi = randomBetween(-80, -45);
    devices_.push_back(device);
  }
  for (Device& device : devices_) {
    if (device.spec.wanders) later(30000, 60000, [this, id = device.spec.deviceId] { wander(*find(id)); });
  }
}

// The tick is set on the clock directly and not through timers_, so it is cancelled by hand.
SimulatedFleet::~SimulatedFleet() { air_.cancel(); }

void SimulatedFleet::startScan() {
  if (refuse(Request::StartScan, {})) return;
  scanning_ = true;
  // Each device gets its own random first moment, so they do not all appear in the same tick.
  // Starting again while scanning draws new moments but keeps the running tick.
  for (Device& device : devices_) scheduleNextAdvertisement(device);
  if (!air_.isActive()) air_ = clock().periodic(airPeriod, lifetime_.guard([this] { airTick(); }));
  logLine(QStringLiteral("Simulated Kavrel fleet: scanning started"));
}

void SimulatedFleet::stopScan() {
  if (refuse(Request::StopScan, {})) return;
  scanning_ = false;
  air_.cancel();
  logLine(QStringLiteral("Simulated Kavrel fleet: scanning stopped"));
}

void SimulatedFleet::connect(const QString& deviceId) {
  if (refuse(Request::Connect, deviceId)) return;
  Device* device = find(deviceId);
  if (!device || !device->on) {
    // Nobody answers: the attempt times out.
    later(2000, 4000, [this, deviceId] {
      reportError(QStringLiteral("Simulated Kavrel fleet: %1 did not answer the connection request").arg(deviceId));
      deliverConnection(deviceId, ConnectionState::Disconnected);
    });
    return;
  }
  // Already connected: the success is simply reported again, and the indications stay as they are.
  if (device->link == Link::Up) {
    later(20, 100, [this, deviceId] { deliverConnection(deviceId, ConnectionState::Connected); });
    return;
  }
  device->link = Link::Connecting;
  // A second connect() during the wait raises the number again, so the first outcome finds a
  // mismatch and does nothing; only the latest attempt reports.
  const std::uint64_t attempt = ++device->attempt;
  later(100, 1500, [this, deviceId, attempt] {
    Device* device = find(deviceId);
    if (device->attempt != attempt || device->link != Link::Connecting) return;
    // The draw happens only for a flaky device, so steady devices use up no random number here.
    if (!device->on || (device->spec.flaky && randomBetween(0, 3) == 0)) {
      device->link = Link::Down;
      scheduleNextAdvertisement(*device);
      reportError(QStringLiteral("Simulated Kavrel fleet: connection to %1 failed (link lost)").arg(deviceId));
      deliverConnection(deviceId, ConnectionState::Disconnected);
      return;
    }
    device->link = Link::Up;
    // Each new link starts with indications off; until they are enabled again, writes get no
    // response.
    device->indicating = false;
    deliverConnection(deviceId, ConnectionState::Connected);
  });
}

// The link stays up until the wait ends. "Disconnected" is delivered even for an unknown or
// unconnected device, so the caller gets an outcome either way.
void SimulatedFleet::disconnect(const QString& deviceId) {
  if (refuse(Request::Disconnect, deviceId)) return;
  later(50, 300, [this, deviceId] {
    if (Device* device = find(deviceId)) {
      ++device->attempt;  // an attempt under way is abandoned
      device->link = Link::Down;
      device->indicating = false;
      scheduleNextAdvertisement(*device);
    }
    deliverConnection(deviceId, ConnectionState::Disconnected);
  });
}

void SimulatedFleet::enableIndications(const QString& deviceId, const QString&, const QString& characteristicUuid) {
  if (refuse(Request::EnableIndications, deviceId)) return;
  Device* device = find(deviceId);
  if (!device || device->link != Link::Up) {
    reportLater(QStringLiteral("cannot enable indications on %1: not connected").arg(deviceId));
    return;
  }
  // Takes effect at once, so a write may be answered before the device information arrives. If the
  // link drops during the wait, the flag is cleared and nothing is sent.
  device->indicating = true;
  later(50, 200, [this, deviceId, characteristicUuid] {
    Device* device = find(deviceId);
    if (device->link == Link::Up && device->indicating)
      deliverValue(deviceId, characteristicUuid, deviceInfoIndication);
  });
}

// The value is not looked at: every write is answered with the same display line. With indications
// off the write passes without a response or an error.
void SimulatedFleet::writeWithResponse(const QString& deviceId, const QString&, const QString& characteristicUuid,
                                       const QByteArray&) {
  if (refuse(Request::Write, deviceId)) return;
  Device* device = find(deviceId);
  if (!device || device->link != Link::Up) {
    reportLater(QStringLiteral("write to %1 failed: not connected").arg(deviceId));
    return;
  }
  later(20, 100, [this, deviceId, characteristicUuid] {
    Device* device = find(deviceId);
    if (device->link == Link::Up && device->indicating) deliverValue(deviceId, characteristicUuid, displayLineResponse);
  });
}

void SimulatedFleet::setFailing(Request kind, bool failing) {
  if (failing) {
    failing_.insert(kind);
  } else {
    failing_.erase(kind);
  }
}

// An unknown device or an unchanged state is ignored. Switching on only resumes advertising; a
// link that was lost is not restored.
void SimulatedFleet::setPowered(const QString& deviceId, bool on) {
  Device* device = find(deviceId);
  if (!device || device->on == on) return;
  device->on = on;
  if (on) {
    scheduleNextAdvertisement(*device);
  } else {
    dropLink(*device);
  }
}

void SimulatedFleet::airTick() {
  if (!scanning_) return;
  const TimePoint now = clock().now();
  for (Device& device : devices_) {
    // Connecting and connected devices stay silent, and a device is heard at most once per tick,
    // however long it has been due.
    if (device.on && device.link == Link::Down && device.nextAdvertisement <= now) {
      advertise(device);
      scheduleNextAdvertisement(device);
    }
  }
}

void SimulatedFleet::advertise(Device& device) {
  // A random walk of at most 3 per advertisement, kept within -95 to -35: from -94, a step of -3
  // gives -97 and is held at -95.
  device.rssi = std::clamp(device.rssi + randomBetween(-3, 3), -95, -35);
  deliverScanResult(QVariantMap{{QStringLiteral("name"), device.spec.name},
                                {QStringLiteral("deviceId"), device.spec.deviceId},
                                {QStringLiteral("rssi"), device.rssi}});
}

void SimulatedFleet::scheduleNextAdvertisement(Device& device) {
  const auto low = static_cast<int>(options_.minAdvertisingInterval.count());
  const auto high = static_cast<int>(options_.maxAdvertisingInterval.count());
  device.nextAdvertisement = clock().now() + std::chrono::milliseconds(randomBetween(low, high));
}

void SimulatedFleet::dropLink(Device& device) {
  // A connection attempt under way counts as a link too, so its caller hears "disconnected"; an
  // idle device goes off silently. The state is changed before the delivery, so a listener that
  // calls back sees the device as down.
  const bool hadLink = device.link != Link::Down;
  ++device.attempt;
  device.link = Link::Down;
  device.indicating = false;
  if (hadLink) deliverConnection(device.spec.deviceId, ConnectionState::Disconnected);
}

// Off now, on again after 15 to 25 s, then the next round 30 to 60 s later; each round schedules
// the one after it.
void SimulatedFleet::wander(Device& device) {
  setPowered(device.spec.deviceId, false);
  later(15000, 25000, [this, id = device.spec.deviceId] {
    setPowered(id, true);
    later(30000, 60000, [this, id] { wander(*find(id)); });
  });
}

SimulatedFleet::Device* SimulatedFleet::find(const QString& deviceId) {
  const auto it = index_.find(deviceId);
  return it == index_.end() ? nullptr : &devices_[it->second];
}

// Called before a request touches any state, so a refused request changes nothing. Scan requests
// pass an empty id, which leaves the device out of the message.
bool SimulatedFleet::refuse(Request kind, const QString& deviceId) {
  if (!failing_.contains(kind)) return false;
  const QString target = deviceId.isEmpty() ? QString() : QStringLiteral(" ") + deviceId;
  reportLater(QStringLiteral("%1%2 refused").arg(requestName(kind), target));
  return true;
}

// The `platform::` is needed: without it the call would find this method again and recurse without
// end.
void SimulatedFleet::reportLater(const QString& failure) {
  // Like a real service: the request is taken now and its failure told later.
  platform::reportLater(QStringLiteral("Simulated Kavrel fleet: ") + failure);
}

// Both ends are included. All draws share one generator, so adding, removing or reordering a draw
// changes everything after it for the same seed.
int SimulatedFleet::randomBetween(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

void SimulatedFleet::later(int lowMs, int highMs, std::function<void()> action) {
  // The delay is drawn when the action is scheduled, not when it runs, which keeps the order of
  // draws tied to the order of requests.
  const int delay = lowMs == highMs ? lowMs : randomBetween(lowMs, highMs);
  timers_.after(std::chrono::milliseconds(delay), lifetime_.guard(std::move(action)));
}

}  // namespace platform
