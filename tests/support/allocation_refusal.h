#pragma once

// Memory that runs out, on demand, for one thread: while a RefuseAllocations
// lives, every operator new on the thread that created it throws
// std::bad_alloc (and the nothrow forms answer null), as they would once a
// hostile client has used up the address space. Other threads allocate as
// usual, so the test's own machinery goes on working.
//
// Only for test programs that compile allocation_refusal.cc into
// themselves: it replaces the global operator new and delete.

#include <cstddef>

namespace test_support {

class RefuseAllocations {
 public:
  RefuseAllocations();
  ~RefuseAllocations();
  RefuseAllocations(const RefuseAllocations&) = delete;
  RefuseAllocations& operator=(const RefuseAllocations&) = delete;

  // How many allocations were refused on this thread since this began.
  // Read it inside the scope, check it outside: a failed check allocates.
  std::size_t refused() const;

 private:
  std::size_t before_;
};

}  // namespace test_support
