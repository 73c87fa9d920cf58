#include "platform/ble/bluez/BluezDiscovery.h"

#include <QVariantMap>

#include <algorithm>

#include "platform/ble/bluez/BluezReplies.h"
#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace platform::bluez {
namespace {

// Without an RSSI threshold BlueZ hides RSSI changes under 8 dB, and
// without DuplicateData it passes on a device's first report only: a device
// right there would be taken for switched off. The threshold alternates
// between -127 and -126 to have the scan restarted (see restartScan).
QVariantMap discoveryFilter(bool lowered) {
  return QVariantMap{
      {QStringLiteral("Transport"), QStringLiteral("le")},
      {QStringLiteral("RSSI"), QVariant::fromValue<qint16>(lowered ? -126 : -127)},
      {QStringLiteral("DuplicateData"), true},
  };
}

}  // namespace

BluezDiscovery::BluezDiscovery(BluezBus& bus, const BluezObjects& objects, Timers& timers, const Options& options,
                               std::function<bool()> deviceSought)
    : bus_(bus), objects_(objects), timers_(timers), options_(options), deviceSought_(std::move(deviceSought)) {}

void BluezDiscovery::setScanWanted(bool wanted) {
  scanWanted_ = wanted;
  scanAnnounced_ = false;
  reconcile();
}

bool BluezDiscovery::scanHears(const QString& adapterPath) const {
  // bluetoothd may pass on the first report before it answers StartDiscovery.
  const auto it = adapters_.find(adapterPath);
  return scanWanted_ && it != adapters_.end() && it->second.state != State::Idle &&
         it->second.state != State::RetryPause;
}

bool BluezDiscovery::powered(const QString& adapterPath) const {
  const BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
  return adapter && adapter->powered;
}

void BluezDiscovery::call(const QString& adapterPath, Adapter& adapter, State state, const QString& method,
                          const QVariantList& arguments) {
  adapter.state = state;
  const bool starting = state == State::Filtering || state == State::Starting;
  bus_.call(
      adapterPath, adapterInterface, method, arguments, options_.serviceTimeout,
      lifetime_.guard([this, adapterPath, &adapter, entry = adapter.token.watch(), starting](const BusMessage& reply) {
        if (entry) {
          answered(adapterPath, adapter, reply);
        } else if (starting && isError(reply)) {
          // The adapter or bluetoothd went away meanwhile: nothing to
          // retry, but the scan asked for is answered.
          reportError(scanFailed(adapterPath, reply));
        }
      }));
}

QString BluezDiscovery::scanFailed(const QString& adapterPath, const BusMessage& reply) const {
  return QStringLiteral("Bluetooth: scanning on %1 failed: %2")
      .arg(nodeName(adapterPath), reason(reply, options_.serviceTimeout));
}

void BluezDiscovery::after(Adapter& adapter, State state, std::chrono::milliseconds pause, std::function<void()> then) {
  adapter.state = state;
  timers_.after(pause, adapter.token.guard([then = std::move(then)] { then(); }));
}

// Idle, or running, and then what is wanted now.
void BluezDiscovery::settle(const QString& adapterPath, Adapter& adapter, State state) {
  adapter.state = state;
  if (state == State::Idle) adapter.restartWanted = false;
  reconcile();
  if (state == State::Running && adapter.restartWanted) restartScan(adapterPath);
}

// An adapter that is switched off is left alone: bluetoothd ended every
// discovery on it.
void BluezDiscovery::reconcile() {
  if (bus_.presence() != BluezBus::Presence::Up) return;
  const bool want = wanted();
  for (const auto& [path, present] : objects_.adapters()) {
    Adapter& adapter = adapters_[path];
    if (!present.powered) continue;
    if (adapter.state == State::Idle && want) {
      start(path, adapter);
    } else if ((adapter.state == State::Running || adapter.state == State::Confirming) && !want) {
      // Ends this service's session; an error means none was running.
      call(path, adapter, State::Stopping, QStringLiteral("StopDiscovery"));
    }
  }
}

