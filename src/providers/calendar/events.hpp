// Calendar settings, the one shape of a calendar event inside the server, and the readers of
// what calendar sources send: the bridge answer, token answers, the webhook body, the demo
// calendar.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/ical.hpp"
#include "domain/time.hpp"
#include "outbound/http.hpp"
#include "outbound/provider_error.hpp"
#include "providers/outbound_names.hpp"

namespace providers::calendar {

// What this module uses of the outbound floor besides what every provider does
// (outbound_names.hpp), by its own names.
using outbound::kServerBusy;
using outbound::kServerStopping;

struct EventAttendee {
  std::string name;
  std::optional<std::string> email;
};

// One normalised calendar event.
struct CalendarEvent {
  std::string id;
  std::string title;
  std::string description;
  std::vector<EventAttendee> attendees;
  std::string location;
  std::string calendar;
  std::optional<std::string> time_zone;
  std::optional<std::string> meeting_link;
  domain::time::Instant starts_at;
  domain::time::Instant ends_at;
  bool all_day = false;

  // An event with only a time span; an end before the start is raised to the start.
  static CalendarEvent timed(std::string id, std::string title, domain::time::Instant start, domain::time::Instant end);

  // The event of one iCalendar occurrence read from the calendar named `calendar`: the
  // occurrence's fields as they are, the description cut to 4000 characters, the calendar name
  // to 120, and the meeting link the expansion found in the occurrence's link, location and whole
  // description, in that order.
  static CalendarEvent from_occurrence(domain::ical::Occurrence occurrence, std::string_view calendar);
};

// Longest texts of an event, in characters.
inline constexpr std::size_t max_description = 4000;
inline constexpr std::size_t max_calendar_name = 120;

// One CalDAV calendar of an account: its address and its display name.
struct Collection {
  std::string url;
  std::string name;

  bool operator==(const Collection&) const = default;
};

// The answer of an OAuth token endpoint.
struct TokenBody {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;  // seconds, as sent (may be negative)

  // The body read by the strict record rules, or why it does not read.
  static std::expected<TokenBody, std::string> read(std::string_view body);
};

// The body of the signed calendar webhook: one event of an imported meeting that changed. Only
// presence and JSON types are checked; the texts are taken as sent.
struct Hook {
  struct Event {
    std::string id;
    std::string title;
    std::string starts_at;
    std::string ends_at;
  };
  std::string event_id;
  std::string owner_id;
  std::string provider;
  Event event;

  // The body read by the strict record rules, or why it does not read.
  static std::expected<Hook, std::string> read(std::string_view body);
};

// What the host app's calendar bridge answered: its events and the titles of its calendars.
struct BridgeEvents {
  std::vector<CalendarEvent> events;
  std::vector<std::string> source_titles;
};

// ---- What a read of a connection gave ----

// The sentences of the problems that are not a source's own failure.
inline constexpr std::string_view kNoBridge = "O Orlim Quorla não está ligado a este servidor.";
inline constexpr std::string_view kNoCredentials = "Faltam usuário e senha.";
inline constexpr std::string_view kNoAddress = "Falta o endereço do calendário.";
inline constexpr std::string_view kNotReadHere = "Esse tipo de calendário ainda não é lido por este servidor.";
// The refusal of a calendar whose reading would cost more work than one read of a connection may
// do (domain::ical::max_read_work): a feed, or a calendar of a CalDAV account that passed its
// share of the account's budget.
inline constexpr std::string_view kTooMuchWork = "Esse calendário repete eventos demais para ser lido.";

// What kept one calendar of a connection, or the connection as a whole, from giving its events.
// What is done with a read (kept, recorded) follows from the kind, never from the text.
struct CalendarProblem {
  enum class Kind : std::uint8_t {
    Provider,        // the source, or the way to it, failed or answered what does not read
    Stopped,         // the server ended the wait: it stops, or the page that asked has gone
    Busy,            // the server had no place or room for it in the page's time (kServerBusy)
    RefusedForWork,  // reading it would cost more work than one read may do (kTooMuchWork)
    NoBridge,        // the host app's bridge is not set up on this server (kNoBridge)
    NoCredentials,   // the account's user name or password is not stored (kNoCredentials)
    NoAddress,       // the feed's address is not stored (kNoAddress)
    Unopened,        // the connection's stored data could not be read
    NotReadHere,     // this server does not read connections of its kind (kNotReadHere)
  };
  friend constexpr std::optional<base::Halt> halt_of(Kind kind) {
    if (kind == Kind::Stopped) return base::Halt::stopped;
    if (kind == Kind::Busy) return base::Halt::busy_here;
    return std::nullopt;
  }
  // The kind that says `halt`: a source's time-out is the source's failure, Provider.
  static constexpr Kind kind_of(base::Halt halt) {
    switch (halt) {
      case base::Halt::busy_here: return Kind::Busy;
      case base::Halt::stopped: return Kind::Stopped;
      case base::Halt::timed_out: break;
    }
    return Kind::Provider;
  }

