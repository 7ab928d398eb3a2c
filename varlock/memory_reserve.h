#pragma once

namespace varlock {

// Writes the program's last word when memory has run out; must need no
// memory itself.
using OutOfMemoryReport = void (*)() noexcept;

// Call first thing in main, before anything allocates. The C++ runtime
// sets aside memory for its exceptions before main, and when memory is
// already short then, it has none to throw std::bad_alloc with and ends
// the program in std::terminate. From this call on, an allocation that
// fails while memory set aside here is held frees it and throws
// std::bad_alloc, so that the exception, and whatever the program does to
// report it, find memory; one that fails with nothing left to free calls
// `report` and ends the process with status 1. The memory is set aside once,
// here; when even that fails, the first allocation that fails ends the
// process. Thread-safe.
void reserveForOutOfMemory(OutOfMemoryReport report) noexcept;

}  // namespace varlock
