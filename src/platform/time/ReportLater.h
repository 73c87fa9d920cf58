#pragma once

#include <QString>

namespace platform {

// The platform layer's one way to report a failed request: the line is
// printed in a later event of the installed clock, after the request has
// returned to its caller, which has moved on.
void reportLater(const QString& text);

}  // namespace platform
