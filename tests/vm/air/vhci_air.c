// Preloaded into btvirt inside the test VM: the "air" between its emulated
// controllers. This file holds the calls it interposes and what they do;
// hci.h reads the packets, air_file.c the air file. btvirt reports every advertisement with RSSI 127 ("not
// available"), which bluetoothd drops under a discovery filter with an RSSI
// threshold. This rewrites the RSSI of LE advertising reports on their way to
// the kernel, and lets a test say who hears whom:
//
//   $KAVREL_VM_AIR (a file, read into one snapshot whenever it has changed)
//   holds lines
//     cN deaf              controller N hears no advertisement at all
//     cN AA:BB:..:FF -60   controller N hears that address at -60 dBm
//     * AA:BB:..:FF -60    every controller does
//     * AA:BB:..:FF silent nobody hears that address (a display switched off)
//   and anything not listed is heard at -55 dBm.
//
// Controllers are numbered in the order btvirt opens /dev/vhci, from 0.
//
// A dongle plugged in or pulled out: btvirt makes every controller at start
// and keeps it, so the air does what the USB port would.
//     cN unplugged         controller N is not plugged in
// A controller listed so when btvirt opens it is held back: btvirt gets a
// socket in place of /dev/vhci, and the kernel has no such controller. Once
// the line goes, the air opens /dev/vhci for it and puts that in the
// socket's place, under btvirt's own descriptor and event loop, and the
// kernel finds a new controller. When the line comes, the descriptor is
// swapped back for a socket: the kernel loses the controller at once, and
// each of its links is ended as a real radio ends it, by the peer's
// supervision timeout (reason 0x08): btdev is told to disconnect them, so
// its own state stays whole, and the peer's kernel hears the timeout once
// the supervision timeout the link was made with has passed. A display
// that loses power is pulled out so too.
//
// btvirt also reports every advertiser in the same instant as it completes
// the command that enables a scan; a real controller hears an advertiser
// only at its next advertising event, some time later. In that instant the
// kernel has not yet counted its discovery as started and drops the report.
// So a report that follows a scan enable is delivered once the scan has been
// on for `firstHearing`, in the order btvirt wrote it, from a thread of its
// own: btvirt serves all its controllers from one loop, which must not wait. If that controller's scan
// is enabled or disabled again meanwhile, the report is not delivered, as the
// advertiser was not heard in time.
//
// A radio's timing, with `* timing real` in the air file (real_bluez.py
// writes it unless a test asks for btdev's instant links): btdev makes a
// link the instant the central asks and carries each packet the instant it
// is sent. A real link is made at the peripheral's next advertising event,
// and carries data only at its connection events. So a link's Connection
// Complete reaches both kernels once a draw from the peripheral's
// advertising interval has passed (`* ADDR interval MS`, 100 ms unless
// set), and each ACL packet that crosses is delivered at the link's next
// connection event, counted from the link's making at the interval it was
// made with or last updated to, in the order sent.
//
// Connects that fail to be established, as real radios fail a share of them
// (the peripheral missed the connect request, or its first packets were
// lost): btdev makes every link it is asked for at once. With
//     * fail-connects N          the first N attempts since btvirt started
//     * connect-failures M S     one attempt in M, drawn from seed S (replayable)
// in the air file, an LE (Extended) Create Connection chosen to fail is
// passed to btdev with a peer address nobody has, so that btdev makes no
// link and answers LE Connection Complete with 0x3E (Connection Failed to
// be Established); the air gives that answer the real peer's address and
// delivers it when a real controller would: at the peripheral's next
// advertising event plus the six connection events after which the
// initiator gives up. Each failure is logged to $KAVREL_VM_AIR_LOG.
//
// Or a link that comes up and drops at once (the peripheral took the
// connect request, but none of its first packets came through):
//     * drop-connects N          the first N links made since btvirt started
//     * connect-drops M S        one link in M, drawn from seed S (replayable)
// Both kernels hear the link made; nothing crosses it, and six connection
// events after it was made both hear it end with 0x3E. btdev is told to
// end it by an HCI Disconnect the air gives it as the central's next read,
// so that its own state stays whole; that command's status is kept from the
// central's kernel, which never sent it.
//
// A controller's link limit, as real controllers have one (often 5 to 8 on
// a laptop's adapter) and btdev has none: with
//     cN link-limit M [fail]
// in the air file, an LE (Extended) Create Connection that controller N
// sends while it is the central of M links is refused as a real controller
// refuses it, with Command Status 0x09 (Connection Limit Exceeded); btdev
// is given a peer address nobody has, and the failed Connection Complete it
// answers with is not heard. With "fail", as some controllers do, the
// command is taken and the link fails to be established, as a failed
// attempt below does (0x3E).
//
// A display holds one link and stops advertising while it is linked; btdev
// stops advertising as a link is made, but the peripheral's host switches it
// on again, as for a peripheral that takes more links, so its reports
// are kept from every scanner while its controller is a link's peripheral.
// Each controller's address is read off btdev's answer to Read BD_ADDR.
//
// Two faults of btdev (emulator/btdev.c, BlueZ 5.66 to 5.82) are mended here
// as well, as a real controller behaves:
//
// - Duplicates. A controller that scans with the duplicate filter on (the
//   kernel always asks for it) reports each advertiser once per scan enable.
//   btdev keeps the flag (le_filter_dup) but never reads it: each time any
//   controller switches its advertising on again (the kernel does so at
//   every scan start, to set a new random address), le_set_adv_enable_complete
//   reports it at once to every scanner. The duplicate filter is kept here.
//
// - Handles. conn_link gives each end of a link the first free handle from
//   42 on its own controller (conn_new), so a central's second link is 43
//   while its peripheral's only one is 42. Yet le_conn_complete and
//   le_ext_conn_complete tell the peripheral the central's handle, and
//   send_acl, the connection update, the parameter request, the LTK request
//   and ext_adv_term's Advertising Set Terminated pass the sender's handle on
//   to the other end; only the events of a controller's own link
//   (disconnection, encryption, completed packets, command returns) carry
//   its own. Here each kernel is told, and given, the
//   handle of its own end: what crosses from one controller to the other has
//   its handle translated. btvirt handles one controller's packet at a time,
//   so whatever it writes to another controller meanwhile came from that one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "air_file.h"
#include "hci.h"

