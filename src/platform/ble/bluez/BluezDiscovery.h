#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>

#include "platform/ble/bluez/BluezBus.h"
#include "platform/ble/bluez/BluezObjects.h"
#include "platform/ble/bluez/BluezOptions.h"
#include "platform/events/Lifetime.h"
#include "platform/time/Deadline.h"

namespace platform::bluez {

// Discovery on every adapter, brought to what is wanted: a scan asked for,
// or a device that a connect looks for. Starts and stops converge on the
// state last wanted, one call at a time per adapter; a refused start is
// retried with a growing pause; a discovery that stops unasked or does not
// start is started anew; an adapter switched off is left alone until it is on.
class BluezDiscovery {
 public:
  BluezDiscovery(BluezBus& bus, const BluezObjects& objects, Timers& timers, const Options& options,
                 std::function<bool()> deviceSought);

  void setScanWanted(bool wanted);
  // Brings every adapter's discovery to what is wanted now. Runs after every
  // request and every answer.
  void reconcile();
  // An advertisement heard on the adapter belongs to a scan of ours.
  bool scanHears(const QString& adapterPath) const;
  // Has the kernel enable the adapter's scan anew, if a discovery of ours
  // runs there: the controller then reports each device again at its next
  // advertisement, which both presence and a pending connect wait for.
  // `lastBroughtReports`: whether the restart before this one was followed
  // by any report there (see rejoin).
  void restartScan(const QString& adapterPath, bool lastBroughtReports = true);

  void onDiscoveringChanged(const QString& adapterPath, bool discovering);
  void onPoweredChanged(const QString& adapterPath);
  void onAdapterRemoved(const QString& adapterPath) { adapters_.erase(adapterPath); }
  // bluetoothd has gone, and every session with it.
  void clear() { adapters_.clear(); }

 private:
  struct Adapter {
    bool ours = false;        // a discovery session of this service runs on it
    bool busy = false;        // a start or stop is on its way
    bool confirming = false;  // a start answered "in progress" waits for Discovering
    // The filter's RSSI threshold is one higher: every change of it makes
    // bluetoothd stop and start the kernel's discovery.
    bool lowered = false;
    bool restartWanted = false;  // asked for while a call was on its way
    // Another client discovers here: bluetoothd's `Discovering` read true
    // while this service had no session on the adapter.
    bool othersDiscover = false;
    // Refused starts: retried with a growing pause, reported once per reason.
    int failures = 0;
    bool retryPending = false;
    QString lastFailure;
    // A discovery that stopped unasked is to be ended and started anew.
    bool endingUnasked = false;
    // The waits made for this adapter's state: none acts once the entry is
    // gone (the adapter removed, bluetoothd gone) or made anew (switched
    // off), whatever the adapter's state under the same path is by then.
    Lifetime waits;
  };

  bool wanted() const { return scanWanted_ || deviceSought_(); }
  void start(const QString& adapterPath);
  void restarted(const QString& adapterPath);
  void rejoin(const QString& adapterPath, Adapter& state);
  void started(const QString& adapterPath, const BusMessage& reply);
  void end(const QString& adapterPath, Adapter& state);
  void refused(const QString& adapterPath, const BusMessage& reply);
  void confirm(const QString& adapterPath);
  bool powered(const QString& adapterPath) const;

  BluezBus& bus_;
  const BluezObjects& objects_;
  Timers& timers_;
  const Options& options_;
  std::function<bool()> deviceSought_;
  bool scanWanted_ = false;
  bool scanAnnounced_ = false;
  std::map<QString, Adapter> adapters_;
  // Last, so that it ends first: an answer that comes back once this is gone
  // finds it gone.
  Lifetime lifetime_;
};

}  // namespace platform::bluez
