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
  return scanWanted_ && it != adapters_.end() && (it->second.ours || it->second.busy);
}

bool BluezDiscovery::powered(const QString& adapterPath) const {
  const BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
  return adapter && adapter->powered;
}

// An adapter that is switched off is left alone: bluetoothd ended every
// discovery on it.
void BluezDiscovery::reconcile() {
  if (bus_.presence() != BluezBus::Presence::Up) return;
  const bool want = wanted();
  for (const auto& [path, adapter] : objects_.adapters()) {
    Adapter& state = adapters_[path];
    if (state.busy || state.retryPending || state.endingUnasked || state.ours == want || !adapter.powered) continue;
    if (want) {
      start(path);
    } else {
      end(path, state);
    }
  }
}

// Ends this service's discovery session on the adapter, then brings it to
// what is wanted. An error means none was running.
void BluezDiscovery::end(const QString& adapterPath, Adapter& state) {
  state.busy = true;
  bus_.call(adapterPath, adapterInterface, QStringLiteral("StopDiscovery"), {}, options_.serviceTimeout,
            lifetime_.guard([this, adapterPath](const BusMessage&) {
              if (const auto it = adapters_.find(adapterPath); it != adapters_.end()) {
                it->second.busy = false;
                it->second.ours = false;
                it->second.confirming = false;
                it->second.restartWanted = false;
              }
              reconcile();
            }));
}

void BluezDiscovery::start(const QString& adapterPath) {
  Adapter& state = adapters_[adapterPath];
  state.busy = true;
  state.lowered = false;
  // A fresh start enables the scan anew anyway.
  state.restartWanted = false;
  bus_.call(adapterPath, adapterInterface, QStringLiteral("SetDiscoveryFilter"), {discoveryFilter(false)},
            options_.serviceTimeout, lifetime_.guard([this, adapterPath](const BusMessage& filtered) {
              if (isError(filtered)) {
                refused(adapterPath, filtered);
                return;
              }
              const auto it = adapters_.find(adapterPath);
              if (it == adapters_.end()) return;  // it went away meanwhile, or bluetoothd did
              // Without a session of ours, Discovering tells whether another
              // client discovers here. After a StopDiscovery of ours,
              // bluetoothd signals Discovering false only after its answer,
              // but always before it answers this call.
              const BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
              it->second.othersDiscover = adapter && adapter->discovering;
              bus_.call(adapterPath, adapterInterface, QStringLiteral("StartDiscovery"), {}, options_.serviceTimeout,
                        lifetime_.guard([this, adapterPath](const BusMessage& reply) { started(adapterPath, reply); }));
            }));
}

// A change of the filter's RSSI threshold while discovering makes bluetoothd
// stop the kernel's discovery and start it again at once, keeping its session
// and `Discovering` (update_discovery_filter in its adapter.c); DuplicateData
// never reaches the kernel, so only the threshold serves. Beside another
// client's discovery that change may restart nothing: see rejoin.
void BluezDiscovery::restartScan(const QString& adapterPath, bool lastBroughtReports) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end() || !it->second.ours || !wanted() || !powered(adapterPath)) return;
  Adapter& state = it->second;
  if (state.busy || state.retryPending || state.endingUnasked) {
    state.restartWanted = true;
    return;
  }
  if (state.othersDiscover || !lastBroughtReports) {
    rejoin(adapterPath, state);
    return;
  }
  state.busy = true;
  state.restartWanted = false;
  state.lowered = !state.lowered;
  bus_.call(adapterPath, adapterInterface, QStringLiteral("SetDiscoveryFilter"), {discoveryFilter(state.lowered)},
            options_.serviceTimeout,
            lifetime_.guard([this, adapterPath](const BusMessage&) { restarted(adapterPath); }));
}

// bluetoothd merges the filters of all its discovering clients, and one
// without a filter (a desktop's Bluetooth settings, `bluetoothctl scan on`)
// clears the merged one whatever ours says: a change of ours then leaves it
// equal and restarts nothing, and the kernel enables the scan anew only every
// 10.24 s (merge_discovery_filters, update_discovery_filter). Leaving and
// joining again does change it, each time. So beside such a client, and
// whenever a restart brought no report at all (a client that began after
// ours shows nothing on the bus), the restart is a rejoin, and its start
// tells again whether another client discovers.
void BluezDiscovery::rejoin(const QString& adapterPath, Adapter& state) {
  state.busy = true;
  state.restartWanted = false;
  bus_.call(adapterPath, adapterInterface, QStringLiteral("StopDiscovery"), {}, options_.serviceTimeout,
            lifetime_.guard([this, adapterPath](const BusMessage&) {
              const auto it = adapters_.find(adapterPath);
              if (it == adapters_.end()) return;
              it->second.ours = false;
              it->second.confirming = false;
              // Beside another client bluetoothd stops the kernel's scan
              // after its answer, and should our start come before the
              // kernel's stop event, it restarts the scan only after its
              // 5 s idle timeout (discovering_callback): seen in the VM.
              Adapter& state = it->second;
              const auto startAgain = [this, &state] {
                state.busy = false;
                reconcile();  // starts it again, if still wanted
              };
              if (!state.othersDiscover) {
                startAgain();
                return;
              }
              timers_.after(options_.rejoinPause, state.waits.guard(startAgain));
            }));
}

