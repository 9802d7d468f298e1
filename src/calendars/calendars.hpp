// The calendar connections of each person (kinds, built-ins, limits, sealed credentials) and the
// agenda: what a person has between two local dates, from their calendars and their own meeting
// notes.
#pragma once

#include <cctz/civil_time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "calendars/cache.hpp"
#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "core/store.hpp"
#include "domain/time.hpp"
#include "outbound/provider_error.hpp"
#include "providers/calendar/events.hpp"
#include "store/db.hpp"

namespace lanes {
class Lane;
}  // namespace lanes
namespace outbound {
class Outbound;
}  // namespace outbound
namespace providers::calendar {
struct FetchWindow;
}

namespace calendars {

using Date = cctz::civil_day;

// What the calendars use beyond the store: the server's calendar settings (the providers, the
// host's bridge, the demo calendar), the agenda's cache of calendar reads, what requests to other
// servers go through, and the lane that calendar reads wait their turns on. The start fills it
// from the App (App::calendars).
struct Calendars : core::Store {
  const providers::calendar::CalendarSettings& calendar;
  const std::shared_ptr<EventCache>& calendar_cache;
  const outbound::Outbound& outbound;
  lanes::Lane& reading;
};

// ---- Connections ----

// The kind of a connection. Device and demo are built in: the server adds them by itself.
enum class Kind : std::uint8_t { Device, Demo, Google, Microsoft, Caldav, Ics };

// The kind's text as stored ("device", "demo", "google", "microsoft", "caldav", "ics").
std::string_view kind_text(Kind kind);
// The kind a stored text names; any unknown text reads as Ics.
Kind kind_of(std::string_view text);
// Device and demo.
bool is_builtin(Kind kind);

// The columns `Connection::from_row` reads, in its order.
inline constexpr std::string_view CONNECTION_COLUMNS =
    "id, kind, label, color, visible, account, last_error, synced_at";

// One calendar connection as the agenda and the pages see it, without its credentials.
struct Connection {
  std::string id;
  Kind kind = Kind::Ics;
  std::string label;
  std::uint8_t color = 0;  // 0..9
  bool visible = true;
  std::optional<std::string> account;
  std::optional<std::string> last_error;
  std::optional<std::string> synced_at;

  // A row of CONNECTION_COLUMNS; a stored colour outside 0..9 is clamped. Internal when a
  // column has the wrong type.
  static base::Result<Connection> from_row(const db::Row& row);
  // What imported meetings store as their calendar provider: "mac" for the device connection,
  // "fake" for the demo one, "cal:{id}" for every other.
  std::string provider_key() const;

