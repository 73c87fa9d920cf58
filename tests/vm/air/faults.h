// What goes wrong on the air as on a real radio: connects that fail to be
// established, links that drop as they are made, a controller's link limit.
//
// Connects that fail (the peripheral missed the connect request, or its
// first packets were lost): btdev makes every link it is asked for at once.
// With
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
// command is taken and the link fails to be established (0x3E).
#pragma once

#include "air.h"

// All with `delivery` held.
// Kernel to btdev: an LE (Extended) Create Connection past the link limit
// or chosen to fail gets a peer address nobody has; each attempt draws when
// its link is made, with a radio's timing.
void attemptRead(int controller, unsigned char* packet, size_t size);
// What btdev reads next from the controller in place of the kernel's: the
// HCI Disconnect of a link that drops at once. Its length, or 0.
size_t disconnectToRead(int controller, unsigned char* buffer, size_t size);

// btdev to the kernel, stage by stage.
enum Verdict dropArmed(struct Outgoing* out);       // a link made to drop: btdev ends it at its next read
enum Verdict dropEndsLate(struct Outgoing* out);    // ... and both ends hear it six events after it was made
enum Verdict refusedAtLimit(struct Outgoing* out);  // 0x09, and its failed answer unheard
enum Verdict failedAttempt(struct Outgoing* out);   // 0x3E, for the real peer, when a radio would say it
enum Verdict droppedLink(struct Outgoing* out);     // the air's own Disconnect unheard; nothing crosses
enum Verdict dropDue(struct Outgoing* out);         // the drop's Disconnection Complete at its time
