/*
 * Simulates a Bluetooth radio and its devices behind the platform's scan, host and GATT
 * interfaces, so that code using them can be run without hardware. The model holds the device
 * table and the radio's state; the agents, hosts and controllers it makes enter themselves in its
 * sets, and the model reaches them there to deliver sightings, link losses and radio switches. A
 * connection runs from connectToDevice through discoverServices, openService and discoverDetails
 * to enableIndications, and only then do indicated values come out. The answers to these steps
 * arrive after waits taken from the model's step times.
 */
#include "WinRtRadioModel.h"

#include <algorithm>

#include "platform/ble/KavrelGatt.h"
#include "platform/time/Deadline.h"

using platform::GattService;

namespace {
// For UUIDs, which may be written in either case; device addresses are compared exactly elsewhere.
bool same(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }
}  // namespace

// One scanner. It keeps a reference to the model and removes itself from the model's set when
// destroyed, so the model must outlive it.
class WinRtRadioModel::Agent final : public platform::ScanAgent {
 public:
  explicit Agent(WinRtRadioModel& model) : model_(model) { model_.agents_.insert(this); }
  ~Agent() override { model_.agents_.erase(this); }

  void start() override {
    ++model_.agentStarts_;
    // The hook is taken out before it runs, so it runs for one start only. It comes before the
    // radio check, so a hook that switches the radio off makes this same start fail.
    if (auto events = std::exchange(model_.duringStart_, nullptr)) events();
    const bool failing = model_.failingStarts_ > 0;
    // A planned failure is used up even when the radio is off and the start would have failed
    // anyway.
    if (failing) --model_.failingStarts_;
    if (!model_.radioOn_ || (failing && model_.failPoweredOff_)) {
      error_ = QStringLiteral("The Bluetooth adaptor is powered off.");
      failed.notify(Error::PoweredOff);
      return;
    }
    if (failing) {
      error_ = QStringLiteral("Unknown error");
      failed.notify(Error::Other);
      return;
    }
    active_ = true;
    delivering_ = true;
    // A new scan forgets earlier devices, so each is reported again and its name is resolved
    // afresh.
    heard_.clear();
  }
  void stop() override {
    active_ = false;
    heard_.clear();
  }
  bool isActive() const override { return active_; }
  QString errorString() const override { return error_; }

  void hear(const QString& address, int rssi) {
    // Reports a device when first heard and then only when its rssi changes: -60, -60, -70 gives
    // two sightings. The name stays as first resolved, so a device first heard without a name
    // stays nameless until the next start or stop clears the table.
    if (!active_ || !delivering_) return;
    auto it = heard_.find(address);
    if (it == heard_.end()) {
      it = heard_.emplace(address, Heard{model_.resolveName(address), rssi}).first;
    } else if (it->second.rssi == rssi) {
      return;  // no change, no deviceUpdated
    }
    it->second.rssi = rssi;
    sighted.notify(platform::AgentSighting{it->second.name, address, QString(), rssi});
  }
  // active_ is left alone: the agent still claims to be scanning but reports nothing more until it
  // is started again.
  void goQuiet() { delivering_ = false; }
  bool delivering() const { return active_ && delivering_; }

 private:
  WinRtRadioModel& model_;
  bool active_ = false;
  bool delivering_ = false;
  QString error_;
  struct Heard {
    QString name;  // resolved once, when first heard
    int rssi;
  };
  std::map<QString, Heard> heard_;
};

class WinRtRadioModel::Host final : public platform::HostRadio {
 public:
  explicit Host(WinRtRadioModel& model) : model_(model) { model_.hosts_.insert(this); }
  ~Host() override { model_.hosts_.erase(this); }
  bool exists() const override { return true; }
  bool isOn() const override { return model_.radioOn_; }

 private:
  WinRtRadioModel& model_;
};

// The remote service as one controller opened it. Characteristics are hidden until discoverDetails
// has finished, and values are dropped until indications are enabled.
class WinRtRadioModel::Service final : public GattService {
 public:
  Service(WinRtRadioModel& model, QString address) : model_(model), address_(std::move(address)) {}

