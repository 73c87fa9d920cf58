#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ble/BleCentral.h"

// Polls the event loop until the condition holds or `ms` have passed.
bool waitUntil(const std::function<bool()>& condition, int ms = 8000);
// Runs the event loop for `ms`: only for checking that something does not
// happen, which no event can tell.
void runFor(int ms);

// Records everything a radio service delivers: scan results, connection
// events and values.
class RadioRecorder {
 protected:
  std::vector<QVariantMap> results;
  std::vector<std::pair<QString, platform::ConnectionState>> events;
  std::vector<std::tuple<QString, QString, QByteArray>> values;
  platform::ScanFeed::Subscription subscription;

  void listen(platform::BleCentral& radio);
  bool eventFor(const QString& id, platform::ConnectionState state) const;
  long eventsFor(const QString& id, platform::ConnectionState state) const;
};
