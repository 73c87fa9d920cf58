// The link table: each link as btdev keeps it, its handle on either end,
// and its timing.
//
// Handles. btdev's conn_link gives each end of a link the first free handle
// from 42 on its own controller (conn_new), so a central's second link is 43
// while its peripheral's only one is 42. Yet le_conn_complete and
// le_ext_conn_complete tell the peripheral the central's handle, and
// send_acl, the connection update, the parameter request, the LTK request
// and ext_adv_term's Advertising Set Terminated pass the sender's handle on
// to the other end; only the events of a controller's own link
// (disconnection, encryption, completed packets, command returns) carry its
// own (emulator/btdev.c, BlueZ 5.66 to 5.82). Here each kernel is told, and
// given, the handle of its own end: what crosses from one controller to the
// other has its handle translated. btvirt handles one controller's packet
// at a time, so whatever it writes to another controller meanwhile came
// from that one.
//
// A radio's timing, with `* timing real` in the air file: btdev makes a
// link the instant the central asks and carries each packet the instant it
// is sent. A real link is made at the peripheral's next advertising event,
// and carries data only at its connection events. So a link's Connection
// Complete reaches both kernels once a draw from the peripheral's
// advertising interval has passed, and each ACL packet that crosses is
// delivered at the link's next connection event, counted from the link's
// making at the interval it was made with or last updated to.
#pragma once

#include "air.h"

struct Link {
  int used, central, peripheral;
  unsigned centralHandle, peripheralHandle;
  long long supervisionNs;  // the supervision timeout the central asked for
  long long anchorNs;       // its first connection event (monotonic)
  long long intervalNs;     // between its connection events
  int drops;                // made to drop at once
};

// What a central's LE (Extended) Create Connection asked for its next link,
// kept until the link is made.
struct NextLink {
  long long supervisionNs;
  long long delayNs;  // with a radio's timing, how long after it the link is made
  int drops;          // it drops at once
};

// All with `delivery` held.
struct NextLink* nextLinkOf(int central);
struct Link* linkOf(int controller, unsigned handle);
unsigned handleOn(const struct Link* link, int controller);
// How many links the controller is the central of.
unsigned centralLinks(int controller);
// Calls `each` for every link the controller is an end of.
void forEachLinkOf(int controller, void (*each)(const struct Link* link, int controller));
// The air file's `* timing real`, as the air's follower last read it.
void followTiming(const struct Air* now);
int realTiming(void);

// Kernel to btdev: HCI Reset drops every link of the controller; LE
// (Extended) Create Connection asks for a supervision timeout.
void resetRead(int controller, unsigned char* packet, size_t size);
void connectRead(int controller, unsigned char* packet, size_t size);

// btdev to the kernel, stage by stage.
enum Verdict aclCrossed(struct Outgoing* out);        // its handle translated
enum Verdict linkEnded(struct Outgoing* out);         // Disconnection Complete of its own end
enum Verdict linkEventCrossed(struct Outgoing* out);  // a link made; handles translated
enum Verdict intervalUpdated(struct Outgoing* out);   // Connection Update Complete on either end
enum Verdict linkTiming(struct Outgoing* out);        // when it is due with a radio's timing
enum Verdict addressLearned(struct Outgoing* out);    // Read BD_ADDR's answer
// Whether the advertiser is a controller that is a link's peripheral now.
int linkedPeripheral(const unsigned char* address);