enum { firstHandle = 42, maxLinks = 64, maxHeard = 64 };
static int controllerFds[maxControllers];
static int controllers;
// The controller whose packet btvirt is handling: the one it read last.
static int handling = -1;
static const long long firstHearing = 20 * 1000 * 1000;  // ns
// Guarded by `delivery`: per controller, when its scan hears a first report
// (monotonic ns) and how often its scan changed, and every write to a
// controller, so that a held report and a scan change are never delivered
// out of order.
static pthread_mutex_t delivery = PTHREAD_MUTEX_INITIALIZER;
static long long hearsFrom[maxControllers];
static unsigned scanGeneration[maxControllers];

static long long monotonicNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// A thread of the air's own, detached: 0 if it could not be made.
static int startThread(void* (*run)(void*), void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, run, argument);
  pthread_attr_destroy(&attributes);
  return !failed;
}

static int (*realOpen)(const char*, int, ...);

// Per controller: how long its peer of a controller pulled out stays
// silent before the link's supervision timeout ends it. Guarded by `delivery`.
static long long silentFor[maxControllers];

// Plugged in or not, per controller, and what btvirt's event loop watches
// its descriptor for (to watch the new one the same way).
static int unplugged[maxControllers];
static int socketPeer[maxControllers];  // the air's end of the socket that stands in for /dev/vhci
static int watchedBy[maxControllers];   // btvirt's epoll descriptor, or 0
static struct epoll_event watchedFor[maxControllers];
static void startPlugging(void);
static void logAir(const char* format, ...);
static int heldBack(int controller);

// A socket in place of /dev/vhci, as btvirt's descriptor `fd` (or a new one
// when `fd` is -1). Its peer answers btvirt's request to make the
// controller, with the index it would have had at start.
static int standIn(int controller, int fd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0) return -1;
  if (fd >= 0) {
    dup2(pair[0], fd);
    close(pair[0]);
  } else {
    fd = pair[0];
  }
  if (socketPeer[controller] > 0) close(socketPeer[controller]);
  socketPeer[controller] = pair[1];
  return fd;
}

int open(const char* path, int flags, ...) {
  if (!realOpen) *(void**)&realOpen = dlsym(RTLD_NEXT, "open");  // POSIX's way past ISO C's function pointers
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (strcmp(path, "/dev/vhci") != 0 || controllers >= maxControllers) return realOpen(path, flags, mode);
  const int controller = controllers;
  int fd;
  if (heldBack(controller)) {
    fd = standIn(controller, -1);
    // vhci's answer to the request to make it: vendor packet, type, index.
    const unsigned char made[4] = {0xff, 0x00, (unsigned char)controller, 0x00};
    if (fd >= 0) (void)!write(socketPeer[controller], made, sizeof made);
    unplugged[controller] = 1;
  } else {
    fd = realOpen(path, flags, mode);
  }
  if (fd >= 0) controllerFds[controllers++] = fd;
  startPlugging();
  return fd;
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  static int (*real)(int, int, int, struct epoll_event*);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "epoll_ctl");
  for (int i = 0; i < controllers; ++i) {
    if (controllerFds[i] != fd || !event || (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD)) continue;
    watchedBy[i] = epfd;
    watchedFor[i] = *event;
  }
  return real(epfd, op, fd, event);
}

