/*
 * Keeps calendar reads in an ordered map under one mutex, which each method locks for its whole
 * access to the map. Reads are handed out as copies, so callers hold nothing that a later erase
 * could invalidate. Age is tested only on lookup: a stale entry stays until it is replaced or
 * dropped.
 */
#include "calendars_cache.hpp"

#include <chrono>

namespace calendars {

namespace {

// A cached read serves while its age in whole seconds is at most this.
constexpr std::chrono::seconds kCacheFresh{119};
// Past this many entries the cache is emptied before the next one goes in.
constexpr std::size_t kCacheEntries = 300;

}  // namespace

std::optional<adapters::calendar::ConnectionEvents> EventCache::fresh(const std::string& key,
                                                                     domain::time::Instant now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The cast drops fractions: an age of 119.9 seconds counts as 119 and is served, 120 is not.
  if (it == entries_.end() ||
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second.fetched_at) > kCacheFresh)
    return std::nullopt;
  return adapters::calendar::ConnectionEvents{it->second.events, it->second.source_titles, std::nullopt};
}

void EventCache::keep(std::string key, Entry entry) {
  std::lock_guard lock(mutex_);
  // Tested before the insert, so the map can reach 301 entries; the next keep empties it and
  // leaves one.
  if (entries_.size() > kCacheEntries) entries_.clear();
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void EventCache::forget_connection(std::string_view id) {
  const std::string prefix = std::string(id) + "|";
  std::lock_guard lock(mutex_);
  // Keys sharing a prefix are adjacent in the ordered map, so the loop stops at the first
  // mismatch.
  auto it = entries_.lower_bound(prefix);
  while (it != entries_.end() && it->first.starts_with(prefix)) it = entries_.erase(it);
}

void EventCache::forget_devices() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](const auto& entry) { return entry.first.find("|device|") != std::string::npos; });
}

void EventCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<std::string> EventCache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(key);
  return out;
}

std::size_t EventCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace calendars