  void discoverDetails() override {
    timers_.after(model_.steps.details, [this] {
      discovered_ = true;
      detailsDiscovered.notify();
    });
  }
  bool hasCharacteristic(const QString& uuid) const override {
    return discovered_ && model_.device(address_).hasCharacteristic && same(uuid, platform::kavrelCharacteristicUuid);
  }
  bool canIndicate(const QString& uuid) const override {
    return hasCharacteristic(uuid) && model_.device(address_).canIndicate;
  }
  void write(const QString&, const QByteArray& value) override {
    const Device& device = model_.device(address_);
    // A device that drops writes or does not answer gives neither written nor failed, so the
    // caller needs a time limit of its own. This is decided at the call, whereas a refusal is
    // looked up when the wait ends.
    if (device.dropsWrites || !device.answers) return;
    timers_.after(model_.steps.write, [this, value] {
      if (model_.device(address_).refusesWrites) {
        failed.notify(Error::CharacteristicWrite, 2);
        return;
      }
      // Recorded before the signal, so a listener already finds the value in the model.
      model_.written_.emplace_back(address_, value);
      written.notify();
    });
  }
  void enableIndications(const QString&) override {
    const Device& device = model_.device(address_);
    if (device.dropsWrites || !device.answers) return;
    timers_.after(model_.steps.write, [this] {
      if (model_.device(address_).refusesIndications) {
        failed.notify(Error::DescriptorWrite, 3);
        return;
      }
      // Set before the signal, so a value indicated from within a listener gets through.
      indicating_ = true;
      indicationsEnabled.notify();
    });
  }
  void indicate(const QByteArray& value) {
    if (indicating_) changed.notify(platform::kavrelCharacteristicUuid, value);
  }

 private:
  WinRtRadioModel& model_;
  QString address_;
  bool discovered_ = false;
  bool indicating_ = false;
  platform::Timers timers_{platform::clock()};
};

class WinRtRadioModel::Controller final : public platform::GattController {
 public:
  Controller(WinRtRadioModel& model, QString address) : model_(model), address_(std::move(address)) {
    model_.controllers_.insert(this);
  }
  ~Controller() override { model_.controllers_.erase(this); }

  void connectToDevice() override {
    state_ = State::Connecting;
    // Looked up with find, so an unknown address behaves like a device that does not answer. The
    // outcome is chosen now: a device that starts to answer during the wait still fails.
    const auto it = model_.devices_.find(address_);
    if (it == model_.devices_.end() || !it->second.answers || !model_.radioOn_) {
      // Qt asks Windows for the device's services until its own 20 s have
      // passed, and then reports a connection error without the reason.
      timers_.after(model_.steps.openDevice + model_.steps.gattSession + kMaxConnectTimeout, [this] {
        if (state_ != State::Connecting) return;
        error_ = QStringLiteral("Error occurred trying to connect to remote device.");
        state_ = State::Unconnected;
        failed.notify();
      });
      return;
    }
    timers_.after(model_.steps.openDevice + model_.steps.gattSession, [this] {
      // A disconnect during the wait has set the state to Unconnected, and the attempt then ends
      // without a signal.
      if (state_ != State::Connecting) return;
      state_ = State::Connected;
      connected.notify();
    });
  }
  void disconnectFromDevice() override {
    state_ = State::Unconnected;
    disconnected.notify();  // inside the call, as Qt's backend does
  }
  bool isUnconnected() const override { return state_ == State::Unconnected; }
  void discoverServices() override {
    timers_.after(model_.steps.services, [this] {
      // If the link was lost during the wait, no signal comes at all.
      if (state_ == State::Connected) servicesDiscovered.notify();
    });
  }
  std::unique_ptr<GattService> openService(const QString& uuid) override {
    // The caller gets null when the device lacks the service or another UUID is asked for.
    if (!model_.device(address_).hasService || !same(uuid, platform::kavrelServiceUuid)) return nullptr;
    auto service = std::make_unique<Service>(model_, address_);
    // The caller owns the service; this pointer only routes indicated values, and goes to the
    // service opened last.
    service_ = service.get();
    return service;
  }
  QString errorString() const override { return error_; }

