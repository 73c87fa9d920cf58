#pragma once

#include <QApplication>

#include "platform/errors/ErrorHandler.h"

namespace platform {

// The last net: an error that escapes a Qt event handler not already guarded
// is reported and the event is dropped, instead of unwinding further.
class GuardedApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      reportException(std::current_exception());
      return false;
    }
  }
};

}  // namespace platform
