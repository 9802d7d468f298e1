// The home page data as last read, per owner and view (meetings::home).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/read_mark.hpp"
#include "domain/time.hpp"

namespace meetings {

struct Home;

// An entry answers while what was read still holds (Database::still_holds) and the clock stays between
// the read and the first instant at which the same rows would sort or count otherwise (a draft's
// start passing the cutoff, an item's due date passing): meetings::home judges. The data is
// shared, never copied.
class HomeCache {
 public:
  struct Entry {
    std::shared_ptr<const Home> home;
    core::ReadMark read;
    domain::time::Instant read_now;
    domain::time::Instant valid_until;
  };

  // The entry kept under the key, if any.
  std::optional<Entry> find(std::string_view key) const;
  // Keeps the entry under the key, replacing any. At 1000 entries the cache is emptied first.
  void keep(std::string key, Entry entry);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace meetings
