/*
 * Keeps an account's calendar connections in the `calendar_connections` table: lists them, adding
 * the built-in ones on demand, edits and removes them, and seals and opens their private columns.
 * The queries match on the owner's id, so a connection of another account is treated as one that
 * doesn't exist. Rows become a `Connection` through `from_row`, which checks the storage types
 * first. Changes take the writer from `app.conn()` and name the account's key on it before they
 * write, while plain lookups use `app.read()`. Removing a connection also drops what the calendar
 * cache and kept pages hold of it.
 */
#include "calendars/calendars.hpp"

#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include "domain/ical.hpp"
#include "domain/text.hpp"

using base::AppError;
using base::Result;
using core::Session;

namespace calendars {

namespace {

// Every kind with its stored text, in the order of the enumeration.
constexpr std::array<std::pair<Kind, std::string_view>, 6> kKinds{{
    {Kind::Device, "device"},
    {Kind::Demo, "demo"},
    {Kind::Google, "google"},
    {Kind::Microsoft, "microsoft"},
    {Kind::Caldav, "caldav"},
    {Kind::Ics, "ics"},
}};

// A built-in connection: its kind and the label it starts with.
struct Builtin {
  Kind kind;
  std::string_view label;
};
constexpr Builtin kDeviceBuiltin{Kind::Device, "Mac e Orlim Quorla"};
constexpr Builtin kDemoBuiltin{Kind::Demo, "Agenda de demonstração"};

constexpr std::string_view kBuiltinNotRemovable =
    "Esse calendário vem do próprio app. Você pode ocultá-lo, mas não remover.";
constexpr std::size_t kMaxLabelChars = 80;
// Colors run from 0 to 9; `from_row`, `next_color` and `update` all hold to this range.
constexpr std::uint8_t kColors = 10;

// What binds a sealed value to its connection and column.
std::string associated_data(std::string_view id, std::string_view field) {
  // For id "c1" and field "address" this gives "calendar-connection:c1:address". The same text is
  // needed to open a value as to seal it, so a change of format would leave stored values
  // unreadable.
  return fmt::format("calendar-connection:{}:{}", id, field);
}

// The storage type each column of CONNECTION_COLUMNS must have, and whether it may be NULL.
enum class Column { Text, OptionalText, Integer };
// The position here is the column's index in the row, and `from_row` reads by the same indexes, so
// the three lists must change together.
constexpr std::array<Column, 8> kConnectionColumnTypes{
    Column::Text,    Column::Text,         Column::Text,         Column::Integer,
    Column::Integer, Column::OptionalText, Column::OptionalText, Column::OptionalText,
};

Result<void> check_column_types(const db::Row& row) {
  // Extra columns are let through; only missing ones fail, before any is looked at.
  if (row.size() < kConnectionColumnTypes.size())
    return std::unexpected(AppError::internal("calendar_connections row is missing columns"));
  for (std::size_t i = 0; i < kConnectionColumnTypes.size(); ++i) {
    const auto& v = row.at(i).storage();
    bool ok = false;
    switch (kConnectionColumnTypes[i]) {
      case Column::Integer: ok = std::holds_alternative<std::int64_t>(v); break;
      case Column::Text: ok = std::holds_alternative<std::string>(v); break;
      case Column::OptionalText:
        ok = std::holds_alternative<std::string>(v) || std::holds_alternative<std::monostate>(v);
        break;
    }
    if (!ok)
      return std::unexpected(AppError::internal(fmt::format("calendar_connections column {} has the wrong type", i)));
  }
  return {};
}

// Keeps a NULL column apart from an empty blob: only NULL gives nothing.
std::optional<crypto::Bytes> blob_column(const db::Row& row, std::size_t i) {
  if (row.is_null(i)) return std::nullopt;
  return row.blob(i);
}

// Takes off all the slashes at the end, so "a/b//" and "a/b" compare as equal; a text made of
// slashes alone becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The CalDAV calendars of a stored collections text: the elements of a JSON array that are
// objects with "url" and "name" texts. Anything else reads as none.
std::vector<providers::calendar::Collection> read_collections(std::string_view text) {
  std::vector<providers::calendar::Collection> out;
  // With exceptions turned off, a text that is not JSON comes back as a discarded value, which the
  // next check turns into an empty list.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return out;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    auto url = e.find("url");
    auto name = e.find("name");
    if (url == e.end() || name == e.end() || !url->is_string() || !name->is_string()) continue;
    out.push_back({url->get<std::string>(), name->get<std::string>()});
  }
  return out;
}

}  // namespace