  bool operator==(const Connection&) const = default;
};

// The unsealed credentials of one connection.
struct Secrets {
  std::optional<std::string> address;
  std::optional<std::string> username;
  std::optional<std::string> secret;
  std::vector<providers::calendar::Collection> collections;
};

// The readings that may wait for the reading lane at once, every owner's together: what waiting
// costs allows. A reading waiting holds its answer, whose bytes the transfers' budget bounds, and
// its page's fiber; how long it waits, its page's time bounds.
inline constexpr std::size_t kReadingRoom = 1024;

// Most connections per owner, built-ins included, and the refusal of one more.
inline constexpr std::int64_t MAX_CONNECTIONS = 20;
inline constexpr std::string_view TOO_MANY_CONNECTIONS =
    "Você chegou a 20 calendários. Remova um antes de adicionar outro.";

// Creates the configured built-in connections the owner lacks (the device one when the host
// bridge is configured, the demo one when the demo calendar is on), then lists every connection
// of the owner, hidden ones too: built-ins first, then by creation instant and id. Takes the
// connection lock twice.
base::Result<std::vector<Connection>> list(Calendars calendars, const core::Session& session);

// The number of the owner's connections, built-ins included.
base::Result<std::int64_t> count(core::Store store, const core::Session& session);

// One connection of the owner; NotFound for another owner's id or no row.
base::Result<Connection> get(core::Store store, const core::Session& session, std::string_view id);

// The colour for a new connection of the owner: the lowest of 0..9 that none uses, else the
// number of connections modulo 10. The lock stays held through the INSERT that uses the colour.
base::Result<std::uint8_t> next_color(const core::LockedConn& conn, std::string_view owner_id);

// Whether the owner has a feed or CalDAV connection of that address (trailing "/" aside) and
// user name (the given one normalised as one line; none stored matches an empty one). Internal
// when a stored value does not open.
base::Result<bool> already_added(core::Store store, const core::Session& session, std::string_view address,
                                 std::string_view username);

// Shows or hides a connection of the owner; NotFound for another owner's id or no row.
base::Result<void> set_visible(core::Store store, const core::Session& session, std::string_view id, bool visible);

// Sets label, colour and visibility of a connection of the owner. A blank label keeps the old
// one; a colour text that is not 0..9 keeps the old colour; a label that cleans to nothing or
// passes 80 characters is Invalid with its sentence, and nothing changes.
base::Result<void> update(core::Store store, const core::Session& session, std::string_view id, std::string_view label,
                          std::string_view color, bool visible);

// Deletes a connection of the owner that is not built in, drops its cached events and writes the
// audit row "calendar.disconnected". Invalid "Esse calendário vem do próprio app. Você pode
// ocultá-lo, mas não remover." for a built-in.
base::Result<void> remove(Calendars calendars, const core::Session& session, std::string_view id);

// Drops the cached events of the connection (every cache key that begins with "{id}|"), and ends
// what pages kept of earlier reads of them (kept::Key::connection). Takes the cache lock and the
// kept reads' only.
void forget(Calendars calendars, std::string_view id);

// The plaintext sealed for one field ("address", "username", "secret", "access", "refresh",
// "collections") of one connection; it opens for that connection and field only.
base::Result<crypto::Bytes> seal(core::Store store, std::string_view id, std::string_view field,
                                 std::string_view plaintext);

// The text sealed by `seal` for that connection and field; absent stays absent. Internal when
// the value does not open there.
base::Result<std::optional<std::string>> unseal(core::Store store, std::string_view id, std::string_view field,
                                                const std::optional<crypto::Bytes>& sealed);

// The opened credentials of a connection of the owner; NotFound for another owner's id or no
// row, Internal when a value does not open. Collections that are not a JSON array read as none;
// elements without "url" and "name" texts are skipped.
base::Result<Secrets> secrets(core::Store store, std::string_view owner_id, std::string_view id);

// Conflict "{label}: {safe message}".
base::AppError provider_problem(std::string_view label, const outbound::ProviderError& error);

// ---- Google and Microsoft sign-in ----

// Starts the sign-in of the person at "google" or "microsoft" and returns the provider's sign-in
// address for the browser. NotFound for any other word; Conflict with the provider's
// not-configured sentence when Google lacks its client id or secret, or Microsoft its client id;
// Invalid TOO_MANY_CONNECTIONS at 20 connections. Purges the expired round trips of everyone,
// then stores this one for 600 seconds: the state's SHA-256 only, and the PKCE verifier sealed
// for that hash. A sign-in address that cannot be built is Conflict with its sentence.
base::Result<std::string> oauth_start(Calendars calendars, const core::Session& session, std::string_view provider);

// The provider's return to "/oauth/{provider}/callback" with its code and state: consumes the
// state (deleted whatever follows), exchanges the code with the PKCE verifier, reads the account
// from the provider at best, and creates the connection, or renews the tokens of the person's
// connection of that kind and account. Returns the connection id. NotFound for another provider
// word; Forbidden "O retorno {do Google|da Microsoft} não confere com esta sessão. Comece a conexão
// de novo." for an unknown, foreign or expired state; Invalid "{O Google|A Microsoft} não devolveu
// um código válido." for an empty code or one over 2048 bytes; Conflict "{O Google|A Microsoft}
// recusou a conexão: {reason}" when the token call fails. Holds the connection lock never across a request.
base::Result<std::string> oauth_callback(Calendars calendars, const core::Session& session, std::string_view provider,
                                         std::string_view code, std::string_view state);

// The stored round trip of a state hash at a provider.
struct OauthState {
  std::string owner_id;
  std::string expires_at;
  std::optional<crypto::Bytes> verifier_cipher;
};
base::Result<std::optional<OauthState>> query_oauth_state(db::Connection& c, std::string_view state_hash,
                                                          std::string_view provider);

// The id of the owner's connection of that kind and account (none matches none).
base::Result<std::optional<std::string>> query_account_connection(db::Connection& c, std::string_view owner_id,
                                                                  Kind kind, const std::optional<std::string>& account);

// The sealed tokens of a connection and the access token's expiry.
struct StoredTokens {
  std::optional<crypto::Bytes> access_cipher;
  std::optional<crypto::Bytes> refresh_cipher;
  std::optional<std::string> expires_at;
};
base::Result<StoredTokens> query_tokens(db::Connection& c, std::string_view id);

// A bearer token for a Google or Microsoft connection: the stored one while it has more than 60
// seconds to live, else a new one from the refresh token, stored sealed before it is returned.
// "Conexão não encontrada." without the row, "Banco indisponível." on a database failure, "Não
// consegui abrir os dados da conexão." for a token that does not open, "A conexão expirou.
// Conecte de novo." (HTTP 401) without a refresh token; a failed refresh as the token call gave
// it, with nothing written. Holds the connection lock never across the token call.
outbound::ProviderResult<std::string> access_token(Calendars calendars, std::string_view id, Kind kind);

// ---- Reading a connection ----

// Reads the connection of `owner_id` for the window (providers/calendar/connection_fetch.hpp): the host
// app's bridge, the demo calendar (`now` is the one reading of the clock it uses), a feed or a
// CalDAV account with its opened credentials, Google or Microsoft with a bearer token from
// access_token. Every failure is a problem of a kind, with its sentence for people
// (providers::calendar::CalendarProblem). Credentials are read under the connection lock, which is
// released before any request.
providers::calendar::FetchOutcome fetch_connection(Calendars calendars, std::string_view owner_id,
                                                   const Connection& connection, domain::time::Instant now,
                                                   const providers::calendar::FetchWindow& window);

// ---- The agenda ----

// One agenda item.
struct Shown {
  std::string key;       // "{connection id}~{event id}", or "notes~{meeting id}"
  std::string calendar;  // the label of its calendar; "Suas notas" for own notes
  std::string provider;  // what imported meetings store as calendar_provider; "manual"
  providers::calendar::CalendarEvent event;
  std::optional<std::string> meeting_id;  // the meeting note made from it (own notes: itself)
  std::uint8_t color = 0;                 // 0..9; 8 for own notes
};

// A connection whose read had a problem: which connection (labels need not differ), the kind of
// its read's first problem, and the sentence that tells it (FetchProblem::sentence).
struct ConnectionProblem {
  std::string connection_id;
  providers::calendar::CalendarProblem::Kind kind = providers::calendar::CalendarProblem::Kind::Provider;
  std::string sentence;