// An error (switched off meanwhile, bluetoothd gone) needs nothing here:
// those are followed through their own signals.
void BluezDiscovery::restarted(const QString& adapterPath) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end()) return;
  it->second.busy = false;
  const bool again = it->second.restartWanted;
  reconcile();
  if (again) restartScan(adapterPath);
}

void BluezDiscovery::started(const QString& adapterPath, const BusMessage& reply) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end()) return;
  const bool inProgress = reply.errorName() == QLatin1String("org.bluez.Error.InProgress");
  if (isError(reply) && !inProgress) {
    refused(adapterPath, reply);
    return;
  }
  Adapter& state = it->second;
  state.busy = false;
  state.ours = true;
  const bool again = state.restartWanted;
  state.restartWanted = false;
  // "In progress": ours already, or the kernel refused (a start while it
  // still stops the last one) and bluetoothd dropped the session. Only
  // Discovering tells which.
  if (const BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
      inProgress && (!adapter || !adapter->discovering)) {
    state.confirming = true;
    timers_.after(options_.discoveryConfirm, state.waits.guard([this, adapterPath] { confirm(adapterPath); }));
  }
  state.failures = 0;
  state.lastFailure.clear();
  if (scanWanted_ && !scanAnnounced_) {
    scanAnnounced_ = true;
    logLine(QStringLiteral("Bluetooth: scanning started on %1").arg(nodeName(adapterPath)));
  }
  reconcile();
  // Asked for while the start was on its way: the kernel may have enabled
  // the scan before the reason to restart it arose (a Connect sent meanwhile).
  if (again) restartScan(adapterPath);
}

// A refused start is tried again after a pause that doubles up to retryMax,
// and a reason is reported once until it changes: an adapter that refuses
// for as long as it is off or busy costs a call now and then, not a flood.
void BluezDiscovery::refused(const QString& adapterPath, const BusMessage& reply) {
  const QString why = reason(reply, options_.serviceTimeout);
  const QString line = QStringLiteral("Bluetooth: scanning on %1 failed: %2").arg(nodeName(adapterPath), why);
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end()) {  // the adapter or bluetoothd went away meanwhile: nothing to retry
    reportError(line);
    return;
  }
  Adapter& state = it->second;
  state.busy = false;
  state.ours = false;
  if (!powered(adapterPath)) return;  // said once; it starts again when switched on
  const std::chrono::milliseconds pause =
      std::min(options_.retryMax, options_.restartDiscoveryAfter * (std::int64_t{1} << std::min(state.failures, 16)));
  ++state.failures;
  state.retryPending = true;
  timers_.after(pause, state.waits.guard([this, &state] {
    state.retryPending = false;
    reconcile();
  }));
  if (why == state.lastFailure) return;
  state.lastFailure = why;
  reportError(line);
}

void BluezDiscovery::confirm(const QString& adapterPath) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end() || !it->second.confirming) return;
  it->second.confirming = false;
  const BluezObjects::Adapter* adapter = objects_.adapter(adapterPath);
  if (!it->second.ours || !adapter || adapter->discovering || !adapter->powered) return;
  logLine(QStringLiteral("Bluetooth: discovery on %1 did not start; starting it again").arg(nodeName(adapterPath)));
  // Its session may be gone or stuck: end it, whichever, and start anew.
  end(adapterPath, it->second);
}

void BluezDiscovery::onDiscoveringChanged(const QString& adapterPath, bool discovering) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end()) return;
  if (discovering) {
    it->second.confirming = false;
    return;
  }
  if (!it->second.ours || it->second.busy || it->second.endingUnasked || !powered(adapterPath)) return;
  // bluetoothd keeps a discovery going across the kernel's scan cycles and
  // ends it when the adapter is switched off; should it end otherwise, the
  // state check would soon take every device for switched off. Ending the
  // session and starting anew gets it going at once.
  if (!wanted()) return;
  logLine(QStringLiteral("Bluetooth: discovery on %1 stopped without being asked; starting it again")
              .arg(nodeName(adapterPath)));
  Adapter& state = it->second;
  state.endingUnasked = true;  // nothing else until it is ended
  timers_.after(options_.restartDiscoveryAfter, state.waits.guard([this, adapterPath, &state] {
    state.endingUnasked = false;
    end(adapterPath, state);
  }));
}

void BluezDiscovery::onPoweredChanged(const QString& adapterPath) {
  const auto it = adapters_.find(adapterPath);
  if (it == adapters_.end()) return;
  // Switched off, bluetoothd dropped every session; past refusals and the
  // waits for them are moot. A call on its way still ends in its answer.
  const bool busy = it->second.busy;
  adapters_.erase(it);
  adapters_[adapterPath].busy = busy;
}

}  // namespace platform::bluez
