/*
 * Type-erased values sit in one map behind a mutex, and lookups hand out shared pointers, so
 * emptying the map never frees a value a caller still holds.
 */
#include "core/kept_reads.hpp"

#include "core/store.hpp"

using core::KeptReads;

namespace {

constexpr std::size_t kKeptReads = 1000;

}  // namespace

std::shared_ptr<const void> KeptReads::find_any(core::Store store, std::string_view key,
                                                const std::type_info& type) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The type must match before the caller's template casts the void pointer back.
  if (it == entries_.end() || *it->second.type != type || !store.still_holds(it->second.read)) return nullptr;
  return it->second.value;
}

void KeptReads::keep_any(std::string key, const core::ReadMark& read, std::shared_ptr<const void> value,
                         const std::type_info& type) {
  std::lock_guard lock(mutex_);
  // Replacing a held key at 1000 entries clears nothing; a new key then ends up alone.
  if (entries_.size() >= kKeptReads && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key), Entry{read, std::move(value), &type});
}
