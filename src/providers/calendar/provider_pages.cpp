/*
 * Turns the dates and wall times of calendar answers into instants, writes instants back as query
 * text, and makes the authorised GET that fetches a page. Reading goes in two steps: strict
 * parsing to a civil time with no zone, then conversion by local_midnight or utc_instant, the
 * caller choosing which. Text that does not fit the exact shape gives nothing rather than a guess.
 * The functions share no state.
 */
#include "providers/calendar/provider_pages.hpp"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "domain/ical.hpp"

namespace providers::calendar {

namespace {

// The number written by exactly `width` ASCII digits.
std::optional<int> digits(std::string_view text, std::size_t width) {
  if (text.size() != width) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<cctz::civil_day> read_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits(text.substr(0, 4), 4);
  auto m = digits(text.substr(5, 2), 2);
  auto d = digits(text.substr(8, 2), 2);
  if (!y || !m || !d) return std::nullopt;
  // cctz normalises impossible dates instead of refusing them: 2023-02-30 becomes 2023-03-02.
  // Comparing the parts afterwards catches that.
  cctz::civil_day day(*y, *m, *d);
  if (day.year() != *y || day.month() != *m || day.day() != *d) return std::nullopt;
  return day;
}

std::optional<cctz::civil_second> read_wall_time(std::string_view text) {
  if (text.size() != 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  auto day = read_date(text.substr(0, 10));
  auto h = digits(text.substr(11, 2), 2);
  auto mi = digits(text.substr(14, 2), 2);
  auto s = digits(text.substr(17, 2), 2);
  // The ranges are checked before building the value, since cctz would carry hour 24 into the next
  // day. A leap second, 60, is refused too.
  if (!day || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return cctz::civil_second(day->year(), day->month(), day->day(), *h, *mi, *s);
}

std::optional<domain::time::Instant> local_midnight(cctz::civil_day day, const domain::time::Zone& zone) {
  return domain::time::instant_of(domain::ical::to_utc(zone.tz(), cctz::civil_second(day)));
}

std::optional<domain::time::Instant> utc_instant(cctz::civil_second wall) {
  return domain::time::instant_of(cctz::convert(wall, cctz::utc_time_zone()));
}

// "%E*S" keeps whatever fraction of a second the instant has. The literal offset is right because
// the zone is UTC.
std::string google_time(domain::time::Instant at) {
  return cctz::format("%Y-%m-%dT%H:%M:%E*S+00:00", at, cctz::utc_time_zone());
}

// Drops the fraction by rounding down, towards the earlier second even before 1970.
std::string graph_time(domain::time::Instant at) {
  return cctz::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(at), cctz::utc_time_zone());
}

ProviderResult<std::string> bearer_get(const HttpClient& client, const std::string& url, std::string_view token,
                                       std::chrono::milliseconds timeout, std::size_t limit, Headers extra,
                                       std::string_view who) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.read_limit = limit;
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  for (auto& h : extra) request.headers.push_back(std::move(h));
  auto answer = client.send(request);
  if (!answer) return std::unexpected(normalize_http(answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        ProviderError{fmt::format("{} recusou a chamada.", who), answer->status, ProviderErrorKind::HttpStatus});
  return read_limited(std::move(*answer), limit);
}

}  // namespace providers::calendar
