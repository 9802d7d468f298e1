// The calendar webhook: a calendar bridge outside the browser posts the new state of an event
// that was imported as a meeting. It signs each request with the shared secret instead of a
// session, and every answer is a small JSON object.
#include "routes/areas.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "app/app.hpp"
#include "base/crypto.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "providers/calendar/events.hpp"

using app::App;

namespace http {

namespace {

Response calendar_hook(App& app, Request& req);

}  // namespace

void hooks_routes(Rows& t) { t.post_bytes("/hooks/calendar", calendar_hook); }

namespace {

// Correctly signed deliveries share one limit. Refusals (and every request while the webhook is
// off) share another of the same size, whatever client they claim to come from, so that junk
// never uses up the limit of the genuine sender and meets its own limit however it is sent.
constexpr std::string_view kLimitKey = "hook:calendar";
constexpr std::string_view kRefusedKey = "hook:calendar-refused";
constexpr std::uint32_t kLimit = 300;
constexpr std::int64_t kWindowSecs = 60;
// How far a sender's clock may be from ours, either way.
constexpr std::int64_t kMaxSkewSecs = 300;
constexpr std::size_t kMaxEventIdBytes = 200;
constexpr std::size_t kMaxProviderBytes = 40;
constexpr std::string_view kSignaturePrefix = "sha256=";

Response status_answer(std::string_view status) {
  return Response::json(200, fmt::format(R"({{"status":"{}"}})", status));
}

Response error_answer(int code, std::string_view error) {
  return Response::json(code, fmt::format(R"({{"error":"{}"}})", error));
}

// A header's value when it holds only tab and printable ASCII; the empty text otherwise, and
// when it is missing.
std::string header_text(const Headers& headers, std::string_view name) {
  auto value = headers.first(name);
  if (!value || !visible_ascii(*value)) return {};
  return std::string(*value);
}

// True when the timestamp is a signed decimal number of seconds at most kMaxSkewSecs from now.
bool fresh(std::string_view timestamp, domain::time::Instant now) {
  auto sent = domain::text::parse_signed(timestamp);
  if (!sent) return false;
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return *sent >= secs - kMaxSkewSecs && *sent <= secs + kMaxSkewSecs;
}

// Counts a refused request under the refusals' shared limit: true while it is not used up.
bool refusal_allowed(App& app, domain::time::Instant now) {
  return app.limiter.check(kRefusedKey, kLimit, kWindowSecs, now).has_value();
}

// POST /hooks/calendar: the raw body, no session, no CSRF, any content type. The steps run in
// order and the first that fails decides the answer.
Response calendar_hook(App& app, Request& req) {
  const domain::time::Instant now = app.now();
  const auto& secret = app.config.webhook_secret;
  if (!secret || secret->empty()) {
    if (!refusal_allowed(app, now)) return error_answer(429, "rate limited");
    return error_answer(404, "disabled");
  }

  // The signed message is the timestamp exactly as sent, ".", and the body exactly as received.
  const std::string timestamp = header_text(req.headers, "x-tallyroom-timestamp");
  std::string signature = header_text(req.headers, "x-tallyroom-signature");
  signature = signature.starts_with(kSignaturePrefix) ? signature.substr(kSignaturePrefix.size()) : std::string();
  bool valid = false;
  if (fresh(timestamp, now)) {
    std::string message = timestamp;
    message += '.';
    message += req.body;
    valid = crypto::verify_signature(crypto::bytes_of(*secret), std::string_view(message), signature);
  }
  if (!valid) {
    if (!refusal_allowed(app, now)) return error_answer(429, "rate limited");
    logging::warn("tallyroom::http", "calendar webhook rejected: bad signature or stale timestamp", {}, &req.spans);
    return error_answer(401, "signature");
  }
  if (!app.limiter.check(kLimitKey, kLimit, kWindowSecs, now)) return error_answer(429, "rate limited");

  auto hook = providers::calendar::Hook::read(req.body);
  if (!hook) return error_answer(400, "payload");
  auto starts_at = domain::time::parse_rfc3339(hook->event.starts_at);
  auto ends_at = domain::time::parse_rfc3339(hook->event.ends_at);
  if (!starts_at || !ends_at) return error_answer(400, "times");
  if (hook->event_id.size() > kMaxEventIdBytes || hook->provider.size() > kMaxProviderBytes)
    return error_answer(400, "payload");

  auto event = providers::calendar::CalendarEvent::timed(hook->event.id, hook->event.title, *starts_at, *ends_at);
  auto delivery =
      meetings::follow_calendar_delivery(app.store(), hook->provider, hook->event_id, hook->owner_id, event);
  if (!delivery) return error_answer(503, "retry");  // nothing was recorded: the next attempt applies it
  switch (*delivery) {
    case meetings::CalendarDelivery::Applied: return status_answer("applied");
    case meetings::CalendarDelivery::Ignored: return status_answer("ignored");
    case meetings::CalendarDelivery::Duplicate: return status_answer("duplicate");
  }
  return error_answer(503, "retry");
}

}  // namespace

}  // namespace http
