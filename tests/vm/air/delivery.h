// How a packet reaches a controller's kernel later than btvirt writes it:
// one queue per controller, in the order of when each packet is due, and
// one thread per controller that delivers them.
//
// A packet in line holds back what follows it to that controller (a radio's
// timing: a link's packets cross at its connection events, in the order
// sent). A packet aside is delivered at its time and holds back nothing (a
// failed attempt's answer, a supervision timeout, a report the scan hears
// a moment after it was enabled).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "air_file.h"

// With `delivery` held: the packet written to the kernel now, unless it is
// due later (`due` > 0, monotonic ns) or something is in line before it; then
// it queues in line, at its time or just after what is before it.
// Returns what the write returned, or the packet's size once queued.
ssize_t deliverInLine(int controller, int fd, const unsigned char* packet, size_t size, long long due);
// With `delivery` held: 1 if the packet is queued aside, to be delivered at
// `due`, and only if `*watch` still reads `expected` then (`watch` NULL:
// whatever happens meanwhile); 0 if it could not be queued.
int deliverAside(int controller, int fd, const unsigned char* packet, size_t size, long long due, const unsigned* watch,
                 unsigned expected);
