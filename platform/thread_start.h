// What each layer gives the one thread starter above it (platform/threads.cpp). Not part of
// the tool's platform interface.
#pragma once

namespace varnok::platform {

// Called on the starting thread just before and just after it starts a thread, always in
// pairs: the thread started between the two begins with what the layer gives every thread of
// the tool.
void beforeThreadStart();
void afterThreadStart();

}  // namespace varnok::platform