  Kind kind = Kind::Provider;
  std::string text;  // the sentence for people
  // The name of the account's calendar it concerns; none for the connection as a whole.
  std::optional<std::string> calendar = std::nullopt;

  // A problem of a kind whose sentence is always the same: every kind but Provider and Unopened,
  // which carry their failure's own text (empty here). Stopped says outbound::kServerStopping,
  // Busy outbound::kServerBusy.
  static CalendarProblem of(Kind kind);
  // A source's failure: Stopped when the server ended the wait, Busy when the server had no place
  // or room for it (ProviderError::local), else Provider; its text is ProviderError::safe_message.
  static CalendarProblem of(const ProviderError& e);

  bool operator==(const CalendarProblem&) const = default;
};

// Why a read of a connection gave no events, or not those of every calendar: one problem of the
// whole connection, or one for each calendar of an account that failed, in the account's order.
struct FetchProblem {
  std::vector<CalendarProblem> problems;  // never empty

  // The one sentence that says it, shown on the page and stored (cut) as the connection's last
  // error: each problem's text, after "{calendar}: " when it names one, joined by " · ".
  std::string sentence() const;
  // True when every problem is a refusal for too much work: such a read is kept as a good read
  // is, since asking again would cost the same.
  bool refused_for_work() const;
  // True when the server ended the wait of some calendar: the read tells nothing of the source,
  // so it is neither recorded nor kept.
  bool ended_by_stop() const;
  // True when the server had no place or room for some calendar in the page's time: the read is
  // not kept, and only what its other problems tell of the source is recorded.
  bool busy() const;
  // The sentence of the problems that tell something of the source: all but those of the Stopped
  // and Busy kinds, as `sentence` joins them; empty when there are none.
  std::string source_sentence() const;

  bool operator==(const FetchProblem&) const = default;
};

// What one connection gave.
struct ConnectionEvents {
  std::vector<CalendarEvent> events;       // in the source's order
  std::vector<std::string> source_titles;  // only the bridge reports any
  // Set when some calendars of the connection failed while others gave events. The events
  // stand; the connection still has a problem.
  std::optional<FetchProblem> problem;
};

// The events of a connection, or why they could not be read.
using FetchOutcome = std::expected<ConnectionEvents, FetchProblem>;

// The outcome of a read that failed for one problem of the whole connection.
FetchOutcome failed(CalendarProblem problem);
// The outcome of a read that failed for a source's failure (CalendarProblem::of).
FetchOutcome failed(const ProviderError& e);

// The problem of an outcome: its failure, or the problem of the calendars that failed beside
// others that gave events; nothing for a read whose every calendar answered.
const FetchProblem* problem_of(const FetchOutcome& outcome);

// Reads one bridge answer: at most 500 events, in answer order (an event whose start does not
// read is left out); at most 30 source titles of 80 characters, without neighbours repeated.
// An answer that breaks the record rules anywhere fails whole with the permanent
// "O calendário do Mac devolveu um formato inesperado.". Read on the read's budget (as the
// provider pages are, provider_pages.hpp): an answer it cannot pay for is refused with
// kTooMuchWork.
ProviderResult<BridgeEvents> parse_bridge(std::string_view body, domain::ical::WorkBudget& budget);
// The same on a budget of its own.
ProviderResult<BridgeEvents> parse_bridge(std::string_view body);

// The demo calendar: three fixed meetings in the days after today.
struct FakeCalendar {
  // The three events for the local date of `now` in the zone, by date: the same on every call of
  // the same local day, ids included.
  static std::vector<CalendarEvent> events(domain::time::Instant now, const domain::time::Zone& zone);
};

// ---- OAuth sign-in of Google and Microsoft ----

// Form fields in the order they are sent.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// What a token endpoint granted.
struct TokenGrant {
  std::string access_token;  // as sent, never examined
  std::optional<std::string> refresh_token;
  domain::time::Instant expires_at;
};

// The scope Microsoft is asked for, at sign-in and on every token call.
inline constexpr std::string_view kMicrosoftScope = "offline_access Calendars.Read User.Read";

// The PKCE S256 challenge of a verifier: SHA-256 of its bytes in unpadded base64url (43
// characters).
std::string pkce_challenge(std::string_view verifier);

// POSTs the form (application/x-www-form-urlencoded, in the given order) to a token endpoint and
// reads the grant. `who` names the provider in messages ("O Google"): "{who} recusou a chamada."
// with the status for an answer outside 2xx, "{who} devolveu um token inesperado." for a body that
// does not read as a token answer; transport failures through `normalize_http`; a body over
// 64,000 bytes "A resposta do provedor passou do limite.". The lifetime is "expires_in" held to
// 60..86400 seconds, 3600 when absent, counted from `now`.
ProviderResult<TokenGrant> token_request(const HttpClient& client, std::string_view endpoint, const FormPairs& form,
                                         std::string_view who, domain::time::Instant now,
                                         std::chrono::milliseconds timeout);

struct GoogleCalendar {
  std::string auth_url;
  std::string token_url;
  std::string api_base;
  std::string redirect_uri;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::chrono::milliseconds timeout{10000};
  HttpClient client;

