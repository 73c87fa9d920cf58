#include "faults.h"

#include <string.h>

#include "delivery.h"
#include "hci.h"
#include "links.h"

static const unsigned char nobody[6] = {0x3e, 0x3e, 0x3e, 0x3e, 0xad, 0xde};

// btdev's LE (Enhanced) Connection Complete for an attempt given that address.
static int forNobody(const unsigned char* packet, size_t size) {
  return size >= 15 && isConnectionComplete(packet, size) && memcmp(packet + 9, nobody, 6) == 0;
}

// Per controller: its attempt chosen to fail (the peer's real address, and
// how late the failure is told); an attempt refused at its link limit,
// whose failed Connection Complete nobody hears.
struct Failing {
  int armed;
  unsigned char peer[6];
  long long delayNs;
};
static struct Failing failing[maxControllers];
static int overLimit[maxControllers];
static unsigned connectAttempts, connectFailures, linkDrops;
// Per central: the handle of a link to end at its next read (0: none), and
// whether it was told so, so that the answers to that HCI Disconnect are its
// own. Per controller: when the Disconnection Complete of a dropped link
// reaches its kernel.
static unsigned dropAtRead[maxControllers];
static int droppedByAir[maxControllers];
static long long dropDueNs[maxControllers];

void attemptRead(int controller, unsigned char* packet, size_t size) {
  const unsigned opcode = readHandle(packet + 1);
  unsigned char* peer;
  unsigned interval;  // the longest connection interval asked for, in 1.25 ms
  if (opcode == opLeCreateConnection && size >= 21) {
    peer = packet + 10;
    interval = readHandle(packet + 19);
  } else if (opcode == opLeExtendedCreateConnection && size >= 22) {
    peer = packet + 7;
    interval = readHandle(packet + 20);
  } else {
    return;
  }
  const struct Air* now = air();
  const unsigned limit = now->linkLimit[controller];
  const int pastLimit = limit > 0 && centralLinks(controller) >= limit;
  if (pastLimit && !now->limitFails[controller]) {
    overLimit[controller] = 1;
    char peerText[18];
    addressText(peer, peerText);
    memcpy(peer, nobody, 6);
    logAir("c%d connect to %s refused: 0x09, at its limit of %u links", controller, peerText, limit);
    return;
  }
  const unsigned attempt = connectAttempts++;
  // A draw from the peripheral's advertising interval: when its next event comes.
  const unsigned draw = (attempt * 2654435761u) >> 8;
  struct NextLink* next = nextLinkOf(controller);
  next->delayNs = realTiming() ? (long long)(draw % 1000) * advertisingIntervalNs(peer) / 1000 : 0;
  if (!pastLimit && !attemptFails(&now->failing, attempt, connectFailures)) {
    // Asked for before the link is made: its peripheral may answer in the same instant.
    next->drops = attemptFails(&now->dropping, attempt, linkDrops);
    if (next->drops) ++linkDrops;
    return;
  }
  if (!pastLimit) ++connectFailures;  // past the limit, the air's own share is left as it was
  struct Failing* f = &failing[controller];
  f->armed = 1;
  memcpy(f->peer, peer, 6);
  memcpy(peer, nobody, 6);
  // The peripheral's next advertising event (up to 100 ms away), then six
  // connection events without an answer.
  f->delayNs = (long long)(attempt * 37 % 100) * 1000000LL + 6LL * interval * 1250000LL;
  char peerText[18];
  addressText(f->peer, peerText);
  logAir("c%d connect attempt %u to %s fails: 0x3e in %lld ms%s", controller, attempt, peerText, f->delayNs / 1000000,
         pastLimit ? ", at the link limit" : "");
}