static int controllerOf(int fd) {
  for (int i = 0; i < controllers; ++i) {
    if (controllerFds[i] == fd) return i;
  }
  return -1;
}

// Whether the air file has the controller unplugged, as btvirt opens it.
static int heldBack(int controller) {
  pthread_mutex_lock(&delivery);
  const int held = air()->unplugged[controller];
  pthread_mutex_unlock(&delivery);
  return held;
}

// The duplicate filter: per controller, whether its scan filters, and the
// advertisers (report type, address type, address) reported since it was
// enabled. Guarded by `delivery`.
struct Advertiser {
  unsigned char key[9];
};
static int filtersDuplicates[maxControllers], asksToFilter[maxControllers];
static struct Advertiser heardSince[maxControllers][maxHeard];
static int heardCount[maxControllers];

// 1 if the scan has reported this advertiser since it was enabled; marks it.
static int reportedBefore(int controller, const unsigned char* packet, size_t size) {
  if (!filtersDuplicates[controller]) return 0;
  struct Advertiser advertiser = {{0}};
  if (packet[3] == leAdvertisingReport && size >= 13) {
    memcpy(advertiser.key, packet + 5, 8);  // type(1) addr_type(1) addr(6)
  } else if (packet[3] == leExtendedAdvertisingReport && size >= 14) {
    memcpy(advertiser.key, packet + 5, 2);  // type(2)
    memcpy(advertiser.key + 2, packet + 7, 7);
  } else {
    return 0;
  }
  for (int i = 0; i < heardCount[controller]; ++i) {
    if (memcmp(heardSince[controller][i].key, advertiser.key, sizeof advertiser.key) == 0) return 1;
  }
  if (heardCount[controller] < maxHeard) heardSince[controller][heardCount[controller]++] = advertiser;
  return 0;
}

// Each link as btdev keeps it: its handle on either end.
struct Link {
  int used, central, peripheral;
  unsigned centralHandle, peripheralHandle;
  long long supervisionNs;  // the supervision timeout the central asked for
  long long anchorNs;       // its first connection event (monotonic)
  long long intervalNs;     // between its connection events
  int drops;                // made to drop at once
};
// Per central: the supervision timeout of its last LE Create Connection,
// and with a radio's timing how long after it the link is made.
static long long askedSupervisionNs[maxControllers];
static long long linkDelayNs[maxControllers];
static int realTimingNow;  // the air file's `* timing real`, as last read
static struct Link links[maxLinks];

static unsigned handleOn(const struct Link* link, int controller) {
  return controller == link->central ? link->centralHandle : link->peripheralHandle;
}

static struct Link* linkOf(int controller, unsigned handle) {
  for (int i = 0; i < maxLinks; ++i) {
    struct Link* link = &links[i];
    if (link->used && (link->central == controller || link->peripheral == controller) &&
        handleOn(link, controller) == handle)
      return link;
  }
  return NULL;
}

// The handle btdev's conn_new gives a new link on that controller.
static unsigned nextHandle(int controller) {
  unsigned handle = firstHandle;
  while (linkOf(controller, handle)) ++handle;
  return handle;
}

static void dropLinks(int controller) {
  for (int i = 0; i < maxLinks; ++i) {
    if (links[i].central == controller || links[i].peripheral == controller) links[i].used = 0;
  }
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
  const struct Link* link = linkOf(sender, readHandle(at) & 0x0fff);
  if (link && (link->central == receiver || link->peripheral == receiver)) writeHandle(at, handleOn(link, receiver));
}

// Connect attempts to fail, per controller: the peer's real address, the
// one btdev was given instead, and how late the failure is told.
struct Failing {
  int armed;
  unsigned char peer[6];
  long long delayNs;
};
static struct Failing failing[maxControllers];
static unsigned connectAttempts, connectFailures;
// Per central: its next link drops at once; the handle of one to end at its
// next read (0: none); and whether it was told so, so that the answers to
// that HCI Disconnect are its own. Per controller: when the Disconnection
// Complete of a dropped link reaches its kernel. Guarded by `delivery`.
static int dropsNext[maxControllers];
static unsigned dropAtRead[maxControllers];
static int droppedByAir[maxControllers];
static long long dropDueNs[maxControllers];
static const unsigned char nobody[6] = {0x3e, 0x3e, 0x3e, 0x3e, 0xad, 0xde};

static unsigned linkDrops;

