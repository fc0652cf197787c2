// What a thread of the program holds back for the allocations that cannot fail by a return
// value (a std::string or std::vector growing): a reserve that such an allocation is given
// when the system has no memory left, so that the file under way ends with its own failure
// line instead of the whole run.
#pragma once

namespace varnok {

// Takes the calling thread's reserve if it has none. False when it cannot be had: memory is
// short, and the caller should start nothing that needs it.
[[nodiscard]] bool holdAllocationReserve();

// Gives the calling thread's reserve back to the system so that a failed allocation can be
// tried again. False when the thread had none left.
bool spendAllocationReserve();

// Frees the calling thread's reserve, before the thread ends.
void dropAllocationReserve();

// While `refused`, a thread that has no reserve can take none, as when memory is short: for the
// tests of what a run does then.
void refuseAllocationReserves(bool refused);

// True when `count` reserves could be had at once now (they are given back at once).
[[nodiscard]] bool haveRoomFor(unsigned count);

}  // namespace varnok
