// The flag that Ctrl+C sets, the same in both layers: their handlers set it
// (platform/*/process.cpp), and every step of a library run reads it between its calls.

#include "platform/interrupt.h"

#include <atomic>

#include "platform/platform.h"

namespace varnok::platform {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler stores into it");

}  // namespace

void noteInterruptRequested() { interrupted.store(true, std::memory_order_relaxed); }

bool interruptRequested() { return interrupted.load(std::memory_order_relaxed); }

}  // namespace varnok::platform
