/*
 * Finds and stores home page entries in one map, each call under the same mutex; find returns its
 * own copy of the entry.
 */
#include "meetings/home_cache.hpp"

namespace meetings {

namespace {

constexpr std::size_t kHomeEntries = 1000;

}  // namespace

std::optional<HomeCache::Entry> HomeCache::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void HomeCache::keep(std::string key, Entry entry) {
  std::lock_guard lock(mutex_);
  // Replacing a key in a full map empties it too.
  if (entries_.size() >= kHomeEntries) entries_.clear();
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

}  // namespace meetings
