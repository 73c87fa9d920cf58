/*
 * Keeps packets back until they are due. Both entry points go through enqueue, which starts the
 * controller's thread on first use, sorts the packet into that controller's list and signals;
 * deliverQueued sleeps until the head is due, then writes and frees it. The thread gives up
 * `delivery` only while it waits, so callers holding the lock see queue and counters agree.
 */
#include "delivery.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "air.h"

struct Queued {
  struct Queued* next;
  int fd;
  long long due;
  int inLine;
  const unsigned* watch;
  unsigned expected;
  size_t size;
  unsigned char packet[];
};

// Per controller, guarded by `delivery`: its queue, in the order due (in
// the order queued where two are due alike); how many of them are in line,
// and when the last in line is due; whether its thread runs.
static struct Queued* queued[maxControllers];
static int inLine[maxControllers];
static long long lastInLineDue[maxControllers];
static int running[maxControllers];
static pthread_cond_t wakes[maxControllers];
static pthread_once_t wakesMade = PTHREAD_ONCE_INIT;

static void makeWakes(void) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Due times are monotonic ns; against the default realtime clock they would be long past, and
  // the timed wait would spin.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  for (int i = 0; i < maxControllers; ++i) pthread_cond_init(&wakes[i], &attributes);
  pthread_condattr_destroy(&attributes);
}

static void* deliverQueued(void* argument) {
  const int controller = (int)(intptr_t)argument;
  pthread_mutex_lock(&delivery);
  for (;;) {
    // Looked up again after every wait, as the head may have changed while the lock was released.
    struct Queued* first = queued[controller];
    if (!first) {
      pthread_cond_wait(&wakes[controller], &delivery);
      continue;
    }
    if (monotonicNs() < first->due) {
      // Woken too by a packet queued before it.
      const struct timespec due = {first->due / 1000000000LL, first->due % 1000000000LL};
      (void)pthread_cond_timedwait(&wakes[controller], &delivery, &due);
      continue;
    }
    queued[controller] = first->next;
    if (first->inLine) --inLine[controller];
    // `watch` is read only now, so what it points to must outlive the entry; on a mismatch the
    // packet is dropped unwritten.
    if (!first->watch || *first->watch == first->expected) (void)!write(first->fd, first->packet, first->size);
    free(first);
  }
  return NULL;
}

static int enqueue(int controller, int fd, const unsigned char* packet, size_t size, long long due, int line,
                   const unsigned* watch, unsigned expected) {
  pthread_once(&wakesMade, makeWakes);
  // Marked running only once started, so a failed start is tried again with the next packet.
  if (!running[controller]) {
    if (!startThread(deliverQueued, (void*)(intptr_t)controller)) return 0;
    running[controller] = 1;
  }
  struct Queued* entry = malloc(sizeof *entry + size);
  if (!entry) return 0;
  *entry = (struct Queued){NULL, fd, due, line, watch, expected, size};
  memcpy(entry->packet, packet, size);
  // Passes equal times too: with 5, 9 queued, a new 9 goes last and a 7 between them.
  struct Queued** at = &queued[controller];
  while (*at && (*at)->due <= due) at = &(*at)->next;
  entry->next = *at;
  *at = entry;
  if (line) {
    ++inLine[controller];
    lastInLineDue[controller] = due;
  }
  pthread_cond_signal(&wakes[controller]);
  return 1;
}

ssize_t deliverInLine(int controller, int fd, const unsigned char* packet, size_t size, long long due) {
  // With the last in line due at 500, a packet due at 0 is moved to 500 and lands behind it.
  if (inLine[controller] && due < lastInLineDue[controller]) due = lastInLineDue[controller];
  if ((due > 0 || inLine[controller]) && enqueue(controller, fd, packet, size, due, 1, NULL, 0)) return (ssize_t)size;
  return write(fd, packet, size);
}

int deliverAside(int controller, int fd, const unsigned char* packet, size_t size, long long due, const unsigned* watch,
                 unsigned expected) {
  return enqueue(controller, fd, packet, size, due, 0, watch, expected);
}
