// What every unit of the air shares: the one lock, the controllers as
// btvirt opened them, the clock, the log.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include "air_file.h"

// Guards everything the units keep, and every write to a controller's
// kernel: btvirt's loop and the air's own threads never deliver out of
// order.
extern pthread_mutex_t delivery;
// btvirt's descriptor of each controller, in the order it opened
// /dev/vhci, and how many it opened.
extern int controllerFds[maxControllers];
extern int controllers;

// The controller whose descriptor is `fd`, or -1.
int controllerOf(int fd);
// Monotonic time in ns.
long long monotonicNs(void);
// A thread of the air's own, detached: 0 if it could not be made.
int startThread(void* (*run)(void*), void* argument);
// One line to $KAVREL_VM_AIR_LOG, after the wall-clock time.
void logAir(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The C library's open, past the air's own.
int realOpen(const char* path, int flags, mode_t mode);

struct Link;

// A packet btvirt writes to a controller's kernel, as the stages of its way
// see it: the controller it goes to, the one whose packet btvirt is handling
// (-1: none), and when it is due (0: now).
struct Outgoing {
  int controller, origin, fd;
  unsigned char* packet;
  size_t size;
  long long due;
  struct Link* made;  // the link this packet made, once the link table has seen it
};
// A stage's verdict: the packet goes on to the next stage, or nobody hears
// it, or a stage has taken it to deliver later.
enum Verdict { onward, unheard, taken };
// Whether btvirt is forwarding the packet from another controller.
static inline int crossing(const struct Outgoing* out) { return out->origin >= 0 && out->origin != out->controller; }
