#include "links.h"

#include <string.h>

#include "hci.h"

enum { firstHandle = 42, maxLinks = 64 };
static struct Link links[maxLinks];
static struct NextLink nextLinks[maxControllers];
static int realTimingNow;
// Each controller's public address, as btdev answers Read BD_ADDR, least
// significant byte first.
static unsigned char addressOf[maxControllers][6];
static int addressKnown[maxControllers];

struct NextLink* nextLinkOf(int central) { return &nextLinks[central]; }

unsigned handleOn(const struct Link* link, int controller) {
  return controller == link->central ? link->centralHandle : link->peripheralHandle;
}

static int endOf(const struct Link* link, int controller) {
  return link->used && (link->central == controller || link->peripheral == controller);
}

struct Link* linkOf(int controller, unsigned handle) {
  for (int i = 0; i < maxLinks; ++i) {
    if (endOf(&links[i], controller) && handleOn(&links[i], controller) == handle) return &links[i];
  }
  return NULL;
}

unsigned centralLinks(int controller) {
  unsigned count = 0;
  for (int i = 0; i < maxLinks; ++i) count += links[i].used && links[i].central == controller;
  return count;
}

void forEachLinkOf(int controller, void (*each)(const struct Link* link, int controller)) {
  for (int i = 0; i < maxLinks; ++i) {
    if (endOf(&links[i], controller)) each(&links[i], controller);
  }
}

void followTiming(const struct Air* now) { realTimingNow = now->realTiming; }
int realTiming(void) { return realTimingNow; }

// The handle btdev's conn_new gives a new link on that controller.
static unsigned nextHandle(int controller) {
  unsigned handle = firstHandle;
  while (linkOf(controller, handle)) ++handle;
  return handle;
}

// btdev has just given `handle` to a new link on `controller`: a link the
// air still holds with that handle there ended unseen, and would take the
// new link's packets for its own (dropping them, were it one that drops).
static void forgetStale(int controller, unsigned handle) {
  struct Link* stale;
  while ((stale = linkOf(controller, handle)) != NULL) {
    logAir("c%d handle %u: a link the air held there ended unseen (c%d to c%d)", controller, handle, stale->central,
           stale->peripheral);
    stale->used = 0;
  }
}

// A packet btdev sends to `receiver` with the handle of `sender`'s end.
static void translateHandle(int sender, int receiver, unsigned char* at) {
  const struct Link* link = linkOf(sender, connectionHandle(at));
  if (link && endOf(link, receiver)) writeHandle(at, handleOn(link, receiver));
}

void resetRead(int controller, unsigned char* packet, size_t size) {
  (void)packet, (void)size;
  // btdev_reset drops every link.
  for (int i = 0; i < maxLinks; ++i) {
    if (endOf(&links[i], controller)) links[i].used = 0;
  }
}

void connectRead(int controller, unsigned char* packet, size_t size) {
  // The supervision timeout, in 10 ms.
  const unsigned opcode = readHandle(packet + 1);
  if (opcode == opLeCreateConnection && size >= 25)
    nextLinks[controller].supervisionNs = readHandle(packet + 23) * 10000000LL;
  if (opcode == opLeExtendedCreateConnection && size >= 26)
    nextLinks[controller].supervisionNs = readHandle(packet + 24) * 10000000LL;
}

enum Verdict aclCrossed(struct Outgoing* out) {  // forwarded by send_acl
  if (out->size >= 5 && crossing(out)) translateHandle(out->origin, out->controller, out->packet + 1);
  return onward;
}

enum Verdict linkEnded(struct Outgoing* out) {
  if (out->size < 6 || out->packet[3] != statusSuccess) return onward;
  struct Link* link = linkOf(out->controller, readHandle(out->packet + 4));
  if (link) link->used = 0;
  return onward;
}

