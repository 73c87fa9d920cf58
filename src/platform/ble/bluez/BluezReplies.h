#pragma once

#include <QString>

#include <chrono>

#include "platform/ble/bluez/BusMessage.h"

// What an answer of the bus or of bluetoothd means, by its error name.
namespace platform::bluez {

// The call timed out: bluetoothd is there but does not answer.
bool isNoAnswer(const QString& errorName);

// Nobody owns bluetoothd's name and the bus cannot start it: not installed,
// not running, or its unit disabled or missing (systemd's NoSuchUnit), or a
// start that failed.
bool meansNotRunning(const QString& errorName);

// The refusal or failure in bluetoothd's own words (error name and message),
// or "no answer within N s" for a call that timed out after `timeout`.
QString reason(const BusMessage& reply, std::chrono::milliseconds timeout);
QString noAnswerWithin(std::chrono::milliseconds timeout);

inline bool isError(const BusMessage& reply) { return reply.isError(); }

}  // namespace platform::bluez
