#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/ble/BleCentral.h"
#include "platform/ble/bluez/BluezObjects.h"

class QDBusServiceWatcher;

namespace platform {

// The BLE central service on Linux: bluetoothd's D-Bus API, spoken directly
// on a bus connection of its own and never waited for. What bluetoothd says
// is mirrored in `BluezObjects`; requests are asynchronous calls whose
// outcomes arrive as later events, never inside the request.
//
// bluetoothd is a peer that misbehaves: it answers slowly or not at all,
// forgets devices, stops discovery on its own, restarts, and loses adapters.
// Every connect ends in "connected" or "disconnected" within its deadline;
// every failure prints one line naming the device and bluetoothd's reason.
class BluezBleCentral final : public QObject, public BleCentralBase {
  Q_OBJECT

 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{20000};
    // A write not answered within this is reported, once.
    std::chrono::milliseconds writeTimeout{5000};
    // bluetoothd keeps one write per characteristic until the ATT layer
    // answers or its 30 s ATT timeout drops the link: the next write waits
    // for that answer, this long at most.
    std::chrono::milliseconds writeAnswerTimeout{35000};
    // At exit, bluetoothd answers Disconnect after its own 2 s disconnect
    // timer; this much is waited for at most.
    std::chrono::milliseconds exitTimeout{3000};
    // A discovery that stopped unasked is started again after this; a
    // refused start is retried after this, doubling up to retryMax.
    std::chrono::milliseconds restartDiscoveryAfter{250};
    std::chrono::milliseconds retryMax{30000};
    // A start answered "in progress" must show Discovering within this.
    std::chrono::milliseconds discoveryConfirm{2000};
    // A bluetoothd that does not answer is asked again after this.
    std::chrono::milliseconds serviceTimeout{5000};
  };

  BluezBleCentral();
  explicit BluezBleCentral(Options options);
  // Disconnects every link this service opened, waiting at most exitTimeout.
  ~BluezBleCentral() override;

  void startScan() override;
  void stopScan() override;
  void connect(const QString& deviceId) override;
  void disconnect(const QString& deviceId) override;
  void enableIndications(const QString& deviceId, const QString& serviceUuid,
                         const QString& characteristicUuid) override;
  void writeWithResponse(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
                         const QByteArray& value) override;

  std::size_t linkCount() const { return links_.size(); }

 private Q_SLOTS:
  void onInterfacesAdded(const QDBusMessage& message);
  void onInterfacesRemoved(const QDBusMessage& message);
  void onPropertiesChanged(const QDBusMessage& message);

 private:
  enum class LinkState { Finding, Connecting, Resolving, Ready, Closing };
  struct Write {
    QString characteristicPath;
    QByteArray value;
  };
  struct Link {
    QString deviceId;
    QString devicePath;  // empty while the device is being looked for
    LinkState state = LinkState::Finding;
    std::uint64_t generation = 0;
    std::uint64_t attempt = 0;  // the device object tried; a reply for an earlier one is stale
    bool gattAsked = false;     // its GATT objects were looked up directly
    QTimer deadline;
    std::map<QString, QString> refusals;  // adapter name -> bluetoothd's reason
    int droppedInSetUp = 0;
    std::set<QString> indicating;  // characteristic paths
    std::deque<Write> writes;
    bool writing = false;  // a write is with bluetoothd, until it answers
  };
  struct AdapterDiscovery {
    bool ours = false;        // a discovery session of this service runs on it
    bool busy = false;        // a start or stop is on its way
    bool confirming = false;  // a start answered "in progress" waits for Discovering
    // Refused starts: retried with a growing pause, reported once per reason.
    int failures = 0;
    bool retryPending = false;
    QString lastFailure;
  };
  using Reply = std::function<void(const QDBusMessage& reply)>;

  // Bus and service.
  void call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
            std::chrono::milliseconds timeout, Reply onReply);
  void loadObjects(bool first);
  void serviceGone();
  void serviceBack();
  void later(std::function<void()> action);
  // Failures are said after the request that caused them has returned.
  void reportLater(const QString& text);
  // Runs a request; what it throws is reported later, as one line.
  void refusing(const std::function<void()>& request);
  // bluetoothd has answered and its objects are all taken in.
  bool knowsObjects() const { return service_ == Service::Up && !populating_; }

  // Discovery.
  void reconcileDiscovery();
  bool discoveryWanted() const;
  void onDiscoveringChanged(const QString& adapterPath, bool discovering);
  void startDiscovery(const QString& adapterPath);
  void endDiscovery(const QString& adapterPath);
  void discoveryRefused(const QString& adapterPath, const QDBusMessage& reply);
  void confirmDiscovery(const QString& adapterPath);
  void onPoweredChanged(const QString& adapterPath, bool powered);
  bool powered(const QString& adapterPath) const;

  // Links.
  Link* link(const QString& deviceId) const;
  Link* linkOnPath(const QString& devicePath) const;
  Link& newLink(const QString& deviceId);
  void advance(Link& link);
  void find(Link& link);
  void findWaiting();
  void refused(Link& link, const QDBusMessage& reply);
  void refusedBecause(Link& link, const QString& why);
  void wentDown(Link& link);
  void lookAgain(Link& link);
  void announceConnected(const Link& link);
  void readGatt(Link& link);
  // Reads whether the link is up: bluetoothd may not signal it.
  void readLinkState(Link& link);
  // Links of this service on the adapter, open or being opened.
  std::size_t linksOn(const QString& adapterPath) const;
  void onDeviceChanged(const QString& devicePath);
  void onDeviceRemoved(const QString& devicePath);
  void onAdvertisement(const QString& devicePath);
  void onValue(const QString& characteristicPath, const QByteArray& value);
  void fail(Link& link, const QString& reason);
  // Ends the link: "disconnected" follows in a later event, exactly once.
  void end(Link& link);
  void dropWrites(Link& link, const QString& why);
  void writeNext(Link& link);
  // Keeps a reply from acting on a link that ended or started anew meanwhile.
  std::function<Link*()> handle(const Link& link) const;
  Link& readyLink(const QString& deviceId, const QString& serviceUuid, const QString& request) const;
  // The object path of the characteristic on the link's device; throws if it has none.
  QString characteristicOf(const Link& ready, const QString& serviceUuid, const QString& characteristicUuid,
                           const QString& request) const;
  // The reason, prefixed with the adapter that the link tried, if any.
  QString onAdapter(const Link& link, const QString& why) const;

  Options options_;
  QDBusConnection bus_;
  QDBusServiceWatcher* watcher_ = nullptr;
  bluez::BluezObjects objects_;
  // Unknown until bluetoothd first answers (or while it does not answer).
  enum class Service { Unknown, Up, Down } service_ = Service::Unknown;
  // While the answer to GetManagedObjects is being taken in.
  bool populating_ = false;
  bool answeredOnce_ = false;
  bool scanWanted_ = false;
  bool scanAnnounced_ = false;
  std::map<QString, AdapterDiscovery> discovery_;
  // Adapter -> the number of links at which it refused another for lack of slots.
  std::map<QString, std::size_t> fullAt_;
  std::map<QString, std::unique_ptr<Link>> links_;
  // Links that ended inside one of their own callbacks, freed in a later event.
  std::vector<std::unique_ptr<Link>> retired_;
  std::uint64_t nextGeneration_ = 1;
};

}  // namespace platform