static void logAir(const char* format, ...) {
  const char* file = getenv("KAVREL_VM_AIR_LOG");
  FILE* log = file ? fopen(file, "a") : NULL;
  if (!log) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  fprintf(log, "%lld.%03ld ", (long long)now.tv_sec, now.tv_nsec / 1000000);
  va_list args;
  va_start(args, format);
  vfprintf(log, format, args);
  va_end(args);
  fputc('\n', log);
  fclose(log);
}

static unsigned centralLinks(int controller) {
  unsigned count = 0;
  for (int i = 0; i < maxLinks; ++i) count += links[i].used && links[i].central == controller;
  return count;
}

// Per central: an attempt refused at its link limit, whose Command Status
// becomes 0x09 and whose failed Connection Complete nobody hears.
static int overLimit[maxControllers];

// LE Create Connection (0x200d) or LE Extended Create Connection (0x2043)
// on its way to btdev: one past the controller's link limit, or chosen to
// fail, gets a peer address nobody has.
static void createConnectionRead(int controller, unsigned char* packet, size_t size) {
  if (!isCommand(packet, size)) return;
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
  linkDelayNs[controller] = realTimingNow ? (long long)(draw % 1000) * advertisingIntervalNs(peer) / 1000 : 0;
  if (!pastLimit && !attemptFails(&now->failing, attempt, connectFailures)) {
    // Asked for before the link is made: its peripheral may answer in the same instant.
    dropsNext[controller] = attemptFails(&now->dropping, attempt, linkDrops);
    if (dropsNext[controller]) ++linkDrops;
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
// Kernel to btdev: what the duplicate filter and the link table must know.
static void commandRead(int controller, const unsigned char* packet, size_t size) {
  if (!isCommand(packet, size)) return;
  const unsigned opcode = readHandle(packet + 1);
  if (enablesScan(opcode) && size >= 6) asksToFilter[controller] = packet[4] && packet[5];
  if (opcode == opReset) dropLinks(controller);  // btdev_reset drops every link
  // LE (Extended) Create Connection: the supervision timeout, in 10 ms.
  if (opcode == opLeCreateConnection && size >= 25)
    askedSupervisionNs[controller] = readHandle(packet + 23) * 10000000LL;
  if (opcode == opLeExtendedCreateConnection && size >= 26)
    askedSupervisionNs[controller] = readHandle(packet + 24) * 10000000LL;
}

// btdev to the kernel, while btvirt handles `origin`'s packet.
static void translate(int controller, int origin, unsigned char* packet, size_t size) {
  const int crossing = origin >= 0 && origin != controller;
  if (packet[0] == h4Acl && size >= 5) {  // forwarded by send_acl
    if (crossing) translateHandle(origin, controller, packet + 1);
    return;
  }
  if (packet[0] != h4Event || size < 4) return;
  if (isEvent(packet, size, eventDisconnectionComplete) && size >= 6 && packet[3] == statusSuccess) {  // its own end
    struct Link* link = linkOf(controller, readHandle(packet + 4));
    if (link && link->drops) {
      // Six connection events after it was made, on both ends.
      const long long due = link->anchorNs + 6 * link->intervalNs;
      dropDueNs[link->central] = dropDueNs[link->peripheral] = due;
    }
    if (link) link->used = 0;
    return;
  }
  if (packet[1] != eventLeMeta || !crossing) return;
  const unsigned char subevent = packet[3];
  if (isConnectionComplete(packet, size) && size >= 8 && packet[4] == statusSuccess) {
    // The peripheral's (Enhanced) Connection Complete, during the central's
    // LE Create Connection: the link is made now, on both ends.
    forgetStale(origin, readHandle(packet + 5));
    for (int i = 0; i < maxLinks; ++i) {
      if (links[i].used) continue;
      // Its interval as the controllers agreed it: in the event's own field.
      const unsigned interval = readHandle(packet + (subevent == leConnectionComplete ? 15 : 27));
      links[i] = (struct Link){1,
                               origin,
                               controller,
                               readHandle(packet + 5),
                               nextHandle(controller),
                               askedSupervisionNs[origin],
                               monotonicNs() + linkDelayNs[origin],
                               interval * 1250000LL,
                               dropsNext[origin]};
      if (dropsNext[origin]) {
        dropsNext[origin] = 0;
        dropAtRead[origin] = links[i].centralHandle;
        logAir("c%d link %u to c%d drops at once: 0x3e in %lld ms", origin, links[i].centralHandle, controller,
               (links[i].anchorNs + 6 * links[i].intervalNs - monotonicNs()) / 1000000);
      }
      writeHandle(packet + 5, links[i].peripheralHandle);
      break;
    }
  } else if (subevent == leConnectionUpdateComplete && size >= 7) {
    translateHandle(origin, controller, packet + 5);
  } else if ((subevent == leLongTermKeyRequest || subevent == leRemoteConnectionParameterRequest) && size >= 6) {
    translateHandle(origin, controller, packet + 4);
  } else if (subevent == leAdvertisingSetTerminated && size >= 8) {  // by the central's link
    translateHandle(origin, controller, packet + 6);
  }
}

ssize_t read(int fd, void* buffer, size_t size) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "read");
  int controller = controllerOf(fd);
  if (controller >= 0 && size >= 7) {
    pthread_mutex_lock(&delivery);
    const unsigned handle = dropAtRead[controller];
    if (handle) {
      // HCI Disconnect, reason 0x3E; what the kernel wrote waits for the next read.
      const unsigned char disconnect[7] = {h4Command,     opDisconnect & 0xff,  opDisconnect >> 8,          3,
                                           handle & 0xff, (handle >> 8) & 0x0f, statusFailedToBeEstablished};
      memcpy(buffer, disconnect, sizeof disconnect);
      dropAtRead[controller] = 0;
      droppedByAir[controller] = 1;
      handling = controller;
      pthread_mutex_unlock(&delivery);
      return sizeof disconnect;
    }
    pthread_mutex_unlock(&delivery);
  }
  const ssize_t got = real(fd, buffer, size);
  controller = controllerOf(fd);
  if (controller < 0 || got <= 0) return got;
  pthread_mutex_lock(&delivery);
  handling = controller;
  commandRead(controller, buffer, (size_t)got);
  createConnectionRead(controller, buffer, (size_t)got);
  pthread_mutex_unlock(&delivery);
  return got;
}

