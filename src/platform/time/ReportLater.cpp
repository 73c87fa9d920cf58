/*
 * Queues the report as a zero-delay wait; with no clock installed, clock() throws.
 */
#include "platform/time/ReportLater.h"

#include "platform/errors/ErrorHandler.h"
#include "platform/time/Clock.h"

namespace platform {

void reportLater(const QString& text) {
  clock().singleShot(std::chrono::milliseconds(0), [text] { reportError(text); });
}

}  // namespace platform
