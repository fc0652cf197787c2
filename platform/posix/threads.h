// The POSIX layer's one helper-thread handle, shared by its files (the far half of a large
// read, the readying of large blocks) and behind runBeside().
#pragma once

#include <pthread.h>

namespace varnok::platform::posix {

// One piece of work on a helper thread. The record must stay where it is while the helper
// runs: the thread reads `work` and `argument` from it.
struct Helper {
  void (*work)(void*) = nullptr;
  void* argument = nullptr;
  pthread_t thread{};
  bool running = false;
};

// Starts `work(argument)` on a small helper thread with every signal blocked there, so that a
// signal is always handled by a thread of the caller's. Answers false, and runs nothing, when
// no thread could be had or when a helper would not pay (the run may use one processor only).
[[nodiscard]] bool startHelper(Helper& helper, void (*work)(void*), void* argument);

// Waits for the helper's work to end. Does nothing when none was started.
void joinHelper(Helper& helper);

}  // namespace varnok::platform::posix
