#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/ble/WriteQueue.h"
#include "platform/ble/bluez/AdapterChoice.h"
#include "platform/ble/bluez/BluezBus.h"
#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BluezOptions.h"
#include "platform/ble/bluez/ConnectRetry.h"
#include "platform/ble/bluez/GattLookup.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Deadline.h"

namespace platform::bluez {

// Where a link is. Each state has its own deadline, started as it is
// entered; the states of setting up share the connect's deadline, a pause
// has its own length.
enum class LinkState {
  Finding,       // looking for an adapter that hears the device
  Connecting,    // Connect is with bluetoothd
  Paused,        // every adapter refused for a reason that may pass: waiting before the next attempt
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
//
// What each event does, by state; "-" is nothing. Setting up is Resolving,
// ReadingGatt and AwaitingGatt; each event is one function of that name.
//
//   event            Finding    Connecting  Paused     setting up    Ready     Closing
//   onHeard          look       -           -          -             -         -
//   Connect answered -          setting up  -          -             -         -
//   Connect refused  -          refused     -          -             -         -
//   device linked    take over  take over*  take over  progress      -         -
//   device unlinked  -          -           -          wentDown      end       -
//   onPoweredOff     -          refused     -          refused       (unlinked) -
//   onDeviceRemoved  -          refused     -          lookAgain     fail      end
//   expired          fail       fail        resume     read or fail  -         end
//   disconnect       end        Closing     end        Closing       Closing   -
//   endAll           end        end         end        end           end       end
//
// (* through another adapter than its Connect's, which is called off.)
// "take over": bluetoothd linked the device by itself or for another program
// (it reconnects by itself when a link's ATT channel fails as it is made):
// the link connects to that object as a first connect does. A device that a
// connect of ours tried and that bluetoothd links, through any adapter, while
// no link of ours holds it (a late attempt of the kernel's, its own
// reconnect, a link it adopted as it started again) is taken down again:
// the model has had its one outcome for that request, and a display holds
// one link and is silent while linked, so a link left up unseen would lose
// it to the operator.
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

  BluezLinks(BluezBus& bus, const BluezObjects& objects, Timers& timers, const Options& options, Listener listener);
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
  void onAdapterRemoved(const QString& adapterPath) { limits_.forget(adapterPath); }
  // bluetoothd's objects are all taken in, at start or after it came back.
  void onLoaded();
  void endAll(const QString& why);
  // The device whose link indicates on this characteristic, or empty.
  QString indicating(const QString& characteristicPath) const;
  // Device objects to take down as the service ends: every object of each
  // device this service has tried to connect.
  std::vector<QString> devicePaths() const;
  std::size_t count() const { return links_.size(); }

 private:
  struct Link : std::enable_shared_from_this<Link> {
    Link(QString id, Clock& clock, const RetryPolicy& policy)
        : deviceId(std::move(id)), deadline(clock), attempts(policy) {}

    const QString deviceId;
    LinkState state = LinkState::Finding;
    QString devicePath;    // the device object tried; none while Finding or Paused
    Lifetime attempt;      // renewed per attempt: a reply for an earlier one is stale
    TimePoint setUpBy{};   // the connect's deadline, across every attempt
    Deadline deadline;     // the current state's
    unsigned entered = 0;  // states entered, so that a deadline knows its own
    ConnectAttempts attempts;
    bool droppedInSetUp = false;
    QString calledOff;  // the device object its failure asked bluetoothd to disconnect
    // What the link knows of its own, beside what bluetoothd says: its
    // Connect answered (up, until bluetoothd says `Connected` again), and
    // its GATT objects found by the lookup although bluetoothd has not
    // said they are resolved.
    bool connectAnswered = false;
    unsigned connectedSaidAtAnswer = 0;
    bool gattFound = false;
    bool readResolved = false;           // the GATT objects were last read once bluetoothd said they were resolved
    std::unique_ptr<GattLookup> gatt;    // while ReadingGatt
    std::set<QString> indicating;        // characteristic paths
    std::unique_ptr<WriteQueue> writes;  // while Ready
  };
  using Current = std::function<std::shared_ptr<Link>()>;

  Link* find(const QString& deviceId) const;
  Link* onPath(const QString& devicePath) const;
  // Keeps a reply from acting on a link that ended or tried another adapter meanwhile.
  Current current(const Link& link) const;
  // `wait`: the state's deadline, if not the connect's.
  void enter(Link& link, LinkState state, std::optional<std::chrono::milliseconds> wait = std::nullopt);
  void expired(Link& link);
  void look(Link& link);
  void connectTo(Link& link, const QString& devicePath);
  void answered(Link& link, const BusMessage& reply);
  void linkUp(Link& link);
  // Linked, as far as the link and bluetoothd both know.
  static bool isUp(const Link& link, const BluezObjects::Device& device);
  void progress(Link& link);
  void announce(const Link& link);
  std::unique_ptr<WriteQueue> writesTo(const Link& link);
  void readGatt(Link& link);
  void gattRead(Link& link);
  // `passable`: the adapter may take the device on a later attempt (false
  // for one switched off, which nothing connects through until it is on).
  void refused(Link& link, const QString& why, bool passable = true);
  // Every adapter refused: a pause before the next round, if one may pass
  // and the attempts and the deadline allow. True if paused.
  bool pause(Link& link);
  void resume(Link& link);
  void wentDown(Link& link);
  void lookAgain(Link& link);
  // bluetoothd linked a device object of ours that no link holds.
  void linkedUnasked(const QString& devicePath, const QString& deviceId);
  // Disconnects the device's objects that bluetoothd has linked, but one.
  void takeDown(const QString& deviceId, const QString& exceptPath = {});
  void fail(Link& link, const QString& why);
  void callOff(const QString& devicePath);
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
  const BluezObjects& objects_;
  Timers& timers_;
  const Options& options_;
  const RetryPolicy retry_;
  const bool keepsFailedAttempts_;
  Listener listener_;
  std::map<QString, std::shared_ptr<Link>> links_;
  LinkLimits limits_;
  // Devices this service has sent a Connect for: bluetoothd linking one
  // while no link of ours holds it, unasked, has it taken down.
  std::set<QString> tried_;
  // Last, so that it ends first: answers and waits that come back later do nothing.
  Lifetime lifetime_;
};

}  // namespace platform::bluez
