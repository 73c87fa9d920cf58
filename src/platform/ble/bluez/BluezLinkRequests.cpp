// Requests on links: their disconnect, and indications and writes on open ones.
#include <QVariantMap>

#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/BluezLinks.h"
#include "platform/ble/bluez/BluezReplies.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

namespace platform::bluez {
namespace {

// How long a failure to enable indications waits for the link's end that
// may have caused it.
constexpr std::chrono::milliseconds indicationsGrace{1000};

}  // namespace

// bluetoothd keeps one write per characteristic until the device answers:
// the queue sends the next when the last is answered.
std::unique_ptr<WriteQueue> BluezLinks::writesTo(const Link& link) {
  // The sending callback holds no reference to the link, so a reply that arrives after the link
  // has ended reaches only the queue's `answer`.
  return std::make_unique<WriteQueue>(
      link.deviceId, WriteQueue::Timing{options_.writeTimeout, options_.writeAnswerTimeout}, timers_.clock(),
      [this](const WriteQueue::Write& write, const WriteQueue::Answer& answer) {
        // A "request" write is acknowledged by the device, so the reply can pace the queue.
        const QVariantMap type{{QStringLiteral("type"), QStringLiteral("request")}};
        bus_.call(write.characteristic, characteristicInterface, QStringLiteral("WriteValue"), {write.value, type},
                  options_.writeAnswerTimeout, lifetime_.guard([this, answer](const BusMessage& reply) {
                    // An error hands its reason to the queue; any other reply hands over an empty
                    // string.
                    answer(isError(reply) ? reason(reply, options_.writeAnswerTimeout) : QString());
                  }));
      });
}

void BluezLinks::disconnect(const QString& deviceId) {
  Link* link = find(deviceId);
  if (!link) {
    // Nothing of ours to take down; the caller relies on the event all the same.
    timers_.soon(lifetime_.guard([this, deviceId] { listener_.disconnected(deviceId); }));
    return;
  }
  // Nothing is with bluetoothd while the link looks for an adapter or
  // waits out a pause: it has no device to disconnect.
  if (link->state == LinkState::Finding || link->state == LinkState::Paused) {
    end(*link);
    return;
  }
  if (link->state == LinkState::Closing) return;
  if (link->writes) link->writes->drop(QStringLiteral("disconnecting"));
  link->writes.reset();
  enter(*link, LinkState::Closing);
  bus_.call(link->devicePath, deviceInterface, QStringLiteral("Disconnect"), {}, options_.writeTimeout,
            lifetime_.guard([this, current = current(*link)](const BusMessage&) {
              // Whatever the answer, the link is given up.
              if (const auto link = current()) end(*link);
            }));
}

// Returns the link only if a request can go out on it now, with `characteristicPath` filled in. On
// null the failure has already been reported, so callers just return.
BluezLinks::Link* BluezLinks::ready(const QString& deviceId, const QString& serviceUuid,
                                    const QString& characteristicUuid, const QString& request,
                                    QString& characteristicPath) const {
  Link* link = find(deviceId);
  if (!link || link->state != LinkState::Ready || serviceUuid.compare(kavrelServiceUuid, Qt::CaseInsensitive) != 0) {
    reportLater(
        QStringLiteral("Bluetooth: %1 %2 failed: not connected to service %3").arg(request, deviceId, serviceUuid));
    return nullptr;
  }
  // A device can drop its GATT service while connected (bluetoothd then
  // removes the objects): the link stays, the request fails.
  characteristicPath = objects_.characteristicPath(link->devicePath, serviceUuid, characteristicUuid);
  if (characteristicPath.isEmpty()) {
    reportLater(QStringLiteral("Bluetooth: %1 %2 failed: the device has no characteristic %3")
                    .arg(request, deviceId, characteristicUuid));
    return nullptr;
  }
  return link;
}

void BluezLinks::enableIndications(const QString& deviceId, const QString& serviceUuid,
                                   const QString& characteristicUuid) {
  QString path;
  Link* link = ready(deviceId, serviceUuid, characteristicUuid, QStringLiteral("enabling indications on"), path);
  if (!link) return;
  link->indicating.insert(path);
  bus_.call(path, characteristicInterface, QStringLiteral("StartNotify"), {}, options_.writeTimeout,
            lifetime_.guard([this, deviceId, current = current(*link)](const BusMessage& reply) {
              // A link that ends fails it (ATT error 0x0e), bluetoothd's
              // answer coming just before it says the link is down: its
              // end is what is said of it, so the failure waits a moment.
              const auto still = current();
              if (!still || still->state != LinkState::Ready) return;
              if (!isError(reply) || reply.errorName() == QLatin1String("org.bluez.Error.InProgress")) return;
              const QString line = QStringLiteral("Bluetooth: enabling indications on %1 failed: %2")
                                       .arg(deviceId, reason(reply, options_.writeTimeout));
              timers_.after(indicationsGrace, lifetime_.guard([current, line] {
                if (const auto ready = current(); ready && ready->state == LinkState::Ready) reportLater(line);
              }));
            }));
}

void BluezLinks::write(const QString& deviceId, const QString& serviceUuid, const QString& characteristicUuid,
                       const QByteArray& value) {
  QString path;
  if (Link* link = ready(deviceId, serviceUuid, characteristicUuid, QStringLiteral("write to"), path)) {
    // No null check is needed: `progress()` creates the queue in the same step that makes the link
    // Ready, and `disconnect()` resets it just before leaving that state.
    link->writes->push({path, value});
  }
}

// Finds which device an indication belongs to. The result is empty when no Ready link asked for
// that path; a link in Closing no longer matches, though its set still holds the path.
QString BluezLinks::indicating(const QString& characteristicPath) const {
  for (const auto& [id, link] : links_) {
    if (link->state == LinkState::Ready && link->indicating.count(characteristicPath)) return id;
  }
  return {};
}

}  // namespace platform::bluez
