// The test's replacement of the global allocation functions (failing_allocations.hpp): each asks
// the calling thread whether it is to fail, then takes its memory from malloc (aligned_alloc for
// an alignment beyond malloc's), which every deallocation function gives back with free.
#include "support/failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

// The countdown of one thread. Its members have constant initial values and need no destructor, so
// operator new can read it at any moment without allocating.
struct Failing {
  bool armed = false;
  std::size_t left = 0;  // allocations still allowed
  bool failed = false;
};

// One per thread, so arming it in a test leaves the allocations of server or lane threads alone.
thread_local Failing tl_failing;

// True when this allocation of the thread is to fail.
bool fails() noexcept {
  Failing& f = tl_failing;
  if (!f.armed) return false;
  // With fail_at 2, the first two allocations bring left from 2 to 0 and succeed, and the third
  // fails. As left then stays 0, so does each later one until stop.
  if (f.left > 0) {
    --f.left;
    return false;
  }
  f.failed = true;
  return true;
}

void* take(std::size_t size) noexcept {
  if (fails()) return nullptr;
  // malloc(0) may return null, which operator new would take for a failure, so an empty request
  // asks for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

void* take_aligned(std::size_t size, std::align_val_t align) noexcept {
  if (fails()) return nullptr;
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become (100 +
  // 63) / 64 * 64 = 128. A size of 0 rounds to 0 and takes one whole unit instead.
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

}  // namespace

namespace testsupport {

// Overwrites the thread's whole state, so two of these cannot nest on a thread: the inner one
// replaces the outer one's count.
FailingAllocations::FailingAllocations(std::size_t fail_at) { tl_failing = Failing{true, fail_at, false}; }

FailingAllocations::~FailingAllocations() { stop(); }

// Reads the calling thread's state, so ask on the thread that built the object.
bool FailingAllocations::failed() const { return tl_failing.failed; }

// Clears only armed, so failed() still answers correctly afterwards. The destructor calls this
// too, and a second call changes nothing.
void FailingAllocations::stop() { tl_failing.armed = false; }

}  // namespace testsupport

// Throwing works while the thread is armed, because the exception object does not get its memory
// from operator new.
void* operator new(std::size_t size) {
  if (void* p = take(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = take(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = take_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = take_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return take_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return take_aligned(size, align);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
