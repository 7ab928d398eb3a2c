#pragma once

namespace common {

// Writes a program's last line when memory has run out; must need no memory
// itself (a line built on the stack, written with write(2)).
using OutOfMemoryReport = void (*)() noexcept;

// While a program starts, nothing it did needs undoing, and memory can be so
// short that the C++ runtime has none left to throw std::bad_alloc with (it
// then calls std::terminate). From this call on, memory that runs out on any
// thread calls `report` and ends the process with `status` instead of
// throwing. Call first thing in main.
void exitOnOutOfMemory(OutOfMemoryReport report, int status) noexcept;

// Memory that runs out throws std::bad_alloc again, for the phase in which a
// failure has something to undo (a child to stop with its grace time) and
// the program's boundaries contain it.
void throwOnOutOfMemory() noexcept;

}  // namespace common
