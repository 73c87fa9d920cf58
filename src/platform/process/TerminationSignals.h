#pragma once

namespace platform {

// Makes SIGTERM and SIGINT end the event loop normally, so that the
// application shuts down as it does when its window is closed. Does nothing
// where there are no such signals.
void quitOnTerminationSignals();

}  // namespace platform