size_t disconnectToRead(int controller, unsigned char* buffer, size_t size) {
  const unsigned handle = dropAtRead[controller];
  if (!handle || size < 7) return 0;
  // HCI Disconnect, reason 0x3E; what the kernel wrote waits for the next read.
  const unsigned char disconnect[7] = {h4Command,     opDisconnect & 0xff,  opDisconnect >> 8,          3,
                                       handle & 0xff, (handle >> 8) & 0x0f, statusFailedToBeEstablished};
  memcpy(buffer, disconnect, sizeof disconnect);
  dropAtRead[controller] = 0;
  droppedByAir[controller] = 1;
  return sizeof disconnect;
}

enum Verdict dropArmed(struct Outgoing* out) {
  const struct Link* link = out->made;
  if (!link || !link->drops) return onward;
  dropAtRead[link->central] = link->centralHandle;
  logAir("c%d link %u to c%d drops at once: 0x3e in %lld ms", link->central, link->centralHandle, link->peripheral,
         (link->anchorNs + 6 * link->intervalNs - monotonicNs()) / 1000000);
  return onward;
}

enum Verdict dropEndsLate(struct Outgoing* out) {
  if (out->size < 6 || out->packet[3] != statusSuccess) return onward;
  const struct Link* link = linkOf(out->controller, readHandle(out->packet + 4));
  // Six connection events after it was made, on both ends.
  if (link && link->drops)
    dropDueNs[link->central] = dropDueNs[link->peripheral] = link->anchorNs + 6 * link->intervalNs;
  return onward;
}

enum Verdict refusedAtLimit(struct Outgoing* out) {
  unsigned char* packet = out->packet;
  const size_t size = out->size;
  if (!overLimit[out->controller] || size < 7) return onward;
  if (isEvent(packet, size, eventCommandStatus) && createsConnection(readHandle(packet + 5))) {
    packet[3] = statusConnectionLimitExceeded;
    return onward;
  }
  if (forNobody(packet, size)) {
    overLimit[out->controller] = 0;
    return unheard;
  }
  return onward;
}

// btdev's answer to an attempt chosen to fail: LE (Enhanced) Connection
// Complete, failed, for the address nobody has.
enum Verdict failedAttempt(struct Outgoing* out) {
  unsigned char* packet = out->packet;
  const size_t size = out->size;
  struct Failing* f = &failing[out->controller];
  if (!f->armed || !forNobody(packet, size) || packet[4] == statusSuccess) return onward;
  f->armed = 0;
  packet[4] = statusFailedToBeEstablished;
  memcpy(packet + 9, f->peer, 6);
  return deliverAside(out->controller, out->fd, packet, size, monotonicNs() + f->delayNs, NULL, 0) ? taken : onward;
}

// Its central's kernel never sent the HCI Disconnect, so it does not hear
// that command's status, and hears the link end with 0x3E, not as ended by
// its own host; nothing crosses the link.
enum Verdict droppedLink(struct Outgoing* out) {
  unsigned char* packet = out->packet;
  const size_t size = out->size;
  const int controller = out->controller;
  if (droppedByAir[controller] && size >= 7 && isEvent(packet, size, eventCommandStatus) &&
      readHandle(packet + 5) == opDisconnect)
    return unheard;
  if (droppedByAir[controller] && size >= 7 && isEvent(packet, size, eventDisconnectionComplete)) {
    droppedByAir[controller] = 0;
    if (packet[3] != statusSuccess) return unheard;  // btdev had no such link any more
    packet[6] = statusFailedToBeEstablished;
    return onward;
  }
  if (packet[0] == h4Acl && size >= 5 && crossing(out)) {
    const struct Link* link = linkOf(controller, connectionHandle(packet + 1));
    if (link && link->drops) return unheard;
  }
  return onward;
}

enum Verdict dropDue(struct Outgoing* out) {
  if (out->size < 7 || !dropDueNs[out->controller]) return onward;
  if (dropDueNs[out->controller] > out->due) out->due = dropDueNs[out->controller];
  dropDueNs[out->controller] = 0;
  return onward;
}
