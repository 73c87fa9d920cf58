/*
 * Carries a scan's state from the kernel's enable command to the reports that follow it. The
 * filter wish is noted as the command is read and takes effect only with btdev's Command Complete.
 * Each report then gets its RSSI, passes the duplicate filter and may be held back, in that order,
 * so one that goes unheard takes no place in the filter and can still pass later.
 */
#include "reports.h"

#include <string.h>

#include "delivery.h"
#include "hci.h"
#include "links.h"

enum { maxHeard = 64 };
static const long long firstHearing = 20 * 1000 * 1000;  // ns

// Per controller: when its scan hears a first report (monotonic ns), and
// how often its scan changed.
static long long hearsFrom[maxControllers];
static unsigned scanGeneration[maxControllers];
// The duplicate filter: per controller, whether its scan filters, and the
// advertisers (report type, address type, address) reported since it was
// enabled.
struct Advertiser {
  // Nine bytes fit the extended form (2+1+6); the legacy form fills eight and leaves the last
  // zero.
  unsigned char key[9];
};
static int filtersDuplicates[maxControllers], asksToFilter[maxControllers];
static struct Advertiser heardSince[maxControllers][maxHeard];
static int heardCount[maxControllers];

void scanEnableRead(int controller, unsigned char* packet, size_t size) {
  // Enable and filter flags: a command that switches the scan off asks for no filter, whatever its
  // second flag.
  if (size >= 6) asksToFilter[controller] = packet[4] && packet[5];
}

enum Verdict scanEnabled(struct Outgoing* out) {
  if (!completesScanEnable(out->packet, out->size)) return onward;
  const int controller = out->controller;
  hearsFrom[controller] = monotonicNs() + firstHearing;
  ++scanGeneration[controller];
  // A refused command leaves the filter and its list as they were.
  if (out->packet[6] == statusSuccess) {  // its status
    filtersDuplicates[controller] = asksToFilter[controller];
    heardCount[controller] = 0;
  }
  return onward;
}

enum Verdict reportHeard(struct Outgoing* out) {
  unsigned char* packet = out->packet;
  const size_t size = out->size;
  if (!isAdvertisingReport(packet, size)) return onward;
  int rssi = defaultRssi;
  if (packet[3] == leAdvertisingReport && size >= 14) {
    // num(1) type(1) addr_type(1) addr(6) len(1) data(len) rssi(1)
    const size_t length = packet[13];
    // The RSSI follows the data: with 31 bytes of data it is at index 45, so the packet needs 46.
    if (size < 15 + length) return onward;
    if (linkedPeripheral(packet + 7) || !hears(out->controller, packet + 7, &rssi)) return unheard;
    // Two's complement in one byte: -60 is stored as 0xC4.
    packet[14 + length] = (unsigned char)(signed char)rssi;
  } else if (packet[3] == leExtendedAdvertisingReport && size >= 30) {
    // num(1) type(2) addr_type(1) addr(6) phy(1) phy2(1) sid(1) tx(1) rssi(1) ...
    if (linkedPeripheral(packet + 8) || !hears(out->controller, packet + 8, &rssi)) return unheard;
    packet[18] = (unsigned char)(signed char)rssi;
  }
  return onward;
}

enum Verdict duplicate(struct Outgoing* out) {
  const unsigned char* packet = out->packet;
  const size_t size = out->size;
  const int controller = out->controller;
  if (!filtersDuplicates[controller]) return onward;
  struct Advertiser advertiser = {{0}};
  if (isLeEvent(packet, size, leAdvertisingReport) && size >= 13) {
    // The report type is part of the key, so an advertisement does not suppress its scan response.
    memcpy(advertiser.key, packet + 5, 8);  // type(1) addr_type(1) addr(6)
  } else if (isLeEvent(packet, size, leExtendedAdvertisingReport) && size >= 14) {
    memcpy(advertiser.key, packet + 5, 2);  // type(2)
    memcpy(advertiser.key + 2, packet + 7, 7);
  } else {
    return onward;
  }
  for (int i = 0; i < heardCount[controller]; ++i) {
    if (memcmp(heardSince[controller][i].key, advertiser.key, sizeof advertiser.key) == 0) return unheard;
  }
  // Once the list is full, further advertisers pass unrecorded, repeats included.
  if (heardCount[controller] < maxHeard) heardSince[controller][heardCount[controller]++] = advertiser;
  return onward;
}

enum Verdict heardLater(struct Outgoing* out) {
  const int controller = out->controller;
  if (!isAdvertisingReport(out->packet, out->size) || monotonicNs() >= hearsFrom[controller]) return onward;
  // The generation goes along by address and by value, so a later scan change shows as a mismatch.
  // If the report cannot be queued, it goes on at once.
  return deliverAside(controller, out->fd, out->packet, out->size, hearsFrom[controller], &scanGeneration[controller],
                      scanGeneration[controller])
             ? taken
             : onward;
}
