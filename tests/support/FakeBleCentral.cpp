#include "FakeBleCentral.h"
#include "platform/time/ReportLater.h"

#include <stdexcept>

void FakeBleCentral::advertise(const QString& name, const QString& deviceId, int rssi) {
  scanResult(QVariantMap{{"name", name}, {"deviceId", deviceId}, {"rssi", rssi}});
}

void FakeBleCentral::scanError(const QString& text) {
  // An error on the feed has no listener to go to: the top-level handler takes it.
  platform::reportException(std::make_exception_ptr(std::runtime_error(text.toStdString())));
}

void FakeBleCentral::setFailing(Kind kind, bool failing) {
  if (failing) {
    failing_.insert(kind);
  } else {
    failing_.erase(kind);
  }
}

std::vector<FakeBleCentral::Request> FakeBleCentral::requestsOf(Kind kind) const {
  std::vector<Request> matching;
  for (const Request& request : requests_) {
    if (request.kind == kind) matching.push_back(request);
  }
  return matching;
}

void FakeBleCentral::record(Request request) {
  request.at = platform::clock().now();
  requests_.push_back(request);
  if (failing_.contains(request.kind) || (failWhen_ && failWhen_(request.kind))) {
    ++failures_;
    // Like a real service: the request is accepted now and fails later.
    const QString target = request.deviceId.isEmpty() ? QString() : QStringLiteral(" ") + request.deviceId;
    const QString text = platform::requestName(request.kind) + target + QStringLiteral(" failed");
    platform::reportLater(text);
  }
}