  const QString& address() const { return address_; }
  bool isConnected() const { return state_ == State::Connected; }
  // Windows' connection status turned "disconnected": Qt sets the error
  // first, with the link still up, and then reports it down.
  void drop() {
    // A second drop does nothing, because the first leaves the state Unconnected.
    if (state_ != State::Connected) return;
    error_ = QStringLiteral("Remote device closed the connection");
    failed.notify();
    state_ = State::Unconnected;
    disconnected.notify();
  }
  void indicate(const QByteArray& value) {
    if (state_ == State::Connected && service_) service_->indicate(value);
  }

 private:
  enum class State { Unconnected, Connecting, Connected };
  static constexpr std::chrono::milliseconds kMaxConnectTimeout{20000};
  WinRtRadioModel& model_;
  QString error_;
  QString address_;
  State state_ = State::Unconnected;
  Service* service_ = nullptr;  // owned by the link, destroyed before this
  platform::Timers timers_{platform::clock()};
};

WinRtRadioModel::WinRtRadioModel() = default;
WinRtRadioModel::~WinRtRadioModel() = default;

WinRtRadioModel::Device& WinRtRadioModel::add(const QString& address, Device device) {
  return devices_[address] = std::move(device);
}

void WinRtRadioModel::advertise(const QString& address) {
  if (!radioOn_) return;
  // The device must have been added before: at throws for an unknown address.
  const int rssi = devices_.at(address).rssi;
  // The loop runs over a copy because a listener may create an agent, which changes agents_ during
  // the loop. An agent made that way does not hear this advertisement.
  for (Agent* agent : std::set<Agent*>(agents_)) agent->hear(address, rssi);
}

void WinRtRadioModel::outOfRange(const QString& address) {
  if (!radioOn_) return;
  // Goes through hear like any sighting, so calling it twice in a row reports -127 once.
  for (Agent* agent : std::set<Agent*>(agents_)) agent->hear(address, -127);
}

QString WinRtRadioModel::resolveName(const QString& address) {
  Device& device = devices_.at(address);
  // With namelessResolutions at 2, the first two look-ups give an empty name and the third gives
  // the real one. Agents look up once per device and scan, not per advertisement.
  if (device.namelessResolutions <= 0) return device.name;
  --device.namelessResolutions;
  return {};
}

void WinRtRadioModel::switchRadio(bool on) {
  if (on == radioOn_) return;
  // Set before anything is notified, so a listener that reconnects on the drop already meets a
  // radio that is off. Hosts are told last, when the links are down.
  radioOn_ = on;
  if (!on) {
    // No copy is needed here, as goQuiet notifies nobody. Switching the radio on again does not
    // revive these agents; they must be started anew.
    for (Agent* agent : agents_) agent->goQuiet();
    for (Controller* controller : std::set<Controller*>(controllers_)) controller->drop();
  }
  for (Host* host : std::set<Host*>(hosts_)) host->switched.notify(on);
}

void WinRtRadioModel::stallAgents() {
  for (Agent* agent : agents_) agent->goQuiet();
}

void WinRtRadioModel::indicate(const QString& address, const QByteArray& value) {
  for (Controller* controller : std::set<Controller*>(controllers_)) {
    if (controller->address() == address) controller->indicate(value);
  }
}

void WinRtRadioModel::dropLink(const QString& address) {
  for (Controller* controller : std::set<Controller*>(controllers_)) {
    if (controller->address() == address) controller->drop();
  }
}

int WinRtRadioModel::activeAgents() const {
  // Counts agents that would really report a sighting, so one that went quiet is left out although
  // its isActive still gives true.
  return int(std::count_if(agents_.begin(), agents_.end(), [](const Agent* agent) { return agent->delivering(); }));
}

bool WinRtRadioModel::linked(const QString& address) const {
  for (const Controller* controller : controllers_) {
    if (controller->address() == address && controller->isConnected()) return true;
  }
  return false;
}

std::unique_ptr<platform::ScanAgent> WinRtRadioModel::makeAgent() { return std::make_unique<Agent>(*this); }
std::unique_ptr<platform::HostRadio> WinRtRadioModel::makeHost() { return std::make_unique<Host>(*this); }
std::unique_ptr<platform::GattController> WinRtRadioModel::makeController(const QString& deviceId) {
  return std::make_unique<Controller>(*this, deviceId);
}
