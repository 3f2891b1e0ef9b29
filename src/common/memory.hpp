// When memory runs out. The daemon keeps a reserve of memory from its start; the first
// allocation that fails gives it back and marks memory as short, so that the work under
// way can finish, while the reader stops queueing changes (see Handover) until the queue
// has drained and the reserve can be taken again. An allocation that still fails is tried
// again after a short pause, for a while, before it fails for good (std::bad_alloc): a
// shortage that passes (notifiers ending, queued changes handled) costs a wait, never the
// process.
#pragma once

#include <cstddef>

namespace kwol {

inline constexpr std::size_t kMemoryReserve = std::size_t{16} << 20;

// Takes the reserve and installs the handler of failed allocations (std::set_new_handler).
// Called once at start, before the threads.
void installMemoryReserve(std::size_t bytes = kMemoryReserve);

// True from a failed allocation until the reserve has been taken again.
bool memoryShort();

// Tries to take the reserve again (the whole of it, or down to a part of 64 KiB); true when
// memory is no longer short. With evenWithout, memory counts as no longer short also when
// no part of the reserve could be had: the caller has given back all it can.
bool retakeMemoryReserve(bool evenWithout = false);

}  // namespace kwol