void BluezDiscovery::start(const QString& adapterPath, Adapter& adapter) {
  adapter.lowered = false;
  adapter.restartWanted = false;  // a fresh start enables the scan anew anyway
  call(adapterPath, adapter, State::Filtering, QStringLiteral("SetDiscoveryFilter"), {discoveryFilter(false)});
}

void BluezDiscovery::answered(const QString& adapterPath, Adapter& adapter, const BusMessage& reply) {
  switch (adapter.state) {
    case State::Filtering: {
      if (isError(reply)) {
        refused(adapterPath, adapter, reply);
        return;
      }
      // Without a session of ours, Discovering tells whether another client
      // discovers here. After a StopDiscovery of ours, bluetoothd signals
      // Discovering false only after its answer, but always before it
      // answers this call.
      const BluezObjects::Adapter* present = objects_.adapter(adapterPath);
      adapter.othersDiscover = present && present->discovering;
      call(adapterPath, adapter, State::Starting, QStringLiteral("StartDiscovery"));
      return;
    }
    case State::Starting: started(adapterPath, adapter, reply); return;
    // An error (switched off meanwhile, bluetoothd gone) needs nothing here:
    // those are followed through their own signals.
    case State::Restarting: settle(adapterPath, adapter, State::Running); return;
    case State::Stopping: settle(adapterPath, adapter, State::Idle); return;
    case State::Rejoining: rejoined(adapterPath, adapter); return;
    default: return;  // no call of these states: unreachable
  }
}

// A change of the filter's RSSI threshold while discovering makes bluetoothd
// stop the kernel's discovery and start it again at once, keeping its session
// and `Discovering` (update_discovery_filter in its adapter.c); DuplicateData
// never reaches the kernel, so only the threshold serves. Beside another
// client's discovery that change may restart nothing: see rejoined.
void BluezDiscovery::restartScan(const QString& adapterPath, bool lastBroughtReports) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end() || !wanted() || !powered(adapterPath)) return;
  Adapter& adapter = it->second;
  switch (adapter.state) {
    case State::Filtering:
    case State::Starting:
    case State::Confirming:
    case State::Restarting: adapter.restartWanted = true; return;
    case State::Running: break;
    default: return;  // no session of ours, or one about to end: a fresh start enables the scan anyway
  }
  adapter.restartWanted = false;
  // bluetoothd merges the filters of all its discovering clients, and one
  // without a filter (a desktop's Bluetooth settings, `bluetoothctl scan on`)
  // clears the merged one whatever ours says: a change of ours then leaves it
  // equal and restarts nothing, and the kernel enables the scan anew only
  // every 10.24 s (merge_discovery_filters, update_discovery_filter). Leaving
  // and joining again does change it, each time. So beside such a client, and
  // whenever a restart brought no report at all (a client that began after
  // ours shows nothing on the bus), the restart is a rejoin, and its start
  // tells again whether another client discovers.
  if (adapter.othersDiscover || !lastBroughtReports) {
    call(adapterPath, adapter, State::Rejoining, QStringLiteral("StopDiscovery"));
    return;
  }
  adapter.lowered = !adapter.lowered;
  call(adapterPath, adapter, State::Restarting, QStringLiteral("SetDiscoveryFilter"),
       {discoveryFilter(adapter.lowered)});
}

// Beside another client bluetoothd stops the kernel's scan after its answer,
// and should our start come before the kernel's stop event, it restarts the
// scan only after its 5 s idle timeout (discovering_callback): seen in the VM.
void BluezDiscovery::rejoined(const QString& adapterPath, Adapter& adapter) {
  if (!adapter.othersDiscover) {
    settle(adapterPath, adapter, State::Idle);  // starts it again, if still wanted
    return;
  }
  after(adapter, State::RejoinPause, options_.rejoinPause,
        [this, adapterPath, &adapter] { settle(adapterPath, adapter, State::Idle); });
}

