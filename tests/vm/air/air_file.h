// The air file ($KAVREL_VM_AIR): who hears whom, which controllers are
// plugged in, link limits, failing and dropping connects, the timing.
#pragma once

enum { maxControllers = 16, defaultRssi = -55 };

// The air file, as one snapshot of what it says. The harness replaces the
// file whole at each change; the snapshot is read anew by the first use
// after a change (the plugs' follower looks every 50 ms) and everything
// else reads it from there. Guarded by `delivery`.
enum { maxAirEntries = 256 };
struct Hearing {
  int controller;  // -1: every controller
  char address[18];
  int rssi;
  int silent;
};
struct Interval {
  char address[18];
  long long ns;
};
// Connect attempts that fail one way: the first N, or one in M from a seed.
struct Failures {
  unsigned first, oneIn, seed;
};
struct Air {
  int deaf[maxControllers], deafAll;
  int unplugged[maxControllers];
  unsigned linkLimit[maxControllers];
  int limitFails[maxControllers];  // past the limit, attempts fail to be established
  int realTiming;
  struct Hearing hearings[maxAirEntries];  // in the file's order: the last that names an address counts
  int hearingCount;
  struct Interval intervals[maxAirEntries];
  int intervalCount;
  struct Failures failing, dropping;
};
// With the air's lock held: the air as the file says it now.
const struct Air* air(void);
// An address as the air file writes it. Addresses travel least significant
// byte first.
void addressText(const unsigned char* address, char text[18]);
// What the controller hears of the advertiser: 1 and its RSSI, or 0 (deaf).
// With the air's lock held.
int hears(int controller, const unsigned char* address, int* rssi);
// A peripheral's advertising interval (by its address, least significant
// byte first), as the air file sets it. With the air's lock held.
long long advertisingIntervalNs(const unsigned char* address);
// Whether attempt `attempt` (from 0) fails so, when `done` have failed so
// already.
int attemptFails(const struct Failures* failures, unsigned attempt, unsigned done);