  // The sign-in address: the authorisation endpoint with client_id, redirect_uri, response_type,
  // scope, access_type, prompt and state, then code_challenge and code_challenge_method when a
  // challenge is given. Permanent "Falta TALLYROOM_GOOGLE_CLIENT_ID." without a client id,
  // "URL de autorização inválida." when the endpoint is not an absolute URL.
  ProviderResult<std::string> authorize(std::string_view state, std::optional<std::string_view> challenge) const;

  // The form, then client_id and client_secret, sent to the token endpoint as "O Google".
  // Permanent "O Google Calendar não está configurado." without id or secret.
  ProviderResult<TokenGrant> request_token(const FormPairs& form, domain::time::Instant now) const;
};

struct MicrosoftCalendar {
  std::string authority;
  std::string graph_base;
  std::string redirect_uri;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::chrono::milliseconds timeout{10000};
  HttpClient client;

  // The sign-in address: "{authority}/authorize" (trailing "/" of the authority dropped) with
  // client_id, redirect_uri, response_type, response_mode, scope, prompt, state, code_challenge
  // and code_challenge_method. Permanent "Falta TALLYROOM_MICROSOFT_CLIENT_ID." without a client
  // id, "URL de autorização inválida." when the address is not an absolute URL.
  ProviderResult<std::string> authorize(std::string_view state, std::string_view challenge) const;

  // The form, then client_id, scope and (when set) client_secret, sent to "{authority}/token" as
  // "A Microsoft". Permanent "O Microsoft 365 não está configurado." without a client id.
  ProviderResult<TokenGrant> request_token(const FormPairs& form, domain::time::Instant now) const;
};

// ---- Google Calendar and Microsoft Graph answers ----

// One page of Google events: its events in item order and its "nextPageToken" as sent.
struct GooglePage {
  std::vector<CalendarEvent> events;
  std::optional<std::string> next_page_token;
};

// Reads one page of GET /calendars/primary/events; all-day dates are placed in the zone. A page
// that breaks the record rules fails whole with the permanent "O Google Calendar devolveu um
// formato inesperado."; a cancelled item or one without a usable start is left out. The search of
// each event's meeting link is taken from `budget` (all the pages of a read share one); a page
// whose searches the budget cannot pay for fails with the refusal kTooMuchWork.
ProviderResult<GooglePage> parse_google_page(std::string_view body, const domain::time::Zone& zone,
                                             domain::ical::WorkBudget& budget);
// The same on a budget of its own.
ProviderResult<GooglePage> parse_google_page(std::string_view body, const domain::time::Zone& zone);

// The answer of GET /calendars/primary.
struct Primary {
  std::string id;
  static std::expected<Primary, std::string> read(std::string_view body);
};

// One page of the Graph calendar view: its events in item order and its "@odata.nextLink".
struct GraphPage {
  std::vector<CalendarEvent> events;
  std::optional<std::string> next_link;
};

// Reads one page of GET /me/calendarView (times asked for in UTC); all-day dates are placed in the
// zone. A page that breaks the record rules fails whole with the permanent "O Microsoft 365
// devolveu um formato inesperado."; a cancelled item or one whose times do not read is left out.
// The search of each event's meeting link is taken from `budget`, as for Google's pages.
ProviderResult<GraphPage> parse_graph_page(std::string_view body, const domain::time::Zone& zone,
                                           domain::ical::WorkBudget& budget);
// The same on a budget of its own.
ProviderResult<GraphPage> parse_graph_page(std::string_view body, const domain::time::Zone& zone);

// The answer of GET /me.
struct Me {
  std::optional<std::string> mail;
  std::optional<std::string> user_principal_name;
  static std::expected<Me, std::string> read(std::string_view body);
};

struct Bridge {
  std::string url;
  std::optional<std::string> token;
  std::chrono::milliseconds timeout{10000};
  HttpClient client;
};

struct CalendarSettings {
  GoogleCalendar google;
  MicrosoftCalendar microsoft;
  std::optional<Bridge> bridge;
  std::chrono::milliseconds long_timeout{15000};
  bool allow_private = false;
  bool demo = false;
};

}  // namespace providers::calendar
