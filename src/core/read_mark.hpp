// The mark of a read from the database, for what is kept in memory of it.
#pragma once

#include <chrono>
#include <cstdint>

namespace core {

// When something kept in memory was read from the database (Database::mark): it still holds while the
// writing connection has committed nothing since, and for at most a second, the bound on writes
// by other processes (Database::still_holds).
struct ReadMark {
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point at;
};

}  // namespace core
