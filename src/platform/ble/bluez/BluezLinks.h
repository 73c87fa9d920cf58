#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/ble/WriteQueue.h"
#include "platform/ble/bluez/BluezBus.h"
#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BluezOptions.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Deadline.h"

namespace platform::bluez {

// Where a link is. Each state has its own deadline, started as it is
// entered; the states of setting up share the connect's deadline.
enum class LinkState {
  Finding,       // looking for an adapter that hears the device
  Connecting,    // Connect is with bluetoothd
  Resolving,     // up; waiting for bluetoothd to resolve its services, a while at most
  ReadingGatt,   // asking bluetoothd for the device's GATT objects
  AwaitingGatt,  // asked; waiting for the service to be resolved
  Ready,         // "connected": indications and writes work
  Closing,       // Disconnect is with bluetoothd
};

// The links of this service, each one state machine from the connect to
// its end. Every connect ends in "connected" or "disconnected" within its
// deadline, and a link that was connected ends in "disconnected", once;
// every failure prints one line naming the device and the reason.
class BluezLinks {
 public:
  struct Listener {
    std::function<void(const QString& deviceId)> connected;
    std::function<void(const QString& deviceId)> disconnected;
    // Whether a device is looked for may have changed: discovery follows.
    std::function<void()> soughtChanged;
    // A Connect went out through the adapter.
    std::function<void(const QString& adapterPath)> connecting;
  };

  BluezLinks(BluezBus& bus, BluezObjects& objects, Timers& timers, const Options& options, Listener listener);
  ~BluezLinks();

  void connect(const QString& deviceId);
  void disconnect(const QString& deviceId);
  void enableIndications(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid);
  void write(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
             const QByteArray& value);

  // A device that a connect looks for: discovery must run.
  bool seeking() const;
  // Tries the connects that wait for their device again: it may be heard now.
  void findWaiting();
  void onHeard(const QString& deviceId);
  void onDeviceChanged(const QString& devicePath);
  void onDeviceRemoved(const QString& devicePath);
  void onPoweredOff(const QString& adapterPath);
  void onAdapterRemoved(const QString& adapterPath) { fullAt_.erase(adapterPath); }
  void endAll(const QString& why);
  // The device whose link indicates on this characteristic, or empty.
  QString indicating(const QString& characteristicPath) const;
  // Device objects of links that are up or being set up.
  std::vector<QString> devicePaths() const;
  std::size_t count() const { return links_.size(); }

 private:
  // One read of a link's GATT lookup: the child nodes of an object whose
  // names begin with `prefix` (each service, then each characteristic), or
  // the properties of a service or characteristic (`interface`).
  struct GattRead {
    QString path;
    QString prefix;
    QString interface;
  };
  struct Link : std::enable_shared_from_this<Link> {
    Link(QString id, Clock& clock) : deviceId(std::move(id)), deadline(clock) {}

    const QString deviceId;
    LinkState state = LinkState::Finding;
    QString devicePath;                   // the device object tried; none while Finding
    Lifetime attempt;                     // renewed per attempt: a reply for an earlier one is stale
    TimePoint setUpBy{};                  // the connect's deadline, across every attempt
    Deadline deadline;                    // the current state's
    unsigned entered = 0;                 // states entered, so that a deadline knows its own
    std::map<QString, QString> refusals;  // adapter name -> bluetoothd's reason
    std::set<QString> lasting;            // adapters whose refusal will not pass (no free link, off)
    int retries = 0;                      // attempts made again after refusals that pass
    TimePoint retryAt{};                  // no new attempt before this
    QString lastPath;                     // the device object of the last attempt
    int droppedInSetUp = 0;
    // What the link knows of its own, beside what bluetoothd says: its
    // Connect answered (up, until bluetoothd says `Connected` again), and
    // its GATT objects found by the lookup although bluetoothd has not
    // said they are resolved.
    bool connectAnswered = false;
    unsigned connectedSaidAtAnswer = 0;
    bool gattFound = false;
    bool readResolved = false;           // the GATT objects were last read once bluetoothd said they were resolved
    std::deque<GattRead> gattReads;      // the lookup's reads still to make, one at a time
    std::set<QString> indicating;        // characteristic paths
    std::unique_ptr<WriteQueue> writes;  // while Ready
  };
  using Current = std::function<std::shared_ptr<Link>()>;

  Link* find(const QString& deviceId) const;
  Link* onPath(const QString& devicePath) const;
  // Keeps a reply from acting on a link that ended or tried another adapter meanwhile.
  Current current(const Link& link) const;
  void enter(Link& link, LinkState state);
  void expired(Link& link);
  void look(Link& link);
  void connectTo(Link& link);
  void linkUp(Link& link);
  // Linked, as far as the link and bluetoothd both know.
  static bool isUp(const Link& link, const BluezObjects::Device& device);
  void progress(Link& link);
  void announce(const Link& link);
  std::unique_ptr<WriteQueue> writesTo(const Link& link);
  void readGatt(Link& link);
  void readNextGatt(Link& link);
  void gattRead(Link& link);
  // `mayPass`: the adapter may take the device on a later attempt (false
  // for one switched off, which nothing connects through until it is on).
  void refused(Link& link, const QString& why, bool mayPass = true);
  // After refusals that pass (an aborted attempt), the connect is tried again
  // after a pause, within its deadline: true if it will be.
  bool retryLater(Link& link);
  void retry(const std::weak_ptr<Link>& link);
  void wentDown(Link& link);
  void lookAgain(Link& link);
  void fail(Link& link, const QString& why);
  void callOff(const Link& link);
  // Ends the link: "disconnected" follows in a later event, exactly once.
  void end(Link& link);
  std::size_t linksOn(const QString& adapterPath) const;
  std::chrono::milliseconds setUpLeft(const Link& link) const;
  // The reason, prefixed with the adapter that the link tried, if any.
  QString onAdapter(const Link& link, const QString& why) const;
  // The open link to the Kavrel service and the path of its characteristic;
  // null, with the failure reported, if there is none.
  Link* ready(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
              const QString& request, QString& characteristicPath) const;

  BluezBus& bus_;
  BluezObjects& objects_;
  Timers& timers_;
  const Options& options_;
  Listener listener_;
  std::map<QString, std::shared_ptr<Link>> links_;
  // Adapter -> the number of links at which it refused another for lack of slots.
  struct Full {
    std::size_t links;
    QString refused;  // the device it refused then
  };
  std::map<QString, Full> fullAt_;
  // Last, so that it ends first: answers and waits that come back later do nothing.
  Lifetime lifetime_;
};

}  // namespace platform::bluez
