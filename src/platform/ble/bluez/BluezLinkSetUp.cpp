// A link from its Connect's answer to "connected": bluetoothd resolving
// the device's services, or the service reading its GATT objects itself
// when bluetoothd is slow to say so or never does.
#include "platform/ble/KavrelGatt.h"
#include "platform/ble/bluez/BluezLinks.h"

namespace platform::bluez {

// bluetoothd answers Connect once the ATT channel is up, having marked the
// device connected just before (att_connect_cb in its device.c), but it may
// never signal `Connected` (when the ATT channel came up before the kernel's
// connected event it logs "already connected" and stays silent): the answer
// itself says the link is up. A link that went down since is signalled
// after the answer.
void BluezLinks::linkUp(Link& link) {
  enter(link, LinkState::Resolving);
  link.connectAnswered = true;
  const BluezObjects::Device* device = objects_.device(link.devicePath);
  link.connectedSaidAtAnswer = device ? device->connectedSaid : 0;
  progress(link);
}

bool BluezLinks::isUp(const Link& link, const BluezObjects::Device& device) {
  return device.linked() || (link.connectAnswered && device.connectedSaid == link.connectedSaidAtAnswer);
}

// "connected" only once the service and its data characteristic are known,
// so that indications and writes work at once.
void BluezLinks::progress(Link& link) {
  const BluezObjects::Device* device = objects_.device(link.devicePath);
  if (!device || !isUp(link, *device)) return;
  const bool known =
      !objects_.characteristicPath(link.devicePath, kavrelServiceUuid, kavrelCharacteristicUuid).isEmpty();
  if ((device->servicesResolved || link.gattFound) && known) {
    enter(link, LinkState::Ready);
    link.writes = writesTo(link);
    announce(link);
    return;
  }
  switch (link.state) {
    case LinkState::Resolving:
      if (device->servicesResolved) readGatt(link);
      return;
    case LinkState::AwaitingGatt:
      if (!device->servicesResolved) return;
      // bluetoothd may say so before it announces the objects (it sends its
      // pending signals object by object when a reply of its goes out
      // first): only a read made since is the answer.
      if (link.readResolved) {
        fail(link, QStringLiteral("the device has no service %1 with its data characteristic").arg(kavrelServiceUuid));
      } else {
        readGatt(link);
      }
      return;
    default: return;
  }
}

// Said in a later event, and only if the link is still up then: a link that
// ended meanwhile has its "disconnected" on the way, and one outcome is all
// the model may see.
void BluezLinks::announce(const Link& link) {
  timers_.soon(lifetime_.guard([this, current = current(link)] {
    if (const auto ready = current(); ready && ready->state == LinkState::Ready) listener_.connected(ready->deviceId);
  }));
}

void BluezLinks::readGatt(Link& link) {
  const BluezObjects::Device* device = objects_.device(link.devicePath);
  link.readResolved = device && device->servicesResolved;
  enter(link, LinkState::ReadingGatt);
  // Its answers end with it: a link that moves on drops its lookup.
  link.gatt = std::make_unique<GattLookup>(bus_, options_.serviceTimeout, link.devicePath,
                                           [this, weak = std::weak_ptr<Link>(link.shared_from_this())] {
                                             if (const auto alive = weak.lock()) gattRead(*alive);
                                           });
}

// Every read answered: the link moves on with what they found.
void BluezLinks::gattRead(Link& link) {
  if (const auto* device = objects_.device(link.devicePath);
      device && isUp(link, *device) &&
      !objects_.characteristicPath(link.devicePath, kavrelServiceUuid, kavrelCharacteristicUuid).isEmpty()) {
    link.gattFound = true;
  }
  enter(link, LinkState::AwaitingGatt);
  progress(link);
}

}  // namespace platform::bluez