// Indexes the table by the enumerator's value, so a kind added or moved in one must be in the
// other too. The queries below also spell out some of these texts.
std::string_view kind_text(Kind kind) { return kKinds[static_cast<std::size_t>(kind)].second; }

// A text that matches no kind reads as `Ics`, so such a row is still listed and, not being built
// in, can be removed.
Kind kind_of(std::string_view text) {
  for (const auto& [kind, name] : kKinds)
    if (name == text) return kind;
  return Kind::Ics;
}

bool is_builtin(Kind kind) { return kind == Kind::Device || kind == Kind::Demo; }

Result<Connection> Connection::from_row(const db::Row& row) {
  TRY_VOID(check_column_types(row));
  Connection c;
  c.id = row.text(0);
  c.kind = kind_of(row.text(1));
  c.label = row.text(2);
  // Clamped while still 64 bits wide, since narrowing first would wrap: 256 becomes 9 here, not 0,
  // and -1 becomes 0.
  c.color = static_cast<std::uint8_t>(std::clamp<std::int64_t>(row.i64(3), 0, kColors - 1));
  c.visible = row.i64(4) != 0;
  c.account = row.opt_text(5);
  c.last_error = row.opt_text(6);
  c.synced_at = row.opt_text(7);
  return c;
}

// A built-in connection has a fixed key whatever its row's id; the others get one of their own,
// such as "cal:c1" for id "c1".
std::string Connection::provider_key() const {
  switch (kind) {
    case Kind::Device: return "mac";
    case Kind::Demo: return "fake";
    default: return "cal:" + id;
  }
}

