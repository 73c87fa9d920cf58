#include "platform/errors/ErrorHandler.h"

#include "platform/console/Console.h"

namespace platform {

void reportError(const QString& text) { logLine(text); }

void reportException(const std::exception_ptr& error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reportError(QString::fromUtf8(e.what()));
    } catch (...) {
      reportError(QStringLiteral("Unknown error"));
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to do, as below
    // The sink itself failed (out of memory, a sink that throws): there is
    // nowhere left to report to, and the loop must go on.
  }
}

}  // namespace platform