// The reports a controller's scan heard before `firstHearing`, in the order
// btvirt wrote them (an advertisement before its scan response: the kernel
// pairs them so, and reports a scan response alone otherwise). One thread
// per controller delivers them. Guarded by `delivery`.
struct Held {
  struct Held* next;
  int fd;
  unsigned generation;
  size_t size;
  unsigned char packet[];
};
static struct Held* heldFirst[maxControllers];
static struct Held** heldLast[maxControllers];
static int delivering[maxControllers];

static void* deliverHeld(void* argument) {
  const int controller = (int)(intptr_t)argument;
  pthread_mutex_lock(&delivery);
  // A scan enabled again meanwhile hears later.
  while (monotonicNs() < hearsFrom[controller]) {
    const struct timespec due = {hearsFrom[controller] / 1000000000LL, hearsFrom[controller] % 1000000000LL};
    pthread_mutex_unlock(&delivery);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
    }
    pthread_mutex_lock(&delivery);
  }
  struct Held* held = heldFirst[controller];
  heldFirst[controller] = NULL;
  heldLast[controller] = &heldFirst[controller];
  delivering[controller] = 0;
  while (held) {
    struct Held* next = held->next;
    // What an earlier scan heard too late is not heard.
    if (held->generation == scanGeneration[controller]) (void)!write(held->fd, held->packet, held->size);
    free(held);
    held = next;
  }
  pthread_mutex_unlock(&delivery);
  return NULL;
}

// With `delivery` held: 1 if the report is now on its way from a thread.
static int holdFirstHearing(int fd, int controller, const unsigned char* packet, size_t size) {
  if (monotonicNs() >= hearsFrom[controller]) return 0;
  struct Held* held = malloc(sizeof *held + size);
  if (!held) return 0;
  *held = (struct Held){NULL, fd, scanGeneration[controller], size};
  memcpy(held->packet, packet, size);
  if (!delivering[controller]) {
    if (!startThread(deliverHeld, (void*)(intptr_t)controller)) {
      free(held);
      return 0;
    }
    delivering[controller] = 1;
  }
  if (!heldLast[controller]) heldLast[controller] = &heldFirst[controller];
  *heldLast[controller] = held;
  heldLast[controller] = &held->next;
  return 1;
}

// Each controller's public address, as btdev answers Read BD_ADDR (0x1009),
// least significant byte first. Guarded by `delivery`.
static unsigned char addressOf[maxControllers][6];
static int addressKnown[maxControllers];

static void learnAddress(int controller, const unsigned char* packet, size_t size) {
  if (size >= 13 && isEvent(packet, size, eventCommandComplete) && readHandle(packet + 4) == opReadBdAddr &&
      packet[6] == statusSuccess) {
    memcpy(addressOf[controller], packet + 7, 6);
    addressKnown[controller] = 1;
  }
}