Result<std::vector<Connection>> list(Calendars app, const Session& session) {
  std::vector<Builtin> builtins;
  if (app.calendar.bridge) builtins.push_back(kDeviceBuiltin);
  if (app.calendar.demo) builtins.push_back(kDemoBuiltin);
  static constexpr std::string_view kBuiltinExists =
      "SELECT 1 FROM calendar_connections WHERE owner_id = ?1 AND kind = ?2";
  // `NOT IN` gives 0 for the built-in kinds and 1 for the rest, which puts the built-in ones
  // first. The id settles ties between equal creation times, so the order stays the same from one
  // listing to the next.
  static const std::string rows_sql = fmt::format(
      "SELECT {} FROM calendar_connections WHERE owner_id = ?1 ORDER BY kind NOT IN ('device', 'demo'), created_at, id",
      CONNECTION_COLUMNS);
  // The built-in rows exist after the first listing: a reader sees that and reads the list in the
  // same transaction; the writer is taken only to add one that is missing.
  std::vector<db::Row> rows;
  {
    auto reader = app.read();
    auto tx = TRY(db::Transaction::begin(*reader, false));
    std::erase_if(builtins, [&](const Builtin& b) {
      // A lookup that fails counts as not found here, since the predicate can't return an error;
      // the connection then goes to the writer's part, where the lookup is made again and its
      // failure is returned.
      auto found = reader->query_opt(kBuiltinExists, {session.id, kind_text(b.kind)});
      return found && *found;
    });
    if (builtins.empty()) rows = TRY(reader->query(rows_sql, {session.id}));
    TRY_VOID(tx.commit());
  }
  if (!builtins.empty()) {
    {
      auto conn = app.conn();
      conn.changes(kept::Key::account(session.id));
      for (const Builtin& b : builtins) {
        // Looked up again now that the writer is held: another request may have added the row
        // since the reader saw it missing.
        auto found = TRY(conn->query_opt(kBuiltinExists, {session.id, kind_text(b.kind)}));
        if (found) continue;
        // Asked on the same connection as the insertion, so the second built-in sees the color the
        // first one took. In an account without connections they get 0 and 1.
        std::uint8_t color = TRY(next_color(conn, session.id));
        TRY(
            conn->execute("INSERT OR IGNORE INTO calendar_connections (id, owner_id, kind, label, color, created_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          {app::new_id(), session.id, kind_text(b.kind), b.label, int{color}, app.now_stamp()}));
      }
    }
    // Read once the block above has let the writer go, so that the new rows are in the list.
    rows = TRY(app.read()->query(rows_sql, {session.id}));
  }
  std::vector<Connection> out;
  out.reserve(rows.size());
  // One row that fails its check fails the whole listing; none is skipped in silence.
  for (const db::Row& r : rows) out.push_back(TRY(Connection::from_row(r)));
  return out;
}

Result<std::int64_t> count(core::Store app, const Session& session) {
  auto conn = app.read();
  auto row = TRY(conn->query_one("SELECT count(*) FROM calendar_connections WHERE owner_id = ?1", {session.id}));
  return row.i64(0);
}

Result<Connection> get(core::Store app, const Session& session, std::string_view id) {
  // The braces give the reader back as soon as the row is copied out, before it is checked and
  // converted.
  db::Row row = ({
    auto conn = app.read();
    TRY(conn->query_one(
        fmt::format("SELECT {} FROM calendar_connections WHERE id = ?1 AND owner_id = ?2", CONNECTION_COLUMNS),
        {id, session.id}));
  });
  return Connection::from_row(row);
}

// Gives the lowest color the owner doesn't use yet. The caller should insert under the same hold
// of `conn`, or two new connections could get the same one.
Result<std::uint8_t> next_color(const core::LockedConn& conn, std::string_view owner_id) {
  auto rows = TRY(conn->query("SELECT color FROM calendar_connections WHERE owner_id = ?1", {owner_id}));
  std::array<bool, kColors> used{};
  for (const db::Row& r : rows) {
    std::int64_t color = r.i64(0);
    if (color >= 0 && color < kColors) used[static_cast<std::size_t>(color)] = true;
  }
  for (std::uint8_t color = 0; color < kColors; ++color)
    if (!used[color]) return color;
  // All ten are in use, so the number of rows picks one: 10 rows give 0 and 13 give 3.
  return static_cast<std::uint8_t>(rows.size() % kColors);
}

// Addresses and usernames are stored sealed, so SQL can't compare them: each candidate row is
// opened and compared here, after the reader is released. A value that can't be opened ends the
// search with its error, not with "not added".
Result<bool> already_added(core::Store app, const Session& session, std::string_view address,
                           std::string_view username) {
  std::vector<db::Row> rows;
  {
    auto conn = app.read();
    rows =
        TRY(conn->query("SELECT id, address_cipher, username_cipher FROM calendar_connections "
                        "WHERE owner_id = ?1 AND kind IN ('ics', 'caldav')",
                        {session.id}));
  }
  // Only the given username is put through `line`; the stored one is compared as it is, so a match
  // counts on its having been stored in that form.
  const std::string given_user = domain::text::line(username);
  const std::string_view given_address = without_trailing_slashes(address);
  for (const db::Row& r : rows) {
    const std::string id = r.text(0);
    auto stored_address = TRY(unseal(app, id, "address", blob_column(r, 1)));
    bool same_address = stored_address && without_trailing_slashes(*stored_address) == given_address;
    auto stored_user = TRY(unseal(app, id, "username", blob_column(r, 2)));
    // A connection stored without a username matches only when none was given. The same address
    // under another username is thus a different connection.
    bool same_user = stored_user ? *stored_user == given_user : given_user.empty();
    if (same_address && same_user) return true;
  }
  return false;
}

Result<void> set_visible(core::Store app, const Session& session, std::string_view id, bool visible) {
  auto conn = app.conn();
  conn.changes(kept::Key::account(session.id));
  auto changed = TRY(conn->execute("UPDATE calendar_connections SET visible = ?1 WHERE id = ?2 AND owner_id = ?3",
                                   {visible ? 1 : 0, id, session.id}));
  // No row changed means that the id is unknown or belongs to another account; both give the same
  // answer.
  if (changed == 0) return std::unexpected(AppError::not_found());
  return {};
}

// Label and color fall back to their current values when the given ones can't be used, but
// `visible` is written as given. A blank label keeps the old one, while one that `required_line`
// refuses returns its error before the writer is taken.
Result<void> update(core::Store app, const Session& session, std::string_view id, std::string_view label,
                    std::string_view color, bool visible) {
  Connection current = TRY(get(app, session, id));
  std::string new_label = current.label;
  if (!domain::text::trim(label).empty()) new_label = TRY(domain::text::required_line(label, "o nome", kMaxLabelChars));
  std::uint8_t new_color = current.color;
  // "7" sets color 7; "12", or a text that is no number, leaves the color as it was.
  if (auto n = domain::text::parse_unsigned(domain::text::trim(color)); n && *n < kColors)
    new_color = static_cast<std::uint8_t>(*n);

  auto conn = app.conn();
  conn.changes(kept::Key::account(session.id));
  TRY(conn->execute(
      "UPDATE calendar_connections SET label = ?1, color = ?2, visible = ?3 WHERE id = ?4 AND owner_id = ?5",
      {new_label, int{new_color}, visible ? 1 : 0, id, session.id}));
  return {};
}

Result<void> remove(Calendars app, const Session& session, std::string_view id) {
  Connection c = TRY(get(app, session, id));
  // Refused before anything is forgotten or written. Deleting the row would not last anyway:
  // `list` adds a built-in connection again while the app offers it.
  if (is_builtin(c.kind)) return std::unexpected(AppError::invalid(std::string(kBuiltinNotRemovable)));
  forget(app, id);
  const std::string now = app.now_stamp();
  auto conn = app.conn();
  conn.changes(kept::Key::account(session.id));
  TRY(conn->execute("DELETE FROM calendar_connections WHERE id = ?1 AND owner_id = ?2", {id, session.id}));
  // Written under the same hold of the writer as the deletion, with the kind taken from the row
  // read earlier, since the row itself is gone by now.
  TRY_VOID(app::audit(conn, session.id, std::nullopt, "calendar.disconnected", kind_text(c.kind), now));
  return {};
}

void forget(Calendars app, std::string_view id) {
  app.calendar_cache->forget_connection(id);
  // What pages kept of reads that took the connection's events (today's agenda on the home page)
  // holds no longer either.
  app.kept().changed(kept::Key::connection(id));
}

// The id and field become part of what `unseal` must give back, so a new connection needs its
// final id before its values are sealed, and a value can't be moved to another row or column as it
// stands.
Result<crypto::Bytes> seal(core::Store app, std::string_view id, std::string_view field, std::string_view plaintext) {
  return crypto::seal(app.key, associated_data(id, field), crypto::bytes_of(plaintext));
}

// A column that is NULL is a success without a value; one that is there but doesn't open is an
// error. Callers can thus tell "never set" from "unreadable".
Result<std::optional<std::string>> unseal(core::Store app, std::string_view id, std::string_view field,
                                          const std::optional<crypto::Bytes>& sealed) {
  if (!sealed) return std::nullopt;
  return TRY(crypto::open_text(app.key, associated_data(id, field), *sealed));
}

Result<Secrets> secrets(core::Store app, std::string_view owner_id, std::string_view id) {
  db::Row row = ({
    auto conn = app.read();
    TRY(conn->query_one(
        "SELECT address_cipher, username_cipher, secret_cipher, collections_cipher FROM calendar_connections "
        "WHERE id = ?1 AND owner_id = ?2",
        {id, owner_id}));
  });
  Secrets out;
  // A collections text that opens but isn't the expected JSON leaves the list empty, whereas one
  // that doesn't open fails the whole call, as with the other three columns.
  if (auto collections = TRY(unseal(app, id, "collections", blob_column(row, 3))))
    out.collections = read_collections(*collections);
  out.address = TRY(unseal(app, id, "address", blob_column(row, 0)));
  out.username = TRY(unseal(app, id, "username", blob_column(row, 1)));
  out.secret = TRY(unseal(app, id, "secret", blob_column(row, 2)));
  return out;
}

AppError provider_problem(std::string_view label, const outbound::ProviderError& error) {
  return AppError::conflict(fmt::format("{}: {}", label, error.safe_message()));
}

// The end is the midnight that starts the day after `last`, so one day given as both dates spans
// that whole day. The day is added on the calendar before the conversion to UTC: when the clocks
// change, the span is 23 or 25 hours, which adding 24 hours to an instant would get wrong.
std::pair<domain::time::Instant, domain::time::Instant> window(const domain::time::Zone& zone, Date first, Date last) {
  return {domain::ical::to_utc(zone.tz(), cctz::civil_second(first)),
          domain::ical::to_utc(zone.tz(), cctz::civil_second(last + 1))};
}

}  // namespace calendars
