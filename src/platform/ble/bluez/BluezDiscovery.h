#pragma once

#include <QString>
#include <QVariantList>

#include <chrono>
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
  // Where an adapter's discovery stands. One call at a time: the states that
  // wait for an answer say which call, and the answer is taken as theirs.
  //
  //   state          reconcile          restartScan      its answer or wait        Discovering false
  //   Idle           wanted: Filtering  -                -                         -
  //   Filtering      -                  later            StartDiscovery: Starting  -
  //   Starting       -                  later            Running, Confirming;      -
  //                                                      refused: RetryPause
  //   Running        unwanted: Stopping Restarting,      -                         EndingUnasked
  //                                     Rejoining
  //   Confirming     unwanted: Stopping later            true: Running; none:      EndingUnasked
  //                                                      Stopping
  //   Restarting     -                  later            Running                   -
  //   Stopping       -                  -                Idle                      -
  //   Rejoining      -                  -                Idle, RejoinPause         -
  //   RejoinPause    -                  -                Idle                      -
  //   RetryPause     -                  -                Idle                      -
  //   EndingUnasked  -                  -                Stopping                  -
  //
  // ("later": wanted once it runs; "Idle" is followed by reconcile.) Switched
  // off, bluetoothd drops every session: an adapter waiting for an answer
  // takes it as leaving no session (Restarting, Rejoining: Stopping); any
  // other begins Idle, its waits called off. Every answer and wait is
  // guarded by its adapter's entry: none acts once the entry is gone (the
  // adapter removed, bluetoothd gone) or made anew.
  enum class State {
    Idle,
    Filtering,
    Starting,
    Running,
    Confirming,  // a start answered "in progress" waits for Discovering
    Restarting,
    Stopping,
    Rejoining,
    RejoinPause,
    RetryPause,
    EndingUnasked,
  };
  struct Adapter {
    State state = State::Idle;
    // The filter's RSSI threshold is one higher: every change of it makes
    // bluetoothd stop and start the kernel's discovery.
    bool lowered = false;
    bool restartWanted = false;  // asked for while it could not be done
    // Another client discovers here: bluetoothd's `Discovering` read true
    // while this service had no session on the adapter.
    bool othersDiscover = false;
    // Refused starts: retried with a growing pause, reported once per reason.
    int failures = 0;
    QString lastFailure;  // the line said for the last one
    Lifetime token;
  };

  bool wanted() const { return scanWanted_ || deviceSought_(); }
  // A call on the adapter whose answer, as long as its entry lives, is
  // taken by `answered` in the state it left it in.
  void call(const QString& adapterPath, Adapter& adapter, State state, const QString& method,
            const QVariantList& arguments = {});
  void answered(const QString& adapterPath, Adapter& adapter, const BusMessage& reply);
  void after(Adapter& adapter, State state, std::chrono::milliseconds pause, std::function<void()> then);
  void start(const QString& adapterPath, Adapter& adapter);
  void started(const QString& adapterPath, Adapter& adapter, const BusMessage& reply);
  void refused(const QString& adapterPath, Adapter& adapter, const BusMessage& reply);
  void rejoined(const QString& adapterPath, Adapter& adapter);
  void confirm(const QString& adapterPath, Adapter& adapter);
  void settle(const QString& adapterPath, Adapter& adapter, State state);
  bool powered(const QString& adapterPath) const;
  QString scanFailed(const QString& adapterPath, const BusMessage& reply) const;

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
