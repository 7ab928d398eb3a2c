#include "tests/support/allocation_refusal.h"

#include <cstdlib>
#include <new>

namespace test_support {
namespace {

thread_local bool refusing = false;
thread_local std::size_t refusedCount = 0;

// Every form below goes through malloc and free, so that a sanitizer sees
// each block allocated and released the same way.
void* allocate(std::size_t size) noexcept {
  if (refusing) {
    ++refusedCount;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

// As the standard operator new: a failed allocation calls the new-handler,
// if there is one, and tries again; without one it throws.
void* allocateOrThrow(std::size_t size) {
  for (;;) {
    if (void* block = allocate(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

RefuseAllocations::RefuseAllocations() : before_(refusedCount) { refusing = true; }
RefuseAllocations::~RefuseAllocations() { refusing = false; }
std::size_t RefuseAllocations::refused() const { return refusedCount - before_; }

}  // namespace test_support

void* operator new(std::size_t size) { return test_support::allocateOrThrow(size); }
void* operator new[](std::size_t size) { return test_support::allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return test_support::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return test_support::allocate(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