// Whether the advertiser is a controller that is a link's peripheral now.
static int linkedPeripheral(const unsigned char* address) {
  for (int i = 0; i < maxLinks; ++i) {
    const int peripheral = links[i].peripheral;
    if (links[i].used && addressKnown[peripheral] && memcmp(addressOf[peripheral], address, 6) == 0) return 1;
  }
  return 0;
}

// A packet delivered to the controller's kernel `delayNs` from now, from a
// thread of its own.
struct Later {
  int fd;
  long long due;
  size_t size;
  unsigned char packet[];
};

static void* deliverLater(void* argument) {
  struct Later* later = argument;
  const struct timespec due = {later->due / 1000000000LL, later->due % 1000000000LL};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
  }
  pthread_mutex_lock(&delivery);
  (void)!write(later->fd, later->packet, later->size);
  pthread_mutex_unlock(&delivery);
  free(later);
  return NULL;
}

// With `delivery` held: 1 if the packet is on its way from a thread.
static int sendLater(int fd, const unsigned char* packet, size_t size, long long delayNs) {
  struct Later* later = malloc(sizeof *later + size);
  if (!later) return 0;
  *later = (struct Later){fd, monotonicNs() + delayNs, size};
  memcpy(later->packet, packet, size);
  if (startThread(deliverLater, later)) return 1;
  free(later);
  return 0;
}

// With a radio's timing: what is delivered to a controller's kernel later,
// in the order it was written, by one thread per controller. While any is
// queued, everything after it to that controller queues behind it.
// Guarded by `delivery`.
struct Queued {
  struct Queued* next;
  int fd;
  long long due;
  size_t size;
  unsigned char packet[];
};
static struct Queued* queuedFirst[maxControllers];
static struct Queued** queuedLast[maxControllers];
static long long queuedDue[maxControllers];
static pthread_cond_t queueWakes = PTHREAD_COND_INITIALIZER;

static void* deliverQueued(void* argument) {
  const int controller = (int)(intptr_t)argument;
  pthread_mutex_lock(&delivery);
  for (;;) {
    struct Queued* first = queuedFirst[controller];
    if (!first) {
      pthread_cond_wait(&queueWakes, &delivery);
      continue;
    }
    if (monotonicNs() < first->due) {
      const struct timespec due = {first->due / 1000000000LL, first->due % 1000000000LL};
      pthread_mutex_unlock(&delivery);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
      }
      pthread_mutex_lock(&delivery);
      continue;
    }
    queuedFirst[controller] = first->next;
    if (!first->next) queuedLast[controller] = &queuedFirst[controller];
    (void)!write(first->fd, first->packet, first->size);
    free(first);
  }
  return NULL;
}

// With `delivery` held: 1 if the packet is queued for `due` (or after what
// is queued before it).
static int enqueue(int controller, int fd, const unsigned char* packet, size_t size, long long due) {
  static int threads[maxControllers];
  if (!threads[controller]) {
    if (!startThread(deliverQueued, (void*)(intptr_t)controller)) return 0;
    threads[controller] = 1;
    queuedLast[controller] = &queuedFirst[controller];
  }
  struct Queued* queued = malloc(sizeof *queued + size);
  if (!queued) return 0;
  if (queuedFirst[controller] && due < queuedDue[controller]) due = queuedDue[controller];
  *queued = (struct Queued){NULL, fd, due, size};
  memcpy(queued->packet, packet, size);
  *queuedLast[controller] = queued;
  queuedLast[controller] = &queued->next;
  queuedDue[controller] = due;
  pthread_cond_broadcast(&queueWakes);
  return 1;
}

// With a radio's timing, when the packet reaches the controller's kernel:
// 0 for now. A link's Connection Complete waits for the peripheral's
// advertising event, ACL that crosses for the link's next connection event.
static long long dueWithTiming(int controller, int origin, const unsigned char* packet, size_t size) {
  const long long now = monotonicNs();
  if (size >= 5 && isConnectionComplete(packet, size) && packet[4] == statusSuccess && origin >= 0 &&
      linkDelayNs[origin] > 0)
    return now + linkDelayNs[origin];
  if (packet[0] == h4Acl && size >= 5 && origin >= 0 && origin != controller) {
    const struct Link* link = linkOf(controller, readHandle(packet + 1) & 0x0fff);
    if (!link || link->intervalNs <= 0) return 0;
    if (now <= link->anchorNs) return link->anchorNs;
    const long long events = (now - link->anchorNs + link->intervalNs - 1) / link->intervalNs;
    return link->anchorNs + events * link->intervalNs;
  }
  return 0;
}

