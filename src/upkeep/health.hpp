// What /health keeps of its last read of the job queue.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/read_mark.hpp"
#include "web/http.hpp"

namespace health {

// The job counts of all users as /health last read them. Read and replaced whole through an
// atomic shared pointer, without a lock: the answer from memory never waits for a writer.
class JobCounts {
 public:
  using Counts = std::array<std::int64_t, 3>;  // pending, retrying, failed
  struct Known {
    core::ReadMark read;
    Counts counts{};
    http::Kept answer;  // /health's answer of these counts, built once
  };

  // The counts last stored, with the mark of their read; null before the first read.
  std::shared_ptr<const Known> last() const { return known_.load(std::memory_order_acquire); }
  void store(const core::ReadMark& read, const Counts& counts, http::Kept answer);

 private:
  std::atomic<std::shared_ptr<const Known>> known_;
};

}  // namespace health
