/*
 * Publishes job counts as a fresh immutable snapshot.
 */
#include "upkeep/health.hpp"

namespace health {

void JobCounts::store(const core::ReadMark& read, const Counts& counts, http::Kept answer) {
  // Release pairs with last()'s acquire; readers holding the old Known keep it alive.
  known_.store(std::make_shared<const Known>(Known{read, counts, std::move(answer)}), std::memory_order_release);
}

}  // namespace health
