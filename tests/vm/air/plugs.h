// A dongle plugged in or pulled out: btvirt makes every controller at start
// and keeps it, so the air does what the USB port would. With
//     cN unplugged         controller N is not plugged in
// in the air file, a controller listed so when btvirt opens it is held
// back: btvirt gets a socket in place of /dev/vhci, and the kernel has no
// such controller. Once the line goes, the air opens /dev/vhci for it and
// puts that in the socket's place, under btvirt's own descriptor and event
// loop, and the kernel finds a new controller. When the line comes, the
// descriptor is swapped back for a socket: the kernel loses the controller
// at once, and each of its links is ended as a real radio ends it, by the
// peer's supervision timeout (reason 0x08): btdev is told to disconnect
// them, so its own state stays whole, and the peer's kernel hears the
// timeout once the supervision timeout the link was made with has passed.
// A display that loses power is pulled out so too.
#pragma once

#include <sys/epoll.h>

#include "air.h"

// As btvirt opens /dev/vhci for `controller`: if the air file has the
// controller unplugged, a socket standing in for it (-1 if none could be
// made); -2 if it is plugged in.
int heldBackOpen(int controller);
// What btvirt's event loop watches the controller's descriptor for (to
// watch the new one the same way).
void watched(int controller, int epfd, const struct epoll_event* event);
// With `delivery` held: each controller plugged in or pulled out as the air
// file now says.
void followPlugs(const struct Air* now);

// btdev to the kernel, stage by stage.
enum Verdict unpluggedUnheard(struct Outgoing* out);    // nobody hears a controller not plugged in
enum Verdict supervisionTimeout(struct Outgoing* out);  // a link whose other end was pulled out
