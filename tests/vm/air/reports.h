// Advertising reports on their way to a scanning kernel: heard at the RSSI
// the air file gives (btvirt reports every advertisement with RSSI 127,
// "not available", which bluetoothd drops under a discovery filter with an
// RSSI threshold), or not at all by a deaf controller, from a display
// switched off or from one that is linked.
//
// A display holds one link and stops advertising while it is linked; btdev
// stops advertising as a link is made, but the peripheral's host switches it
// on again, as for a peripheral that takes more links, so its reports are
// kept from every scanner while its controller is a link's peripheral.
//
// btvirt reports every advertiser in the same instant as it completes the
// command that enables a scan; a real controller hears an advertiser only
// at its next advertising event, some time later. In that instant the
// kernel has not yet counted its discovery as started and drops the report.
// So a report that follows a scan enable is delivered once the scan has been
// on for a moment (20 ms), in the order btvirt wrote it (an advertisement
// before its scan response: the kernel pairs them so). If that controller's
// scan is enabled or disabled again meanwhile, the report is not delivered,
// as the advertiser was not heard in time.
//
// Duplicates, a fault of btdev mended here (emulator/btdev.c, BlueZ 5.66 to
// 5.82): a controller that scans with the duplicate filter on (the kernel
// always asks for it) reports each advertiser once per scan enable. btdev
// keeps the flag (le_filter_dup) but never reads it: each time any
// controller switches its advertising on again (the kernel does so at every
// scan start, to set a new random address), le_set_adv_enable_complete
// reports it at once to every scanner. The duplicate filter is kept here.
#pragma once

#include "air.h"

// All with `delivery` held.
// Kernel to btdev: LE Set (Extended) Scan Enable, and whether it asks for
// the duplicate filter.
void scanEnableRead(int controller, unsigned char* packet, size_t size);
// btdev to the kernel, stage by stage.
enum Verdict scanEnabled(struct Outgoing* out);  // its Command Complete: the scan starts anew
enum Verdict reportHeard(struct Outgoing* out);  // at its RSSI, or not at all
enum Verdict duplicate(struct Outgoing* out);    // reported once per scan enable
enum Verdict heardLater(struct Outgoing* out);   // the scan's first moment
