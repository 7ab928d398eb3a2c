#pragma once

// The most memory a stretch of code holds allocated at once, counted on the
// thread that measures: every block of the allocator (malloc and operator
// new, C libraries included) under AddressSanitizer or ThreadSanitizer,
// whose hooks see them all; every operator new elsewhere, which this file's
// program then replaces.

#include <cstddef>

namespace fuzzing {

class AllocationMeter {
 public:
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  // The most bytes allocated at once on this thread since the meter began,
  // beyond what was allocated before.
  std::size_t peak() const;
};

}  // namespace fuzzing
