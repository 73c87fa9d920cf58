// HCI as the air reads it, in the shapes it looks for.
#pragma once

#include <stddef.h>

// H4-framed: the packet's type, then a command's
// opcode, or an event's code and length (and an LE event's subevent).
enum { h4Command = 0x01, h4Acl = 0x02, h4Event = 0x04 };
enum {
  eventDisconnectionComplete = 0x05,  // status(1) handle(2) reason(1)
  eventCommandComplete = 0x0e,        // ncmd(1) opcode(2) status(1) ...
  eventCommandStatus = 0x0f,          // status(1) ncmd(1) opcode(2)
  eventLeMeta = 0x3e,                 // subevent(1) ...
};
enum {
  leConnectionComplete = 0x01,
  leAdvertisingReport = 0x02,
  leConnectionUpdateComplete = 0x03,
  leLongTermKeyRequest = 0x05,
  leRemoteConnectionParameterRequest = 0x06,
  leEnhancedConnectionComplete = 0x0a,
  leExtendedAdvertisingReport = 0x0d,
  leAdvertisingSetTerminated = 0x12,
};
enum {
  opDisconnect = 0x0406,
  opReset = 0x0c03,
  opReadBdAddr = 0x1009,
  opLeSetScanEnable = 0x200c,
  opLeCreateConnection = 0x200d,
  opLeSetExtendedScanEnable = 0x2042,
  opLeExtendedCreateConnection = 0x2043,
};
enum {
  statusSuccess = 0x00,
  reasonSupervisionTimeout = 0x08,
  statusConnectionLimitExceeded = 0x09,
  statusFailedToBeEstablished = 0x3e,
};

static inline unsigned readHandle(const unsigned char* at) { return at[0] | (unsigned)at[1] << 8; }

static inline int isEvent(const unsigned char* packet, size_t size, unsigned char code) {
  return size >= 3 && packet[0] == h4Event && packet[1] == code;
}
static inline int isLeEvent(const unsigned char* packet, size_t size, unsigned char subevent) {
  return size >= 4 && isEvent(packet, size, eventLeMeta) && packet[3] == subevent;
}
// LE (Enhanced) Connection Complete.
static inline int isConnectionComplete(const unsigned char* packet, size_t size) {
  return isLeEvent(packet, size, leConnectionComplete) || isLeEvent(packet, size, leEnhancedConnectionComplete);
}
static inline int isCommand(const unsigned char* packet, size_t size) { return size >= 4 && packet[0] == h4Command; }
static inline int createsConnection(unsigned opcode) {
  return opcode == opLeCreateConnection || opcode == opLeExtendedCreateConnection;
}
static inline int enablesScan(unsigned opcode) {
  return opcode == opLeSetScanEnable || opcode == opLeSetExtendedScanEnable;
}

// Command Complete of LE Set (Extended) Scan Enable, either way.
static inline int completesScanEnable(const unsigned char* packet, size_t size) {
  return size >= 7 && isEvent(packet, size, eventCommandComplete) && enablesScan(readHandle(packet + 4));
}

static inline int isAdvertisingReport(const unsigned char* packet, size_t size) {
  return isLeEvent(packet, size, leAdvertisingReport) || isLeEvent(packet, size, leExtendedAdvertisingReport);
}
// A connection handle, without the flags an ACL header keeps in its top bits.
static inline unsigned connectionHandle(const unsigned char* at) { return readHandle(at) & 0x0fff; }
static inline void writeHandle(unsigned char* at, unsigned handle) {
  at[0] = handle & 0xff;
  at[1] = (at[1] & 0xf0) | ((handle >> 8) & 0x0f);  // an ACL header keeps its flags in the top bits
}