void BluezDiscovery::started(const QString& adapterPath, Adapter& adapter, const BusMessage& reply) {
  const bool inProgress = reply.errorName() == QLatin1String("org.bluez.Error.InProgress");
  if (isError(reply) && !inProgress) {
    refused(adapterPath, adapter, reply);
    return;
  }
  adapter.failures = 0;
  adapter.lastFailure.clear();
  if (scanWanted_ && !scanAnnounced_) {
    scanAnnounced_ = true;
    logLine(QStringLiteral("Bluetooth: scanning started on %1").arg(nodeName(adapterPath)));
  }
  // "In progress": ours already, or the kernel refused (a start while it
  // still stops the last one) and bluetoothd dropped the session. Only
  // Discovering tells which.
  if (const BluezObjects::Adapter* present = objects_.adapter(adapterPath);
      inProgress && (!present || !present->discovering)) {
    after(adapter, State::Confirming, options_.discoveryConfirm,
          [this, adapterPath, &adapter] { confirm(adapterPath, adapter); });
    reconcile();
    return;
  }
  // Asked for while the start was on its way: the kernel may have enabled
  // the scan before the reason to restart it arose (a Connect sent meanwhile).
  settle(adapterPath, adapter, State::Running);
}

// A refused start is tried again after a pause that doubles up to retryMax,
// and a reason is reported once until it changes: an adapter that refuses
// for as long as it is off or busy costs a call now and then, not a flood.
void BluezDiscovery::refused(const QString& adapterPath, Adapter& adapter, const BusMessage& reply) {
  adapter.state = State::Idle;
  if (!powered(adapterPath)) return;  // its switching off is said; it starts again when switched on
  const QString line = scanFailed(adapterPath, reply);
  const std::chrono::milliseconds pause =
      std::min(options_.retryMax, options_.restartDiscoveryAfter * (std::int64_t{1} << std::min(adapter.failures, 16)));
  ++adapter.failures;
  after(adapter, State::RetryPause, pause,
        [this, adapterPath, &adapter] { settle(adapterPath, adapter, State::Idle); });
  if (line == adapter.lastFailure) return;
  adapter.lastFailure = line;
  reportError(line);
}

void BluezDiscovery::confirm(const QString& adapterPath, Adapter& adapter) {
  const BluezObjects::Adapter* present = objects_.adapter(adapterPath);
  if (!present || present->discovering || !present->powered) {
    settle(adapterPath, adapter, State::Running);
    return;
  }
  logLine(QStringLiteral("Bluetooth: discovery on %1 did not start; starting it again").arg(nodeName(adapterPath)));
  // Its session may be gone or stuck: end it, whichever, and start anew.
  call(adapterPath, adapter, State::Stopping, QStringLiteral("StopDiscovery"));
}

void BluezDiscovery::onDiscoveringChanged(const QString& adapterPath, bool discovering) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end()) return;
  Adapter& adapter = it->second;
  const bool ours = adapter.state == State::Running || adapter.state == State::Confirming;
  if (discovering) {
    if (adapter.state == State::Confirming) {
      adapter.token.renew();  // its wait is answered
      settle(adapterPath, adapter, State::Running);
    }
    return;
  }
  if (!ours || !powered(adapterPath) || !wanted()) return;
  // bluetoothd keeps a discovery going across the kernel's scan cycles and
  // ends it when the adapter is switched off; should it end otherwise, the
  // state check would soon take every device for switched off. Ending the
  // session and starting anew gets it going at once.
  logLine(QStringLiteral("Bluetooth: discovery on %1 stopped without being asked; starting it again")
              .arg(nodeName(adapterPath)));
  adapter.token.renew();  // a confirmation it waited for is moot
  after(adapter, State::EndingUnasked, options_.restartDiscoveryAfter, [this, adapterPath, &adapter] {
    call(adapterPath, adapter, State::Stopping, QStringLiteral("StopDiscovery"));
  });
}

void BluezDiscovery::onPoweredChanged(const QString& adapterPath) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end()) return;
  // Switched off, bluetoothd dropped every session; past refusals and the
  // waits for them are moot. A call on its way still ends in its answer,
  // which then leaves no session.
  switch (it->second.state) {
    case State::Filtering:
    case State::Starting:
    case State::Stopping: break;
    case State::Restarting:
    case State::Rejoining: it->second.state = State::Stopping; break;
    default: adapters_.erase(it); return;
  }
  Adapter& adapter = it->second;
  adapter.failures = 0;
  adapter.lastFailure.clear();
  adapter.othersDiscover = false;
  adapter.restartWanted = false;
}

}  // namespace platform::bluez
