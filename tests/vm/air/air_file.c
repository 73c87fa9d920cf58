/*
 * Turns the text file named by KAVREL_VM_AIR into one static struct Air and answers questions from
 * it. Each question about hearing or intervals goes through air(), which stats the file and parses
 * it again only if it has changed, so an edit takes effect at the next question. That struct is
 * shared and rewritten in place, so callers hold `delivery` while they use it. attemptFails stands
 * apart: it works only from the settings and counts it is given.
 */
#include "air_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

// An address as the air file writes it. Addresses travel least significant
// byte first.
void addressText(const unsigned char* address, char text[18]) {
  // Bytes 01 02 03 04 05 06 give "06:05:04:03:02:01": 17 characters and the terminator.
  snprintf(text, 18, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4], address[3], address[2], address[1],
           address[0]);
}

static struct Air airNow;
static struct stat airSeen;

// Gives -2 for a bad name, because -1 already means "*" to the caller. `rest` catches trailing
// text: "c1" converts one field and passes, "c1x" converts two and fails.
static int readController(const char* who) {
  int controller;
  char rest;
  if (sscanf(who, "c%d%c", &controller, &rest) != 1 || controller < 0 || controller >= maxControllers) return -2;
  return controller;
}

static void readAirLine(struct Air* air, const char* line) {
  char who[16], what[32], how[16] = "";
  long long number;
  unsigned a, b;
  if (strncmp(line, "* timing real", 13) == 0) air->realTiming = 1;
  if (sscanf(line, "* fail-connects %u", &a) == 1) air->failing.first = a;
  if (sscanf(line, "* connect-failures %u %u", &a, &b) == 2) air->failing.oneIn = a, air->failing.seed = b;
  if (sscanf(line, "* drop-connects %u", &a) == 1) air->dropping.first = a;
  if (sscanf(line, "* connect-drops %u %u", &a, &b) == 2) air->dropping.oneIn = a, air->dropping.seed = b;
  const int fields = sscanf(line, "%15s %31s %15s", who, what, how);
  if (fields < 2) return;
  const int controller = strcmp(who, "*") == 0 ? -1 : readController(who);
  if (controller == -2) return;
  if (strcmp(what, "deaf") == 0) {
    if (controller < 0)
      air->deafAll = 1;
    else
      air->deaf[controller] = 1;
  } else if (strcmp(what, "unplugged") == 0 && controller >= 0) {
    air->unplugged[controller] = 1;
  } else if (strcmp(what, "link-limit") == 0 && controller >= 0 && fields == 3) {
    char extra[16] = "";
    unsigned limit;
    // "c0 link-limit 2 fail" sets limit 2 and limitFails 1; without the last word limitFails goes
    // back to 0.
    if (sscanf(line, "%*s link-limit %u %15s", &limit, extra) >= 1) {
      air->linkLimit[controller] = limit;
      air->limitFails[controller] = strcmp(extra, "fail") == 0;
    }
  } else if (strlen(what) == 17 && what[2] == ':') {  // an address: how it is heard, or its advertising interval
    if (sscanf(line, "* %*s interval %lld", &number) == 1) {
      // An interval in ms, kept in ns: 50 becomes 50000000. Zero or negative ones are dropped.
      if (number > 0 && air->intervalCount < maxAirEntries) {
        struct Interval* interval = &air->intervals[air->intervalCount++];
        snprintf(interval->address, sizeof interval->address, "%s", what);
        interval->ns = number * 1000000LL;
      }
    } else if (fields == 3 && air->hearingCount < maxAirEntries) {
      struct Hearing* hearing = &air->hearings[air->hearingCount++];
      hearing->controller = controller;
      snprintf(hearing->address, sizeof hearing->address, "%s", what);
      hearing->silent = strcmp(how, "silent") == 0;
      hearing->rssi = hearing->silent ? 0 : atoi(how);
    }
  }
}

// With `delivery` held: the air as the file says it now.
const struct Air* air(void) {
  const char* file = getenv("KAVREL_VM_AIR");
  struct stat now;
  if (!file || stat(file, &now) != 0) {
    // Without a file everything returns to zero, and forgetting airSeen makes a file that appears
    // later count as new.
    memset(&airNow, 0, sizeof airNow);
    memset(&airSeen, 0, sizeof airSeen);
    return &airNow;
  }
  if (now.st_ino == airSeen.st_ino && now.st_dev == airSeen.st_dev && now.st_size == airSeen.st_size &&
      now.st_mtim.tv_sec == airSeen.st_mtim.tv_sec && now.st_mtim.tv_nsec == airSeen.st_mtim.tv_nsec)
    return &airNow;
  FILE* text = fopen(file, "r");
  // An unreadable file leaves the last air in force, and airSeen unchanged, so the next call tries
  // again.
  if (!text) return &airNow;
  memset(&airNow, 0, sizeof airNow);
  char line[128];
  while (fgets(line, sizeof line, text)) readAirLine(&airNow, line);
  fclose(text);
  // This is the stat from before the reading, so a write that came during it still shows as a
  // change next time.
  airSeen = now;
  return &airNow;
}

// What the controller hears of the advertiser: 1 and its RSSI, or 0 (deaf).
int hears(int controller, const unsigned char* address, int* rssi) {
  const struct Air* now = air();
  *rssi = defaultRssi;
  if (now->deafAll || now->deaf[controller]) return 0;
  char wanted[18];
  addressText(address, wanted);
  int heard = 1;
  // Matches apply in file order: the last signal strength wins, while a single "silent" is enough
  // to make the device unheard.
  for (int i = 0; i < now->hearingCount; ++i) {
    const struct Hearing* hearing = &now->hearings[i];
    if ((hearing->controller != controller && hearing->controller != -1) || strcasecmp(hearing->address, wanted) != 0)
      continue;
    if (hearing->silent)
      heard = 0;
    else
      *rssi = hearing->rssi;
  }
  return heard;
}
// A peripheral's advertising interval (by its address, least significant
// byte first), as the air file sets it.
long long advertisingIntervalNs(const unsigned char* address) {
  const struct Air* now = air();
  char wanted[18];
  addressText(address, wanted);
  // 100 ms unless the file sets another; the last matching entry wins.
  long long interval = 100 * 1000000LL;
  for (int i = 0; i < now->intervalCount; ++i) {
    if (strcasecmp(now->intervals[i].address, wanted) == 0) interval = now->intervals[i].ns;
  }
  return interval;
}

// Whether attempt `attempt` (from 0) fails so, when `done` have failed so
// already.
int attemptFails(const struct Failures* failures, unsigned attempt, unsigned done) {
  // With first = 3, attempts fail while `done` is 0, 1 or 2; from 3 on the seeded choice below
  // decides.
  if (done < failures->first) return 1;
  const unsigned oneIn = failures->oneIn, seed = failures->seed;
  // Zero turns the seeded failures off and keeps the modulo below from dividing by zero.
  if (oneIn == 0) return 0;
  // splitmix32 of (seed, attempt): the same seed fails the same attempts.
  unsigned x = seed * 0x9e3779b9u + attempt * 0x85ebca6bu + 0x632be5abu;
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  // About one attempt in `oneIn` fails; with 1, each of them does.
  return x % oneIn == 0;
}
