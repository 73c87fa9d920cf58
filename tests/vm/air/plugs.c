#include "plugs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "delivery.h"
#include "hci.h"
#include "links.h"

// Per controller: plugged in or not; the air's end of the socket that
// stands in for /dev/vhci; btvirt's epoll descriptor (or 0) and what it
// watches for; how long its peer of a controller pulled out stays silent
// before the link's supervision timeout ends it.
static int unplugged[maxControllers];
static int socketPeer[maxControllers];
static int watchedBy[maxControllers];
static struct epoll_event watchedFor[maxControllers];
static long long silentFor[maxControllers];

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

int heldBackOpen(int controller) {
  pthread_mutex_lock(&delivery);
  const int held = air()->unplugged[controller];
  int fd = -1;
  if (held) {
    fd = standIn(controller, -1);
    // vhci's answer to the request to make it: vendor packet, type, index.
    const unsigned char made[4] = {0xff, 0x00, (unsigned char)controller, 0x00};
    if (fd >= 0) (void)!write(socketPeer[controller], made, sizeof made);
    unplugged[controller] = 1;
  }
  pthread_mutex_unlock(&delivery);
  return held ? fd : -2;
}

void watched(int controller, int epfd, const struct epoll_event* event) {
  watchedBy[controller] = epfd;
  watchedFor[controller] = *event;
}

// The kernel makes a new controller of it, and btvirt's loop watches the
// new descriptor as it watched the socket.
static void plugIn(int controller) {
  const int fd = realOpen("/dev/vhci", O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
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

// HCI Disconnect of the link, reason 0x08: btdev ends both of its ends, and
// the peer's kernel hears a supervision timeout, once it has passed.
static void endBySupervisionTimeout(const struct Link* link, int controller) {
  const unsigned handle = handleOn(link, controller);
  const int peer = link->central == controller ? link->peripheral : link->central;
  silentFor[peer] = link->supervisionNs;
  const unsigned char disconnect[7] = {h4Command,     opDisconnect & 0xff,  opDisconnect >> 8,       3,
                                       handle & 0xff, (handle >> 8) & 0x0f, reasonSupervisionTimeout};
  (void)!write(socketPeer[controller], disconnect, sizeof disconnect);
}

// The controller pulled out, with its links up.
static void pullOut(int controller) {
  const int own = controllerFds[controller];
  if (standIn(controller, own) < 0) return;  // closing /dev/vhci takes the kernel's controller away
  unplugged[controller] = 1;
  if (watchedBy[controller]) epoll_ctl(watchedBy[controller], EPOLL_CTL_ADD, own, &watchedFor[controller]);
  forEachLinkOf(controller, endBySupervisionTimeout);
}

void followPlugs(const struct Air* now) {
  for (int i = 0; i < controllers; ++i) {
    if (now->unplugged[i] && !unplugged[i]) pullOut(i);
    if (!now->unplugged[i] && unplugged[i]) plugIn(i);
  }
}

enum Verdict unpluggedUnheard(struct Outgoing* out) { return unplugged[out->controller] ? unheard : onward; }

enum Verdict supervisionTimeout(struct Outgoing* out) {
  if (!crossing(out) || !unplugged[out->origin] || out->size < 7) return onward;
  const long long due = monotonicNs() + silentFor[out->controller];
  return deliverAside(out->controller, out->fd, out->packet, out->size, due, NULL, 0) ? taken : onward;
}
