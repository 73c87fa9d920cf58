#include "platform/ble/qtbluetooth/AgentScanner.h"

#include <algorithm>

#include "platform/console/Console.h"
#include "platform/errors/ErrorHandler.h"
#include "platform/time/ReportLater.h"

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
  if (starting_) {
    // Asked for again from inside a start that is still under way: that one goes on.
    logLine(QStringLiteral("Bluetooth: scanning started"));
    return;
  }
  run();
  if (agent_->isActive()) logLine(QStringLiteral("Bluetooth: scanning started"));
}

void AgentScanner::stop() {
  wanted_ = false;
  checking_.stop();
  if (!starting_) agent_->stop();  // else once the start under way returns
  lastHeard_.clear();
  nameless_.clear();
  logLine(QStringLiteral("Bluetooth: scanning stopped"));
}

void AgentScanner::run() {
  if (!wanted_ || !on_ || starting_) return;
  starting_ = true;
  startFailed_ = false;
  lastStart_ = clock().now();
  for (auto& [id, device] : nameless_) {
    if (device.heardThisRun) ++device.tries;
    device.heardThisRun = false;
  }
  agent_->stop();
  // Windows' backend waits for the adapter in here, spinning the event loop:
  // scanning may be stopped, or the radio switched off, before it returns.
  // A failure may be reported in here too; it is said after this returns.
  agent_->start();
  starting_ = false;
  if (!wanted_ || !on_) {
    agent_->stop();
    return;
  }
  if (!agent_->isActive()) startFailed_ = true;
  checking_.start(checkEvery, lifetime_.guard([this] { check(); }));
}

void AgentScanner::check() {
  if (!wanted_ || !on_) return;
  const TimePoint now = clock().now();
  std::erase_if(lastHeard_, [&](const auto& heard) { return now - heard.second > forgetAfter; });
  std::erase_if(nameless_, [&](const auto& device) { return !lastHeard_.count(device.first); });
  const bool someQuiet = std::any_of(lastHeard_.begin(), lastHeard_.end(),
                                     [&](const auto& heard) { return now - heard.second >= quietAfter; });
  const bool someUnnamed = std::any_of(nameless_.begin(), nameless_.end(), [](const auto& device) {
    return device.second.heardThisRun && device.second.tries < renameTries;
  });
  while (!renameStarts_.empty() && now - renameStarts_.front() >= std::chrono::minutes(1)) renameStarts_.pop_front();
  const bool forName = now - lastStart_ >= renameAfter && someUnnamed &&
                       renameStarts_.size() < static_cast<std::size_t>(renameStartsPerMinute);
  const bool otherwise = (now - lastStart_ >= quietAfter && (startFailed_ || someQuiet)) ||
                         now - std::max(lastStart_, lastSighting_) >= watchdogAfter;
  if (forName || otherwise) {
    if (!otherwise) renameStarts_.push_back(now);
    run();
  } else {
    checking_.start(checkEvery, lifetime_.guard([this] { check(); }));
  }
}

void AgentScanner::onSwitched(bool on) {
  if (on == on_) return;  // Qt also reports changes between modes of a radio that is on
  on_ = on;
  if (!on) {
    checking_.stop();
    if (!starting_) agent_->stop();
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
  if (!on_) return;  // switched off while the start was under way: said already
  startFailed_ = true;
  // Tried again until it works, said once. "Off" may come from the agent
  // while the adapter still reads as on: then no switch will be reported
  // when it is on again, and only trying again finds out.
  if (failureSaid_) return;
  failureSaid_ = true;
  reportLater(error == ScanAgent::Error::PoweredOff
                  ? QStringLiteral("Bluetooth: the adapter is switched off; scanning starts once it is switched on")
                  : QStringLiteral("Bluetooth: scanning failed: %1; trying again every %2 s")
                        .arg(agent_->errorString())
                        .arg(quietAfter.count() / 1000.0));
}

void AgentScanner::checkAvailability() {
  // Only used where asking for the adapter asks the operating system, not a
  // daemon that may hang; still after start, so the window comes first.
  timers_.soon(lifetime_.guard([this] {
    if (!host_->exists()) {
      logLine(QStringLiteral("Bluetooth: no Bluetooth adapter found; requests fail until one is switched on"));
    } else if (!on_) {
      logLine(QStringLiteral("Bluetooth: the adapter is switched off"));
    }
  }));
}

void AgentScanner::report(const AgentSighting& sighting) {
  // Cached devices come with RSSI 0, and a device gone out of range with
  // Windows' -127: neither is an advertisement heard now.
  if (sighting.rssi == 0 || sighting.rssi == outOfRangeRssi) return;
  const QString id = sighting.address.isEmpty() ? sighting.uuid : sighting.address;
  failureSaid_ = false;
  lastSighting_ = lastHeard_[id] = clock().now();
  if (sighting.name.isEmpty()) {
    nameless_[id].heardThisRun = true;
  } else {
    nameless_.erase(id);
  }
  advertisements.notify(sighting.name, id, sighting.rssi);
}

}  // namespace platform
