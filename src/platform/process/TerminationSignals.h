#pragma once

namespace platform {

// Makes a request to end the program end the event loop normally, so that
// the application shuts down as it does when its window is closed: SIGTERM
// and SIGINT, and on Windows the console's Ctrl+C, Ctrl+Break and closing,
// logging off and shutting down.
void quitOnTerminationSignals();

#ifdef _WIN32
// The console's control handler that the above installs, which Windows
// calls on a thread of its own; declared for its test.
int __stdcall onConsoleControl(unsigned long event);
#endif

}  // namespace platform
