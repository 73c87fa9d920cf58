// Preloaded into btvirt inside the test VM: the "air" between its emulated
// controllers. This unit holds the calls it interposes (open, epoll_ctl,
// read and writev on /dev/vhci) and the stages a packet passes on its way
// between a controller's kernel and btdev; each concern is a unit of its
// own:
//   reports.c   advertising reports: RSSI, who hears whom, the duplicate
//               filter, the scan's first moment
//   links.c     the link table: handles on either end, a radio's timing
//   faults.c    connects that fail or drop as made, a link limit
//   plugs.c     controllers plugged in and pulled out
//   delivery.c  what reaches a kernel later, one queue per controller
//   air_file.c  the air file, hci.h the packets
//
// The air file ($KAVREL_VM_AIR, read into one snapshot whenever it has
// changed) holds lines
//     cN deaf              controller N hears no advertisement at all
//     cN AA:BB:..:FF -60   controller N hears that address at -60 dBm
//     * AA:BB:..:FF -60    every controller does
//     * AA:BB:..:FF silent nobody hears that address (a display switched off)
//     * AA:BB:..:FF interval MS   its advertising interval (100 ms unless set)
//     * timing real        links with a radio's timing (real_bluez.py writes
//                          it unless a test asks for btdev's instant links)
// and those each unit describes; anything not listed is heard at -55 dBm.
// Controllers are numbered in the order btvirt opens /dev/vhci, from 0.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "air.h"
#include "delivery.h"
#include "faults.h"
#include "hci.h"
#include "links.h"
#include "plugs.h"
#include "reports.h"

#define AIR_EXPORTED __attribute__((visibility("default")))

// The controller whose packet btvirt is handling: the one it read last.
// Guarded by `delivery`.
static int handling = -1;

// Kernel to btdev, by command: what the air must know of it, row by row in
// order (a row may change the command on its way to btdev).
struct Asked {
  unsigned opcode;
  void (*read)(int controller, unsigned char* packet, size_t size);
};
static const struct Asked fromKernel[] = {
    {opLeSetScanEnable, scanEnableRead},
    {opLeSetExtendedScanEnable, scanEnableRead},
    {opReset, resetRead},
    {opLeCreateConnection, connectRead},  // the supervision timeout, then the attempt's fate
    {opLeCreateConnection, attemptRead},
    {opLeExtendedCreateConnection, connectRead},
    {opLeExtendedCreateConnection, attemptRead},
};

// btdev to the kernel, by packet type and event code (0: any), in order:
// each stage may change the packet, set when it is due, keep it from the
// kernel or take it to deliver later.
struct Stage {
  unsigned char type, event;
  enum Verdict (*run)(struct Outgoing* out);
};
static const struct Stage toKernel[] = {
    {h4Event, eventCommandComplete, scanEnabled},
    {h4Acl, 0, aclCrossed},
    {h4Event, eventDisconnectionComplete, dropEndsLate},
    {h4Event, eventDisconnectionComplete, linkEnded},
    {h4Event, eventLeMeta, linkEventCrossed},
    {h4Event, eventLeMeta, dropArmed},
    {0, 0, unpluggedUnheard},
    {h4Event, eventDisconnectionComplete, supervisionTimeout},
    {h4Event, 0, refusedAtLimit},
    {h4Event, eventLeMeta, failedAttempt},
    {0, 0, droppedLink},
    {h4Event, eventLeMeta, intervalUpdated},
    {0, 0, linkTiming},
    {h4Event, eventDisconnectionComplete, dropDue},
    {h4Event, eventCommandComplete, addressLearned},
    {h4Event, eventLeMeta, reportHeard},
    {h4Event, eventLeMeta, duplicate},
    {h4Event, eventLeMeta, heardLater},
};

static int takes(const struct Stage* stage, const unsigned char* packet, size_t size) {
  if (stage->type && packet[0] != stage->type) return 0;
  return !stage->event || (size >= 4 && packet[1] == stage->event);
}

// Every 50 ms: the air file's plugs and timing, as it now says.
static void* followAir(void* unused) {
  (void)unused;
  for (;;) {
    const struct timespec pause = {0, 50 * 1000 * 1000};
    while (nanosleep(&pause, NULL) < 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&delivery);
    const struct Air* now = air();
    followTiming(now);
    followPlugs(now);
    pthread_mutex_unlock(&delivery);
  }
  return NULL;
}

AIR_EXPORTED int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (strcmp(path, "/dev/vhci") != 0 || controllers >= maxControllers) return realOpen(path, flags, mode);
  const int controller = controllers;
  int fd = heldBackOpen(controller);
  if (fd == -2) fd = realOpen(path, flags, mode);
  if (fd >= 0) controllerFds[controllers++] = fd;
  static int following;
  if (!following) following = startThread(followAir, NULL);
  return fd;
}

AIR_EXPORTED int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  static int (*real)(int, int, int, struct epoll_event*);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "epoll_ctl");
  const int controller = controllerOf(fd);
  if (controller >= 0 && event && (op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD)) watched(controller, epfd, event);
  return real(epfd, op, fd, event);
}

AIR_EXPORTED ssize_t read(int fd, void* buffer, size_t size) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "read");
  int controller = controllerOf(fd);
  if (controller >= 0) {
    pthread_mutex_lock(&delivery);
    const size_t injected = disconnectToRead(controller, buffer, size);
    if (injected) handling = controller;
    pthread_mutex_unlock(&delivery);
    if (injected) return (ssize_t)injected;
  }
  const ssize_t got = real(fd, buffer, size);
  controller = controllerOf(fd);
  if (controller < 0 || got <= 0) return got;
  unsigned char* packet = buffer;
  pthread_mutex_lock(&delivery);
  handling = controller;
  if (isCommand(packet, (size_t)got)) {
    const unsigned opcode = readHandle(packet + 1);
    for (size_t i = 0; i < sizeof fromKernel / sizeof fromKernel[0]; ++i) {
      if (fromKernel[i].opcode == opcode) fromKernel[i].read(controller, packet, (size_t)got);
    }
  }
  pthread_mutex_unlock(&delivery);
  return got;
}

AIR_EXPORTED ssize_t writev(int fd, const struct iovec* iov, int count) {
  static ssize_t (*real)(int, const struct iovec*, int);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "writev");
  const int controller = controllerOf(fd);
  if (controller < 0) return real(fd, iov, count);
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += iov[i].iov_len;
  if (size < 2) return real(fd, iov, count);
  unsigned char* packet = malloc(size);
  if (!packet) return real(fd, iov, count);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    memcpy(packet + at, iov[i].iov_base, iov[i].iov_len);
    at += iov[i].iov_len;
  }
  ssize_t written = (ssize_t)size;
  pthread_mutex_lock(&delivery);
  struct Outgoing out = {controller, handling, fd, packet, size, 0, NULL};
  enum Verdict verdict = onward;
  for (size_t i = 0; verdict == onward && i < sizeof toKernel / sizeof toKernel[0]; ++i) {
    if (takes(&toKernel[i], packet, size)) verdict = toKernel[i].run(&out);
  }
  if (verdict == onward) written = deliverInLine(controller, fd, packet, size, out.due);
  pthread_mutex_unlock(&delivery);
  free(packet);
  return written;
}
