// What one read of iCalendar text takes from its budget as it goes (ical.hpp, "The budget of a
// read"): the room its lists grow into, the work and memory of a parse, the TZIDs it resolves.
// Not for use outside the module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/ical.hpp"

namespace domain::ical {

// The work of one parse beyond its bytes and lines, and the memory it keeps, when it has a budget
// to take them from: once the budget cannot give what is asked, the parse stops.
struct ParseWork {
  WorkBudget* budget = nullptr;
  bool out_of_work = false;

  bool take(std::int64_t n) {
    if (!budget || budget->take(n)) return true;
    out_of_work = true;
    return false;
  }
  bool keep(std::size_t bytes) {
    if (!budget || budget->take_kept(bytes)) return true;
    out_of_work = true;
    return false;
  }
  // Keeps the heap of a text just set.
  bool keep_text(const std::string& text) { return keep(kept_text(text.capacity())); }
  // domain::ical::room_for on the parse's budget.
  template <class T>
  bool room_for(std::vector<T>& list, std::size_t more = 1,
                std::size_t most = std::numeric_limits<std::size_t>::max()) {
    if (!budget) {
      if (list.capacity() - list.size() < more) list.reserve(std::max(list.size() + more, list.capacity() * 3 / 2));
      return true;
    }
    if (ical::room_for(list, *budget, more, most)) return true;
    out_of_work = true;
    return false;
  }
};

// TZID texts already resolved during one parse; feeds repeat the same few names, and a text of
// many distinct names resolves each once. Resolving a name costs far more than reading its bytes
// (it is looked up among the zone names up to three times, as a whole and by its last segments):
// each text met for the first time takes `zone_work` from the parse's work, and once that cannot
// be given, no more names are resolved.
class ZoneCache {
 public:
  explicit ZoneCache(ParseWork& work) : work_(work) {}

  std::optional<cctz::time_zone> get(std::string_view tzid) {
    // No zone has a name this long: it is neither looked up nor kept.
    if (tzid.size() > max_tzid_bytes) return std::nullopt;
    if (auto it = entries_.find(tzid); it != entries_.end()) return it->second;
    if (!work_.take(zone_work)) return std::nullopt;
    auto zone = time_zone(tzid);
    entries_.emplace(std::string(tzid), zone);
    return zone;
  }

 private:
  ParseWork& work_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::optional<cctz::time_zone>, Hash, std::equal_to<>> entries_;
};

}  // namespace domain::ical
