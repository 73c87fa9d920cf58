#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace platform::bluez {

inline const QString adapterInterface = QStringLiteral("org.bluez.Adapter1");
inline const QString deviceInterface = QStringLiteral("org.bluez.Device1");
inline const QString serviceInterface = QStringLiteral("org.bluez.GattService1");
inline const QString characteristicInterface = QStringLiteral("org.bluez.GattCharacteristic1");
inline const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// The properties of bluetoothd's objects that the mirror keeps, as read off
// a message: one of another type than bluetoothd gives counts as absent.
struct Properties {
  std::optional<QString> address;
  std::optional<QString> name;
  std::optional<QString> uuid;
  std::optional<int> rssi;
  std::optional<bool> connected;
  std::optional<bool> servicesResolved;
  std::optional<bool> powered;
  // bluetoothd 5.82 and later: "on", "off", "off-enabling", "on-disabling"
  // or "off-blocked" (its rfkill switch, as airplane mode sets it).
  std::optional<QString> powerState;
  std::optional<bool> discovering;
  std::optional<QByteArray> value;
  // ManufacturerData or ServiceData came: advertising data, whatever it holds.
  bool advertisingData = false;
};

using InterfaceMap = QMap<QString, Properties>;
// By path: an adapter comes before the devices under it.
using ObjectMap = QMap<QString, InterfaceMap>;

// What bluetoothd's object manager says, kept as plain values: adapters,
// devices and the GATT services and characteristics under them. It holds
// what bluetoothd said and nothing else, and is written only from
// bluetoothd's messages (BluezBus). Everything
// that comes from bluetoothd is checked here: a property of the wrong type
// counts as absent, an object of an unknown kind or path is ignored, so
// nothing that bluetoothd sends can crash or stall the application.
class BluezObjects {
 public:
  struct Adapter {
    QString name;  // hci0: the last part of the path, for lines that name it
    bool powered = false;
    bool blocked = false;         // off by rfkill: as bluetoothd says (5.82 on), or as the kernel's switch reads
    bool powerStateSaid = false;  // bluetoothd says why it is off (PowerState)
    bool discovering = false;
    // Why it serves nothing while off, in the operator's words, and the
    // line that says it is off.
    QString offReason() const;
    QString offLine() const;
  };
  struct Device {
    QString adapterPath;
    QString address;
    QString name;
    std::optional<int> rssi;
    bool connected = false;
    bool servicesResolved = false;
    // How many of bluetoothd's messages have said `Connected`, either way:
    // a link can tell whether bluetoothd has spoken since its own answer.
    unsigned connectedSaid = 0;
    // bluetoothd resolves services only over a link, and may never signal
    // `Connected` (when the ATT channel comes up before the kernel's
    // connected event): either sign means the link is up.
    bool linked() const { return connected || servicesResolved; }
  };
  struct Service {
    QString devicePath;
    QString uuid;
  };
  struct Characteristic {
    QString servicePath;
    QString uuid;
  };

  // What changed, for the service above: called as each change is applied.
  struct Listener {
    std::function<void(const QString& path)> adapterAdded;
    std::function<void(const QString& path)> adapterRemoved;
    std::function<void(const QString& path, bool powered)> poweredChanged;
    std::function<void(const QString& path, bool discovering)> discoveringChanged;
    // An advertisement heard now: a device seen with a signal strength.
    std::function<void(const QString& path, const Device& device)> advertisement;
    // Connected or resolved changed, or bluetoothd said `Connected` again.
    std::function<void(const QString& path)> deviceChanged;
    std::function<void(const QString& path)> deviceRemoved;
    std::function<void(const QString& path, const QByteArray& value)> valueChanged;
  };

  void setListener(Listener listener) { listener_ = std::move(listener); }
  // Where bluetoothd does not say why an adapter is off, whether the
  // kernel's radio switch of the adapter (by name) is set; none: never.
  void setRfkillReader(std::function<bool(const QString& adapter)> reader) { rfkill_ = std::move(reader); }

  void clear();
  // Everything bluetoothd has, as it answers GetManagedObjects: taken in
  // whole and told to nobody, as what is there at start is no news; whoever
  // asked for it puts it to use once it is in.
  void load(const ObjectMap& objects);
  void interfacesAdded(const QString& path, const InterfaceMap& interfaces);
  void interfacesRemoved(const QString& path, const QStringList& interfaces);
  void propertiesChanged(const QString& path, const QString& interface, const Properties& changed,
                         const QStringList& invalidated);

  const std::map<QString, Adapter>& adapters() const { return adapters_; }
  const std::map<QString, Device>& devices() const { return devices_; }
  const Device* device(const QString& path) const;
  const Adapter* adapter(const QString& path) const;
  // The device object with this address on this adapter, or empty.
  QString devicePath(const QString& adapterPath, const QString& address) const;
  // Its objects on every adapter; `linkedOnly`: those bluetoothd has linked.
  std::vector<QString> devicePaths(const QString& address, bool linkedOnly = false) const;
  // The characteristic of `characteristicUuid` in the service of
  // `serviceUuid` under the device, or empty. UUIDs compare without case.
  QString characteristicPath(const QString& devicePath, const QString& serviceUuid,
                             const QString& characteristicUuid) const;
  const Characteristic* characteristic(const QString& path) const;

 private:
  void deviceProperties(const QString& path, Device& device, const Properties& properties, bool added);
  void readSwitch(Adapter& adapter) const;

  std::map<QString, Adapter> adapters_;
  std::map<QString, Device> devices_;
  std::map<QString, Service> services_;
  std::map<QString, Characteristic> characteristics_;
  Listener listener_;
  std::function<bool(const QString&)> rfkill_;
};

// Paths of bluetoothd's objects nest: /org/bluez/hci0/dev_AA_BB_..../service0010.
// The object a path hangs under (a device's adapter), and its last part (hci0).
QString parentPath(const QString& path);
QString nodeName(const QString& path);

}  // namespace platform::bluez
