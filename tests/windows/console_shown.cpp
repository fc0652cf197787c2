// The Windows program as it behaves on a console window that is on the screen. Wine gives
// its consoles no window that any screen shows, so the tests that answer the prompt and
// close the pause with keys build the program with this in place of
// platform/windows/console_window.cpp; everything else is the program's own.

#include "platform/windows/layer.h"

namespace varnok::platform::windows {

bool consoleWindowShown() { return true; }

}  // namespace varnok::platform::windows
