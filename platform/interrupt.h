// What both layers share of Ctrl+C: the flag that their handlers set and that
// interruptRequested() reads. Not part of the tool's platform interface.
#pragma once

namespace varnok::platform {

// Sets the flag. Safe in a signal handler and on any thread.
void noteInterruptRequested();

}  // namespace varnok::platform