// A Connection Update Complete on either end: the link's interval from now.
static void updateInterval(int controller, const unsigned char* packet, size_t size) {
  if (size < 9 || !isLeEvent(packet, size, leConnectionUpdateComplete) || packet[4] != statusSuccess) return;
  struct Link* link = linkOf(controller, readHandle(packet + 5) & 0x0fff);
  if (!link) return;
  link->intervalNs = readHandle(packet + 7) * 1250000LL;
  link->anchorNs = monotonicNs();
}

// btdev's answer to an attempt chosen to fail: LE (Enhanced) Connection
// Complete, failed, for the address nobody has. It is given the real
// peer's address and 0x3E, and sent when a real controller would.
static int failedAttempt(int fd, int controller, unsigned char* packet, size_t size) {
  struct Failing* f = &failing[controller];
  if (!f->armed || size < 15 || !isConnectionComplete(packet, size) || packet[4] == statusSuccess ||
      memcmp(packet + 9, nobody, 6) != 0)
    return 0;
  f->armed = 0;
  packet[4] = statusFailedToBeEstablished;
  memcpy(packet + 9, f->peer, 6);
  return sendLater(fd, packet, size, f->delayNs);
}

// What an attempt refused at the link limit does to btdev's answers: its
// Command Status says 0x09; its failed Connection Complete is not heard (1).
static int refusedAtLimit(int controller, unsigned char* packet, size_t size) {
  if (!overLimit[controller] || packet[0] != h4Event || size < 7) return 0;
  if (isEvent(packet, size, eventCommandStatus) && createsConnection(readHandle(packet + 5))) {
    packet[3] = statusConnectionLimitExceeded;
    return 0;
  }
  if (size >= 15 && isConnectionComplete(packet, size) && memcmp(packet + 9, nobody, 6) == 0) {
    overLimit[controller] = 0;
    return 1;
  }
  return 0;
}

// What a link that drops at once does to a packet btdev writes: 1 if it is
// not heard. Its central's kernel never sent the HCI Disconnect, so it does
// not hear that command's status, and hears the link end with 0x3E, not as
// ended by its own host; nothing crosses the link.
static int droppedLink(int controller, unsigned char* packet, size_t size) {
  if (droppedByAir[controller] && size >= 7 && isEvent(packet, size, eventCommandStatus) &&
      readHandle(packet + 5) == opDisconnect)
    return 1;
  if (droppedByAir[controller] && size >= 7 && isEvent(packet, size, eventDisconnectionComplete)) {
    droppedByAir[controller] = 0;
    if (packet[3] != statusSuccess) return 1;  // btdev had no such link any more
    packet[6] = statusFailedToBeEstablished;
    return 0;
  }
  if (packet[0] == h4Acl && size >= 5 && handling >= 0 && handling != controller) {
    const struct Link* link = linkOf(controller, readHandle(packet + 1) & 0x0fff);
    return link && link->drops;
  }
  return 0;
}

// One HCI event: H4 type 0x04, event code, length, parameters. Returns 0 when
// the controller must not hear it.
static int rewrite(int controller, unsigned char* packet, size_t size) {
  learnAddress(controller, packet, size);
  if (!isAdvertisingReport(packet, size)) return 1;
  const unsigned char subevent = packet[3];
  int rssi = defaultRssi;
  if (subevent == leAdvertisingReport && size >= 14) {
    // num(1) type(1) addr_type(1) addr(6) len(1) data(len) rssi(1)
    const size_t length = packet[13];
    if (size < 15 + length) return 1;
    if (linkedPeripheral(packet + 7) || !hears(controller, packet + 7, &rssi)) return 0;
    packet[14 + length] = (unsigned char)(signed char)rssi;
  } else if (subevent == leExtendedAdvertisingReport && size >= 30) {
    // num(1) type(2) addr_type(1) addr(6) phy(1) phy2(1) sid(1) tx(1) rssi(1) ...
    if (linkedPeripheral(packet + 8) || !hears(controller, packet + 8, &rssi)) return 0;
    packet[18] = (unsigned char)(signed char)rssi;
  }
  return 1;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static ssize_t (*real)(int, const struct iovec*, int);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "writev");
  const int controller = controllerOf(fd);
  if (controller < 0) return real(fd, iov, count);
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += iov[i].iov_len;
  unsigned char* packet = malloc(size ? size : 1);
  if (!packet) return real(fd, iov, count);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    memcpy(packet + at, iov[i].iov_base, iov[i].iov_len);
    at += iov[i].iov_len;
  }
  ssize_t written = (ssize_t)size;
  pthread_mutex_lock(&delivery);
  if (completesScanEnable(packet, size)) {
    hearsFrom[controller] = monotonicNs() + firstHearing;
    ++scanGeneration[controller];
    if (packet[6] == statusSuccess) {  // its status
      filtersDuplicates[controller] = asksToFilter[controller];
      heardCount[controller] = 0;
    }
  }
  translate(controller, handling, packet, size);
  if (unplugged[controller]) {  // nobody hears a controller that is not plugged in
    pthread_mutex_unlock(&delivery);
    free(packet);
    return written;
  }
  // A link whose other end was pulled out ends by the supervision timeout.
  if (handling >= 0 && handling != controller && unplugged[handling] && size >= 7 &&
      isEvent(packet, size, eventDisconnectionComplete) && sendLater(fd, packet, size, silentFor[controller])) {
    pthread_mutex_unlock(&delivery);
    free(packet);
    return written;
  }
  if (refusedAtLimit(controller, packet, size) || failedAttempt(fd, controller, packet, size)) {
    pthread_mutex_unlock(&delivery);
    free(packet);
    return written;
  }
  if (droppedLink(controller, packet, size)) {
    pthread_mutex_unlock(&delivery);
    free(packet);
    return written;
  }
  updateInterval(controller, packet, size);
  // With a radio's timing, what must wait waits, and what follows it queues behind.
  long long due = realTimingNow ? dueWithTiming(controller, handling, packet, size) : 0;
  if (size >= 7 && isEvent(packet, size, eventDisconnectionComplete) && dropDueNs[controller]) {
    if (dropDueNs[controller] > due) due = dropDueNs[controller];
    dropDueNs[controller] = 0;
  }
  const int report = isAdvertisingReport(packet, size);
  if (rewrite(controller, packet, size) && !(report && reportedBefore(controller, packet, size)) &&
      !(report && holdFirstHearing(fd, controller, packet, size))) {
    if (!((due > 0 || queuedFirst[controller]) && enqueue(controller, fd, packet, size, due)))
      written = write(fd, packet, size);
  }
  pthread_mutex_unlock(&delivery);
  free(packet);
  return written;
}