// The peripheral's (Enhanced) Connection Complete, during the central's LE
// Create Connection: the link is made now, on both ends.
static void linkMade(struct Outgoing* out) {
  unsigned char* packet = out->packet;
  const int central = out->origin;
  forgetStale(central, readHandle(packet + 5));
  for (int i = 0; i < maxLinks; ++i) {
    if (links[i].used) continue;
    // Its interval as the controllers agreed it: in the event's own field.
    const unsigned interval = readHandle(packet + (packet[3] == leConnectionComplete ? 15 : 27));
    const struct NextLink* asked = &nextLinks[central];
    links[i] = (struct Link){1,
                             central,
                             out->controller,
                             readHandle(packet + 5),
                             nextHandle(out->controller),
                             asked->supervisionNs,
                             monotonicNs() + asked->delayNs,
                             interval * 1250000LL,
                             asked->drops};
    nextLinks[central].drops = 0;
    writeHandle(packet + 5, links[i].peripheralHandle);
    out->made = &links[i];
    return;
  }
}

enum Verdict linkEventCrossed(struct Outgoing* out) {
  unsigned char* packet = out->packet;
  const size_t size = out->size;
  if (size < 4 || !crossing(out)) return onward;
  const unsigned char subevent = packet[3];
  if (isConnectionComplete(packet, size) && size >= 8 && packet[4] == statusSuccess) {
    linkMade(out);
  } else if (subevent == leConnectionUpdateComplete && size >= 7) {
    translateHandle(out->origin, out->controller, packet + 5);
  } else if ((subevent == leLongTermKeyRequest || subevent == leRemoteConnectionParameterRequest) && size >= 6) {
    translateHandle(out->origin, out->controller, packet + 4);
  } else if (subevent == leAdvertisingSetTerminated && size >= 8) {  // by the central's link
    translateHandle(out->origin, out->controller, packet + 6);
  }
  return onward;
}

enum Verdict intervalUpdated(struct Outgoing* out) {
  const unsigned char* packet = out->packet;
  if (out->size < 9 || !isLeEvent(packet, out->size, leConnectionUpdateComplete) || packet[4] != statusSuccess)
    return onward;
  struct Link* link = linkOf(out->controller, connectionHandle(packet + 5));
  if (link) {
    link->intervalNs = readHandle(packet + 7) * 1250000LL;
    link->anchorNs = monotonicNs();
  }
  return onward;
}

// A link's Connection Complete waits for the peripheral's advertising
// event, ACL that crosses for the link's next connection event.
enum Verdict linkTiming(struct Outgoing* out) {
  if (!realTimingNow) return onward;
  const unsigned char* packet = out->packet;
  const size_t size = out->size;
  const long long now = monotonicNs();
  if (size >= 5 && isConnectionComplete(packet, size) && packet[4] == statusSuccess && out->origin >= 0 &&
      nextLinks[out->origin].delayNs > 0) {
    out->due = now + nextLinks[out->origin].delayNs;
  } else if (packet[0] == h4Acl && size >= 5 && crossing(out)) {
    const struct Link* link = linkOf(out->controller, connectionHandle(packet + 1));
    if (!link || link->intervalNs <= 0) return onward;
    if (now <= link->anchorNs) {
      out->due = link->anchorNs;
    } else {
      const long long events = (now - link->anchorNs + link->intervalNs - 1) / link->intervalNs;
      out->due = link->anchorNs + events * link->intervalNs;
    }
  }
  return onward;
}

enum Verdict addressLearned(struct Outgoing* out) {
  const unsigned char* packet = out->packet;
  if (out->size >= 13 && readHandle(packet + 4) == opReadBdAddr && packet[6] == statusSuccess) {
    memcpy(addressOf[out->controller], packet + 7, 6);
    addressKnown[out->controller] = 1;
  }
  return onward;
}

int linkedPeripheral(const unsigned char* address) {
  for (int i = 0; i < maxLinks; ++i) {
    const int peripheral = links[i].peripheral;
    if (links[i].used && addressKnown[peripheral] && memcmp(addressOf[peripheral], address, 6) == 0) return 1;
  }
  return 0;
}
