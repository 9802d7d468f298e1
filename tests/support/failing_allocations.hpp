// Allocations that fail on the test's word, to see that what fails part way leaves things as they
// were: while a FailingAllocations lives, the allocation of the calling thread numbered `fail_at`
// (0 the first made after it began), and every one after it, fails (operator new throws
// std::bad_alloc; its nothrow forms give nothing). Other threads allocate as ever.
//
//   for (std::size_t at = 0;; ++at) {
//     testsupport::FailingAllocations failing(at);
//     ... the step that allocates ...
//     if (!failing.failed()) break;  // it made fewer allocations than `at`: every point was tried
//   }
#pragma once

#include <cstddef>

namespace testsupport {

class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t fail_at);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Whether an allocation of this thread failed since it began.
  bool failed() const;
  // Lets this thread allocate again before the end of the scope.
  void stop();
};

}  // namespace testsupport
