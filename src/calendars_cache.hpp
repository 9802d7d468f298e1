// The agenda's calendar cache: what the last good read of a connection gave for some dates.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/calendar.hpp"
#include "domain/time.hpp"

namespace calendars {

// Keyed by cache_key ("{id}|{kind}|{from}|{to}"). Its own lock is held only while an entry is
// looked up, copied or changed, never across a request.
class EventCache {
 public:
  // What one good read of a connection gave.
  struct Entry {
    domain::time::Instant fetched_at;
    std::vector<adapters::calendar::CalendarEvent> events;
    std::vector<std::string> source_titles;
  };

  // The events kept under the key when their read is at most 119 whole seconds older than `now`
  // (one dated after `now` counts as fresh); otherwise nothing.
  std::optional<adapters::calendar::ConnectionEvents> fresh(const std::string& key, domain::time::Instant now) const;
  // Keeps the entry under the key, replacing any. Past 300 entries the cache is emptied first.
  void keep(std::string key, Entry entry);
  // Drops every entry of the connection: the keys that begin with "{id}|".
  void forget_connection(std::string_view id);
  // Drops every read of a device connection, of every owner.
  void forget_devices();
  void clear();

  // The keys in order.
  std::vector<std::string> keys() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace calendars
