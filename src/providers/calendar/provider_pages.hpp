// What the Google and Microsoft readers and fetches share: dates and times as the two APIs write
// them, and the authorised GET of one page.
#pragma once

#include <cctz/civil_time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "domain/time.hpp"
#include "outbound/http.hpp"
#include "outbound/provider_error.hpp"
#include "providers/calendar/events.hpp"
#include "providers/calendar/records.hpp"
#include "providers/outbound_names.hpp"

namespace providers::calendar {

// What this module uses of the outbound floor besides what every provider does
// (outbound_names.hpp), by its own names.
using outbound::Headers;

// A date written exactly "YYYY-MM-DD" that names a real day.
std::optional<cctz::civil_day> read_date(std::string_view text);

// A wall time written exactly "YYYY-MM-DDTHH:MM:SS" that names a real time of a real day.
std::optional<cctz::civil_second> read_wall_time(std::string_view text);

// The first instant of the day in the zone: its midnight, an hour later when the zone skips it;
// nothing for a day beyond what an Instant holds.
std::optional<domain::time::Instant> local_midnight(cctz::civil_day day, const domain::time::Zone& zone);

// The instant of a wall time read as UTC; nothing beyond what an Instant holds.
std::optional<domain::time::Instant> utc_instant(cctz::civil_second wall);

// RFC 3339 in UTC with the offset "+00:00", fractional seconds only when not zero.
std::string google_time(domain::time::Instant at);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string graph_time(domain::time::Instant at);

// GET of `url` with "Authorization: Bearer {token}" and the extra headers, within the time-out:
// the body of a 2xx answer of at most `limit` bytes. Transport failures through
// `normalize_http`; any other status "{who} recusou a chamada." with it.
ProviderResult<std::string> bearer_get(const HttpClient& client, const std::string& url, std::string_view token,
                                       std::chrono::milliseconds timeout, std::size_t limit, Headers extra,
                                       std::string_view who);

// Reads a provider's page of values as `record` says, on the read's budget, and hands them to
// `make`, which makes the page's events; the values' memory goes back to the budget once `make`
// has returned. A page the budget cannot hold is refused with kTooMuchWork, one not as `record`
// says with `unreadable`.
template <class Make>
auto read_page(std::string_view body, const records::Record& record, domain::ical::WorkBudget& budget,
               std::string_view unreadable, Make&& make) -> std::invoke_result_t<Make&, const records::Value&> {
  const std::int64_t before = budget.memory_left;
  auto page = records::read(body, record, budget);
  struct GiveBack {
    domain::ical::WorkBudget& budget;
    std::int64_t bytes;
    ~GiveBack() { budget.give_back(bytes); }
  } values{budget, before - budget.memory_left};
  if (!page)
    return std::unexpected(
        ProviderError::invalid(page.error() == records::Unread::OverBudget ? kTooMuchWork : unreadable));
  return make(*page);
}

}  // namespace providers::calendar