// With `delivery` held: the controller plugged in. The kernel makes a new
// controller of it, and btvirt's loop watches the new descriptor as it
// watched the socket.
static void plugIn(int controller) {
  const int fd = realOpen("/dev/vhci", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const unsigned char make[2] = {0xff, 0x00};  // vendor packet: a primary controller
  unsigned char made[4];
  // The kernel answers within the write; read here, btvirt never sees it.
  if (write(fd, make, sizeof make) != (ssize_t)sizeof make || read(fd, made, sizeof made) != (ssize_t)sizeof made) {
    close(fd);
    return;
  }
  const int own = controllerFds[controller];
  dup2(fd, own);
  close(fd);
  close(socketPeer[controller]);
  socketPeer[controller] = 0;
  unplugged[controller] = 0;
  if (watchedBy[controller]) epoll_ctl(watchedBy[controller], EPOLL_CTL_ADD, own, &watchedFor[controller]);
}

// With `delivery` held: the controller pulled out, with its links up.
static void pullOut(int controller) {
  const int own = controllerFds[controller];
  if (standIn(controller, own) < 0) return;  // closing /dev/vhci takes the kernel's controller away
  unplugged[controller] = 1;
  if (watchedBy[controller]) epoll_ctl(watchedBy[controller], EPOLL_CTL_ADD, own, &watchedFor[controller]);
  for (int i = 0; i < maxLinks; ++i) {
    const struct Link* link = &links[i];
    if (!link->used || (link->central != controller && link->peripheral != controller)) continue;
    const unsigned handle = handleOn(link, controller);
    const int peer = link->central == controller ? link->peripheral : link->central;
    silentFor[peer] = link->supervisionNs;
    // HCI Disconnect of the link, reason 0x08: btdev ends both of its ends,
    // and the peer's kernel hears a supervision timeout, once it has passed.
    const unsigned char disconnect[7] = {h4Command,     opDisconnect & 0xff,  opDisconnect >> 8,       3,
                                         handle & 0xff, (handle >> 8) & 0x0f, reasonSupervisionTimeout};
    (void)!write(socketPeer[controller], disconnect, sizeof disconnect);
  }
}

static void* followPlugs(void* unused) {
  (void)unused;
  for (;;) {
    const struct timespec pause = {0, 50 * 1000 * 1000};
    while (nanosleep(&pause, NULL) < 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&delivery);
    const struct Air* now = air();
    realTimingNow = now->realTiming;
    for (int i = 0; i < controllers; ++i) {
      if (now->unplugged[i] && !unplugged[i]) pullOut(i);
      if (!now->unplugged[i] && unplugged[i]) plugIn(i);
    }
    pthread_mutex_unlock(&delivery);
  }
  return NULL;
}

static void startPlugging(void) {
  static int started;
  if (started) return;
  started = startThread(followPlugs, NULL);
}
