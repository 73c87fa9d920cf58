#include "platform/ble/qtbluetooth/AgentScanner.h"

#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"

namespace platform {

AgentScanner::AgentScanner(QtRadio& radio) : agent_(radio.makeAgent()), host_(radio.makeHost()) {
  // Without an adapter there is no radio to follow: scanning is tried, and
  // says why it fails.
  on_ = !host_->exists() || host_->isOn();
  sightings_ = agent_->sighted.listen([this](const AgentSighting& sighting) { report(sighting); });
  failures_ = agent_->failed.listen([this](ScanAgent::Error error) { onFailed(error); });
  switches_ = host_->switched.listen([this](bool on) { onSwitched(on); });
}

void AgentScanner::start() {
  wanted_ = true;
  if (!on_) {
    logLine(QStringLiteral("Bluetooth: the adapter is switched off; scanning starts once it is switched on"));
    return;
  }
  run();
  if (agent_->isActive()) logLine(QStringLiteral("Bluetooth: scanning started"));
}

void AgentScanner::stop() {
  wanted_ = false;
  renewal_.stop();
  agent_->stop();
  logLine(QStringLiteral("Bluetooth: scanning stopped"));
}

void AgentScanner::run() {
  if (!wanted_ || !on_) return;
  // May fail inside start(): the failure is said after the request returns.
  agent_->stop();
  agent_->start();
  renewal_.start(renewEvery, [this] { guarded([&] { run(); }); });
}

void AgentScanner::onSwitched(bool on) {
  if (on == on_) return;  // Qt also reports changes between modes of a radio that is on
  on_ = on;
  if (!on) {
    renewal_.stop();
    agent_->stop();
    logLine(wanted_ ? QStringLiteral("Bluetooth: the adapter was switched off; scanning resumes once it is back")
                    : QStringLiteral("Bluetooth: the adapter was switched off"));
    return;
  }
  logLine(wanted_ ? QStringLiteral("Bluetooth: the adapter was switched on; scanning again")
                  : QStringLiteral("Bluetooth: the adapter was switched on"));
  failureSaid_ = false;
  run();
}

void AgentScanner::onFailed(ScanAgent::Error error) {
  // Tried again at each renewal, said once. "Off" may come from the agent
  // while the adapter still reads as on: then no switch will be reported
  // when it is on again, and only trying again finds out.
  if (failureSaid_) return;
  failureSaid_ = true;
  reportLater(error == ScanAgent::Error::PoweredOff
                  ? QStringLiteral("Bluetooth: the adapter is switched off; scanning starts once it is switched on")
                  : QStringLiteral("Bluetooth: scanning failed: %1; trying again every %2 s")
                        .arg(agent_->errorString())
                        .arg(renewEvery.count() / 1000));
}

void AgentScanner::checkAvailability() {
  // Only used where asking for the adapter asks the operating system, not a
  // daemon that may hang; still after start, so the window comes first.
  timers_.soon([this] {
    if (!host_->exists()) {
      logLine(QStringLiteral("Bluetooth: no Bluetooth adapter found; requests fail until one is switched on"));
    } else if (!on_) {
      logLine(QStringLiteral("Bluetooth: the adapter is switched off"));
    }
  });
}

void AgentScanner::report(const AgentSighting& sighting) {
  // Cached devices come with RSSI 0, and a device gone out of range with
  // Windows' -127: neither is an advertisement heard now.
  if (sighting.rssi == 0 || sighting.rssi == outOfRangeRssi) return;
  failureSaid_ = false;
  advertisements.notify(sighting.name, sighting.address.isEmpty() ? sighting.uuid : sighting.address, sighting.rssi);
}

}  // namespace platform
