/*
 * Tracks the most bytes allocated at once on the calling thread while an AllocationMeter is alive.
 * Under AddressSanitizer or ThreadSanitizer it installs the sanitizer's malloc and free hooks.
 * Elsewhere it replaces the global operator new and delete and sizes each block with
 * malloc_usable_size. Both routes feed allocated and released, which count only while metering is
 * set. The constructor zeroes live and highest before metering starts, and the destructor stops
 * it, so a second meter on the same thread resets the first's counts and ends its metering too.
 */
#include "fuzz/pendrel/allocation_meter.h"

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOCATION_METER_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATION_METER_HOOKS 1
#endif

#ifdef ALLOCATION_METER_HOOKS
// The sanitizers' runtime interface; g++ ships the runtimes without its
// header.
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                              void (*freeHook)(const volatile void*));
}
#endif

namespace fuzzing {
namespace {

thread_local bool metering = false;
// Signed: a block allocated before the meter began may be freed under it.
thread_local std::int64_t live = 0;
thread_local std::int64_t highest = 0;

void allocated(std::size_t bytes) noexcept {
  if (!metering) return;
  live += static_cast<std::int64_t>(bytes);
  if (live > highest) highest = live;
}

void released(std::size_t bytes) noexcept {
  if (metering) live -= static_cast<std::int64_t>(bytes);
}

#ifdef ALLOCATION_METER_HOOKS
void mallocHook(const volatile void*, std::size_t size) { allocated(size); }
void freeHook(const volatile void* block) {
  // Freeing null releases nothing, and skipping the size query when not metering keeps unmetered
  // frees cheap.
  if (metering && block != nullptr) released(__sanitizer_get_allocated_size(block));
}
#endif

}  // namespace

AllocationMeter::AllocationMeter() {
#ifdef ALLOCATION_METER_HOOKS
  // A function-local static installs the hooks once per process, on the first meter built, while
  // the metering flags stay per thread.
  static const int hooked = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
  (void)hooked;
#endif
  live = 0;
  highest = 0;
  metering = true;
}

AllocationMeter::~AllocationMeter() { metering = false; }

std::size_t AllocationMeter::peak() const { return static_cast<std::size_t>(highest); }

}  // namespace fuzzing

#ifndef ALLOCATION_METER_HOOKS
namespace {

void* meteredAllocation(std::size_t size) noexcept {
  // Asking for at least one byte keeps operator new's rule that a zero-size request still yields a
  // distinct non-null block; the usable size counted may exceed the request.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) fuzzing::allocated(::malloc_usable_size(block));
  return block;
}

void* meteredAllocationOrThrow(std::size_t size) {
  // Retrying after each new_handler call, and throwing bad_alloc only when none is set, is what a
  // replaced operator new must do.
  for (;;) {
    if (void* block = meteredAllocation(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void meteredRelease(void* block) noexcept {
  if (block == nullptr) return;
  fuzzing::released(::malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return meteredAllocationOrThrow(size); }
void* operator new[](std::size_t size) { return meteredAllocationOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return meteredAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return meteredAllocation(size); }
void operator delete(void* block) noexcept { meteredRelease(block); }
void operator delete[](void* block) noexcept { meteredRelease(block); }
// Sized deletes ignore the size given and use the block's usable size, so that a block's release
// matches what its allocation counted.
void operator delete(void* block, std::size_t) noexcept { meteredRelease(block); }
void operator delete[](void* block, std::size_t) noexcept { meteredRelease(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { meteredRelease(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { meteredRelease(block); }
#endif