  bool operator==(const ConnectionProblem&) const = default;
};

// The agenda of a window.
struct Agenda {
  std::vector<Shown> shown;                 // all-day first, then by start, then title
  std::vector<ConnectionProblem> problems;  // in connection order
  std::vector<std::string> source_titles;   // calendars the sources reported
  std::vector<Connection> connections;      // read after the fetches: errors and sync times current

  // The connection of that id among `connections`; none when it is not there (removed meanwhile).
  const Connection* connection(std::string_view id) const;
};

// The UTC interval [start of `first`, start of the day after `last`) in the zone. A local
// midnight that the zone skips starts the day an hour later.
std::pair<domain::time::Instant, domain::time::Instant> window(const domain::time::Zone& zone, Date first, Date last);

// The session owner's agenda from `from` to `to` (both included, at most 62 days apart, else
// Invalid "Escolha um período de até 62 dias."): the events of every visible connection, each read
// by a task of its own (a child fiber on a fiber, else a thread, at most 20 at once) and answered
// from the calendar cache within two minutes of a good read; the problems of the connections that
// failed; the meeting notes imported from the events; the owner's own manual meetings of the
// window, in the session's zone; all sorted. Hidden connections are not read and keep their stored
// state. A task that throws contributes nothing.
//
// One read of an owner's sources that ask a network is under way at a time (EventCache::Read):
// an agenda that finds one of its owner's under way waits for it (bounded by that read's own
// request time-outs) and answers from what it gave; what that read did not cover (other dates, a
// connection added since, one refreshed while it went on) is read afterwards. Sources that need no network (the demo
// calendar, and the device connection of a server without the host bridge) and fresh cached reads never wait. Reads of
// different owners never wait for each other. Takes the connection lock, never across a request or a wait.
// The connections it returns show what its reads found (their last error, their last good read),
// written or not yet; an agenda whose page's client has gone reads nothing more and ends Busy.
//
// The page's reads wait for their share of what the server keeps for everyone (a place among the
// transfers in flight, room for an answer's bytes, a turn on the reading lane) at most a guarded
// request's time from the agenda's start (fiber::deadline); a calendar that waited longer is told
// with the server's busy sentence, of the Busy kind, and that is never stored as its connection's
// last error.
base::Result<Agenda> agenda(Calendars calendars, const core::Session& session, Date from, Date to);

// Today's timed agenda items in the session's zone that are not the owner's own notes and not over
// at `now`, by start: the home's agenda of the day. Kept (kept::Memory) per owner, zone and day while
// neither the owner's rows nor the events of a connection it read change (forget). Nothing on a
// failure of the agenda, which is not kept. `on`, when given, gains what the answer holds by
// (nothing holds by a failed agenda).
std::shared_ptr<const std::vector<Shown>> todays_items(Calendars calendars, const core::Session& session,
                                                       domain::time::Instant now, kept::Basis* on = nullptr);

// What one agenda task gave: the connection's position in the owner's list and its outcome.
struct TaskResult {
  std::size_t index = 0;
  providers::calendar::FetchOutcome outcome;
  // Read from the source, not the cache: the connection's state as the read left it (recorded on
  // the connection); none when the read told nothing of the source.
  std::optional<ConnectionState> state{};
};

// The calendar cache key of a connection and dates: "{id}|{kind}|{from}|{to}", dates YYYY-MM-DD.
std::string cache_key(const Connection& connection, Date from, Date to);

// One agenda task: the connection's events of the dates from the calendar cache when a good read
// of them is younger than 120 seconds; otherwise read afresh and recorded on the connection
// (last_error, or synced_at; problems of the Busy kind are left out, and a read with nothing else
// to tell changes nothing), and kept in the cache when every calendar of it answered and the
// connection was not forgotten since the read began. The record is written behind, off the
// page's path (Database::write_behind), and only when it changes what the connection's row
// shows (another last error; a good read where the row shows none in the last minute): the task
// never waits for the writing connection. A task whose page's client has gone reads nothing.
// Never fails as a whole: a failure is the outcome's message.
TaskResult sync_task(Calendars calendars, const core::Session& session, const Connection& connection, std::size_t index,
                     Date from, Date to);

// ---- Importing an event ----

// The date of a "%Y-%m-%d" text trimmed of white space when it reads and its year lies in
// 1970..2200; otherwise nothing.
std::optional<Date> day_of(std::string_view text);

// The meeting for one agenda event, found again in the agenda rather than trusted from the
// browser: `event_id` is an agenda item id ("{connection id}~{event id}") or a bare event id
// without "~", `date` the local date of the event's start (a text that is no usable date widens
// the search to yesterday through fourteen days ahead). The event is looked up in the agenda of
// the three days around the date and handed to meetings::import; an event that already has a
// meeting gives that meeting. Conflict "O calendário não respondeu: {first failure}" when the
// event is not found and a connection failed, else Invalid "Esse evento não está mais no
// calendário."; Invalid for an all-day event without a meeting. Waits while the agenda reads
// the calendars.
base::Result<std::string> import_event(Calendars calendars, const core::Session& session, std::string_view event_id,
                                       std::string_view date);

// Asks the host app, through its calendar bridge, to add a Google Workspace ("google") or a
// Microsoft 365 ("microsoft") account to the Mac's calendars, then drops the cached device reads.
// NotFound without the bridge or for any other provider word; Conflict "O Orlim Quorla não
// respondeu: {safe message}" when the bridge fails or refuses. Waits until the bridge answers;
// holds no lock meanwhile.
base::Result<void> connect_host(Calendars calendars, std::string_view provider);

}  // namespace calendars
