// The one way the tool starts a thread, the same on both layers: a std::thread, started
// between the calls through which each layer gives it what it needs (platform/thread_start.h).
// Built with exceptions, as std::thread reports a thread that cannot be had by one; none
// leaves this file.

#include <exception>
#include <thread>

#include "platform/platform.h"
#include "platform/thread_start.h"

namespace varnok::platform {

bool startThread(std::thread& thread, void (*work)(void*), void* argument) {
  beforeThreadStart();
  try {
    thread = std::thread(work, argument);
  } catch (const std::exception&) {
    // No thread to be had (std::system_error), or no memory for its start (std::bad_alloc):
    // `thread` holds none, and the caller does the work itself.
  }
  afterThreadStart();
  return thread.joinable();
}

bool helperPays(Helper helper) {
  if (helper == Helper::never) return false;
  // On one processor a helper would only take turns with the thread that started it.
  static const bool severalProcessors = processorCount() >= 2;
  return severalProcessors;
}

}  // namespace varnok::platform
