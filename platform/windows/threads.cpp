// Threads on Windows: every thread of the tool starts as the system starts any thread, so the
// layer adds nothing to the start above it (platform/threads.cpp). There are no signals to
// keep from it (Ctrl+C comes to a handler thread of the system's own), and each thread keeps
// the program's default stack, reserved, not committed, which a 64-bit address space has
// room for many times over.

#include "platform/thread_start.h"

namespace varnok::platform {

void beforeThreadStart() {}
void afterThreadStart() {}

}  // namespace varnok::platform
