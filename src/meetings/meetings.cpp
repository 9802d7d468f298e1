/*
 * Creates and edits meetings with their attendees, consents and rough notes, and reads the lists
 * of the home page. Writers name the owner's account as changing, load an existing meeting through
 * meeting_for and judge its status before they write. Apart from set_archived they work inside a
 * transaction, so an early return leaves nothing half done. On the read side, home asks the kept
 * memory first; on a miss it runs its queries in one snapshot and keeps the result until the first
 * instant at which time alone could change it.
 */
#include "meetings/meetings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>

#include "core/store.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "search/search.hpp"

using base::AppError;
using base::Result;
using core::MeetingStatus;
using core::Session;
using core::Store;

namespace meetings {

namespace {

constexpr std::size_t kTitleMax = 160;
constexpr std::size_t kAgendaMax = 4000;
constexpr std::size_t kNameMax = 120;
constexpr std::int64_t kMaxAttendees = 50;
// Three hours: a draft set for 14:00 still counts as upcoming until 17:00. The same span sets the
// cutoff in home and the moment its data expires.
constexpr auto kUpcomingGrace = std::chrono::seconds(10800);

// True when nothing but white space is left of the text.
bool is_blank(std::string_view s) { return domain::text::is_valid_utf8(s) && domain::text::trim(s).empty(); }

// The stored instant of a local start typed into a form, or NULL for a blank one; a refusal
// names the field "starts_local" (a time in the zone's gap is refused only by the zone).
Result<std::optional<std::string>> start_instant(std::string_view starts_local, const domain::time::Zone& zone) {
  // Text that is not valid UTF-8 does not count as blank, so it goes on to local_to_utc instead of
  // silently clearing the start.
  if (is_blank(starts_local)) return std::nullopt;
  auto at = TRY(about_field(domain::time::local_to_utc(starts_local, zone), "starts_local"));
  return domain::time::stamp(at);
}

// The date of a "YYYY-MM-DD" text, or nothing when it is not exactly such a date.
std::optional<cctz::civil_day> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Reads a run of digits by hand, so a sign or a space inside the number is refused: "05" gives 0
  // * 10 + 0, then 0 * 10 + 5 = 5.
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  cctz::civil_day day(*y, *m, *d);
  // cctz normalises a day that does not exist instead of refusing it: 2023-02-30 becomes
  // 2023-03-02. The month no longer matches what was typed, so the text is refused.
  if (day.year() != *y || day.month() != *m || day.day() != *d) return std::nullopt;
  return day;
}

// A table name cannot be bound as a parameter, so each table has its own constant statement. Both
// take the id first and the owner second.
std::string_view owned_query(Owned table) {
  switch (table) {
    case Owned::Templates: return "SELECT id FROM templates WHERE id = ?1 AND owner_id = ?2";
    case Owned::Folders: return "SELECT id FROM folders WHERE id = ?1 AND owner_id = ?2";
  }
  return {};
}

// The form field that names a row of the table.
std::string_view owned_field(Owned table) { return table == Owned::Templates ? "template_id" : "folder_id"; }

// The filter of each card query; only these constant texts ever reach the statement.
constexpr std::string_view kBaseFilter = "m.owner_id = ?1 AND m.status <> 'deleting' AND (?2 = '' OR m.folder_id = ?2)";
constexpr std::string_view kNotArchived = "m.archived_at IS NULL";
constexpr std::string_view kArchived = "m.archived_at IS NOT NULL";

// A card query: the meeting's columns and what its card shows besides, from the meetings the
// filter keeps, in the order given.
constexpr std::string_view kCardSelect =
    "SELECT {},\n"
    "(SELECT count(*) FROM attendees a WHERE a.meeting_id = m.id),\n"
    "(SELECT count(*) FROM attendees a WHERE a.meeting_id = m.id AND a.consent_confirmed_at IS NOT NULL),\n"
    "f.name,\n"
    "(SELECT count(*) FROM action_items i WHERE i.meeting_id = m.id AND i.done_at IS NULL)\n"
    "FROM meetings m LEFT JOIN folders f ON f.id = m.folder_id AND f.owner_id = m.owner_id\n"
    "WHERE {}";

// Shared by the two halves of the upcoming list: undated drafts get the places that the dated ones
// leave free.
constexpr std::size_t kUpcomingMax = 50;

// The card queries. Each ordered one follows an index of the owner's meetings, so that the rows
// come out in order and the limit stops the scan: sorting whole rows (and counting attendees and
// tasks of rows the limit then drops) was most of the home page's time. Equal keys go by rowid:
// upcoming drafts in the order they were made, the others the last made first.
enum class Part { Live, Dated, Undated, Recent };

// The parameters depend on the part. All take the owner as ?1 and the folder as ?2, where an empty
// folder means every folder. For Dated and Recent ?3 is the cutoff stamp, for Undated it is a row
// limit, and Live has no ?3.
std::string card_sql(Part part, bool archived) {
  std::string_view archive = archived ? kArchived : kNotArchived;
  std::string where;
  switch (part) {
    // Live meetings are listed whatever the archive flag says; set_archived refuses to archive one
    // while it is live.
    case Part::Live: where = fmt::format("{} AND m.status = 'live'", kBaseFilter); break;
    // Drafts still to come: the dated ones by start, from the cutoff ?3 on...
    case Part::Dated:
      where =
          fmt::format("{} AND {} AND m.status = 'draft' AND m.starts_at >= ?3 ORDER BY m.starts_at, m.rowid LIMIT {}",
                      kBaseFilter, archive, kUpcomingMax);
      break;
    // ...then the undated ones, at most ?3 of them.
    case Part::Undated:
      where = fmt::format("{} AND {} AND m.status = 'draft' AND m.starts_at IS NULL ORDER BY m.rowid LIMIT ?3",
                          kBaseFilter, archive);
      break;
    // The negated condition is the reverse of the two upcoming parts, so a draft is in either the
    // upcoming list or this one. With a cutoff of 11:00, a draft that started at 10:59 is here and
    // one at 11:00 is upcoming. A meeting without a start sorts by when it was created.
    case Part::Recent:
      where = fmt::format(
          "{} AND {} AND m.status <> 'live' AND NOT (m.status = 'draft' AND (m.starts_at IS NULL OR m.starts_at >= ?3)) "
          "ORDER BY coalesce(m.starts_at, m.created_at) DESC, m.rowid DESC LIMIT 60",
          kBaseFilter, archive);
      break;
  }
  return fmt::format(fmt::runtime(kCardSelect), app::MEETING_COLUMNS_M, where);
}

// The statement text of a part, built once.
const std::string& card_text(Part part, bool archived) {
  // Each part has two neighbouring slots, not archived and then archived: Recent archived is 3 * 2
  // + 1 = 7, the last of the eight. A new part needs a larger array and a place in the loop. The
  // array is static, so the returned reference stays valid.
  static const std::array<std::string, 8> texts = [] {
    std::array<std::string, 8> out;
    for (Part p : {Part::Live, Part::Dated, Part::Undated, Part::Recent})
      for (bool a : {false, true}) out[static_cast<std::size_t>(p) * 2 + a] = card_sql(p, a);
    return out;
  }();
  return texts[static_cast<std::size_t>(part) * 2 + archived];
}

// Appends to what is already in the list, which lets cards put the undated drafts after the dated
// ones.
Result<void> add_cards(db::Connection& c, Part part, bool archived, const std::vector<db::Value>& params,
                       std::vector<Card>& out) {
  auto rows = TRY(c.query(card_text(part, archived), params));
  out.reserve(out.size() + rows.size());
  // The values after the meeting's own columns are read by position: 16 the attendees, 17 those
  // who consented, 18 the folder name, null without a folder, and 19 the open items. Adding a
  // column to MEETING_COLUMNS_M moves all four.
  for (const db::Row& r : rows)
    out.push_back(Card{core::Meeting::from_row(r), r.i64(16), r.i64(17), r.opt_text(18), r.i64(19)});
  return {};
}

}  // namespace

// A blank value means no choice and gives null. An id that belongs to another owner gets the same
// answer as one that does not exist, and the error names the form field.
Result<std::optional<std::string>> check_owned(const core::LockedConn& conn, Owned table, std::string_view owner_id,
                                               std::string_view value) {
  std::string id(domain::text::is_valid_utf8(value) ? domain::text::trim(value) : value);
  if (id.empty()) return std::nullopt;
  auto row = TRY(conn->query_opt(owned_query(table), {id, owner_id}));
  if (!row) return std::unexpected(AppError::invalid("Escolha uma opção da lista.").about(owned_field(table)));
  return row->text(0);
}

// The text and the start are checked before the connection is taken. Template and folder need the
// database, so they are checked inside the transaction that stores their ids.
Result<std::string> create(Store store, const Session& session, const NewMeeting& form) {
  auto title = TRY(domain::text::required_line(form.title, "o título", kTitleMax));
  auto agenda = TRY(domain::text::limit(domain::text::clean(form.agenda), "A pauta", kAgendaMax));
  auto zone = domain::time::zone_or_utc(session.timezone);
  auto starts_at = TRY(start_instant(form.starts_local, zone));
  auto now = store.now_stamp();

  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  auto template_id = TRY(check_owned(conn, Owned::Templates, session.id, form.template_id));
  auto folder_id = TRY(check_owned(conn, Owned::Folders, session.id, form.folder_id));
  std::string id = app::new_id();
  TRY(conn->execute(
      "INSERT INTO meetings (id, owner_id, folder_id, template_id, title, agenda, starts_at, timezone, source, status, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'manual', 'draft', ?9, ?9)",
      {id, session.id, folder_id, template_id, title, agenda, starts_at, zone.name(), now}));
  // save_rough_notes and finish_without_recording update this row and do not insert one, so it has
  // to exist from the start.
  TRY(conn->execute("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?2, ?3, 'empty', ?4)",
                    {app::new_id(), id, session.id, now}));
  TRY_VOID(search::reindex_after_write(store, conn, id));
  TRY_VOID(app::audit(conn, session.id, id, "meeting.created", "manual", now));
  TRY_VOID(tx.commit());
  return id;
}

// Repeats the first two checks of create, in the same order and with the same limits, so it names
// the field that create stopped at. It returns an empty name when both pass; errors from the
// start, template and folder already carry their field.
std::string_view field_in_error(const NewMeeting& form) {
  if (!domain::text::required_line(form.title, "o título", kTitleMax)) return "title";
  if (!domain::text::limit(domain::text::clean(form.agenda), "A pauta", kAgendaMax)) return "agenda";
  return {};
}

// The same for add_attendee: a blank email passes because the address is optional. Keep the checks
// here and there alike.
std::string_view attendee_field_in_error(std::string_view name, std::string_view email) {
  if (!domain::text::required_line(name, "o nome", kNameMax)) return "name";
  if (!domain::text::line(email).empty() && !domain::text::email(email)) return "email";
  return {};
}

// Replaces all four details at once: a blank start or template clears the stored one. The folder
// is left alone.
Result<void> update_details(Store store, const Session& session, std::string_view meeting_id, const Details& form) {
  auto title = TRY(domain::text::required_line(form.title, "o título", kTitleMax));
  auto agenda = TRY(domain::text::limit(domain::text::clean(form.agenda), "A pauta", kAgendaMax));
  auto now = store.now_stamp();

  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  auto m = TRY(app::meeting_for(conn, session.id, meeting_id));
  if (m.status == MeetingStatus::Published || m.status == MeetingStatus::Deleting)
    return std::unexpected(AppError::conflict("Reabra a nota para editar."));
  // The typed time is read in the zone stored with the meeting, not the owner's present one. An
  // unchanged form therefore keeps its instant after the owner moves to another zone.
  auto starts_at = TRY(start_instant(form.starts_local, domain::time::zone_or_utc(m.timezone)));
  auto template_id = TRY(check_owned(conn, Owned::Templates, session.id, form.template_id));
  TRY(
      conn->execute("UPDATE meetings SET title = ?1, agenda = ?2, starts_at = ?3, template_id = ?4, updated_at = ?5 "
                    "WHERE id = ?6 AND owner_id = ?7",
                    {title, agenda, starts_at, template_id, now, m.id, session.id}));
  // The search row is refreshed before the commit, so a failure here also undoes the edit.
  TRY_VOID(search::reindex_after_write(store, conn, m.id));
  TRY_VOID(tx.commit());
  return {};
}

// The column holds the time of archiving, and null means not archived. Archiving again replaces
// that time with the new one.
Result<void> set_archived(Store store, const Session& session, std::string_view meeting_id, bool archived) {
  auto now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto m = TRY(app::meeting_for(conn, session.id, meeting_id));
  if (m.status == MeetingStatus::Live) return std::unexpected(AppError::conflict("Pare a gravação antes de arquivar."));
  TRY(conn->execute("UPDATE meetings SET archived_at = ?1, updated_at = ?2 WHERE id = ?3 AND owner_id = ?4",
                    {archived ? db::Value(now) : db::Value(), now, m.id, session.id}));
  return {};
}

Result<void> finish_without_recording(Store store, const Session& session, std::string_view meeting_id) {
  auto now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  auto m = TRY(app::meeting_for(conn, session.id, meeting_id));
  // The status changes first: if set_status fails, the function returns before the note is
  // touched.
  TRY_VOID(app::set_status(conn, m, MeetingStatus::Review, false, std::nullopt, now));
  // The note leaves 'empty' even when nothing was written in it, since the meeting is now in
  // review.
  TRY(conn->execute("UPDATE notes SET status = 'draft', updated_at = ?1 WHERE meeting_id = ?2", {now, m.id}));
  TRY_VOID(app::audit(conn, session.id, m.id, "meeting.review_without_capture", "", now));
  TRY_VOID(tx.commit());
  return {};
}

// Adds a person to a draft or live meeting. In a draft the consent may come later through
// set_attendee_consent; in a live meeting it has to come with the person.
Result<void> add_attendee(Store store, const Session& session, std::string_view meeting_id, std::string_view name,
                          std::string_view email, bool consent) {
  auto clean_name = TRY(domain::text::required_line(name, "o nome", kNameMax));
  // A blank email is stored as null, while one that is filled in but invalid fails the call.
  std::optional<std::string> address;
  if (!domain::text::line(email).empty()) address = TRY(domain::text::email(email));
  auto now = store.now_stamp();

  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  auto m = TRY(app::meeting_for(conn, session.id, meeting_id));
  if (m.status != MeetingStatus::Draft && m.status != MeetingStatus::Live)
    return std::unexpected(AppError::conflict("Participantes só entram antes ou durante a gravação."));
  // Counted in the transaction that inserts: with 49 people there is room for one more, and with
  // 50 the call is refused.
  auto count = TRY(conn->query_one("SELECT count(*) FROM attendees WHERE meeting_id = ?1", {m.id}));
  if (count.i64(0) >= kMaxAttendees)
    return std::unexpected(AppError::invalid("Uma reunião aceita até 50 participantes."));
  if (m.status == MeetingStatus::Live && !consent)
    return std::unexpected(
        AppError::invalid("Durante a gravação, marque que a pessoa concordou antes de adicioná-la.").about("consent"));
  auto inserted = conn->execute(
      "INSERT INTO attendees (id, meeting_id, owner_id, name, email, source, consent_confirmed_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6, ?7)",
      {app::new_id(), m.id, session.id, clean_name, address, consent ? db::Value(now) : db::Value(), now});
  // The insert is not wrapped in TRY because a conflict needs its own message on the email field.
  // Other errors are passed on as they came.
  if (!inserted) {
    if (inserted.error().kind() == base::ErrorKind::Conflict)
      return std::unexpected(AppError::conflict("Essa pessoa já está na lista.").about("email"));
    return std::unexpected(inserted.error());
  }
  TRY_VOID(search::reindex_after_write(store, conn, m.id));
  TRY_VOID(tx.commit());
  return {};
}

// Works on drafts alone, so the list of who was present stays fixed once recording has begun.
Result<void> remove_attendee(Store store, const Session& session, std::string_view meeting_id,
                             std::string_view attendee_id) {
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  auto m = TRY(app::meeting_for(conn, session.id, meeting_id));
  if (m.status != MeetingStatus::Draft)
    return std::unexpected(AppError::conflict("Depois da gravação a lista de participantes fica como estava."));
  auto removed = TRY(conn->execute("DELETE FROM attendees WHERE id = ?1 AND meeting_id = ?2 AND owner_id = ?3",
                                   {attendee_id, m.id, session.id}));
  // No row was deleted: the attendee does not exist, or belongs to another meeting or owner. The
  // answer is the same in each case.
  if (removed == 0) return std::unexpected(AppError::not_found());
  TRY_VOID(search::reindex_after_write(store, conn, m.id));
  TRY_VOID(tx.commit());
  return {};
}

// In a draft consent can be given and cleared; in a live meeting it can be given but not cleared.
Result<void> set_attendee_consent(Store store, const Session& session, std::string_view meeting_id,
                                  std::string_view attendee_id, bool consent) {
  auto now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  // One transaction, so that a consent never changes without its audit row.
  auto tx = TRY(db::Transaction::begin(*conn));
  auto m = TRY(app::meeting_for(conn, session.id, meeting_id));
  if (m.status == MeetingStatus::Live && !consent)
    return std::unexpected(AppError::conflict("Se alguém retirou o consentimento, pare a gravação."));
  if (m.status != MeetingStatus::Draft && m.status != MeetingStatus::Live)
    return std::unexpected(AppError::conflict("O consentimento só muda antes da gravação."));
  auto changed = TRY(conn->execute(
      "UPDATE attendees SET consent_confirmed_at = ?1 WHERE id = ?2 AND meeting_id = ?3 AND owner_id = ?4",
      {consent ? db::Value(now) : db::Value(), attendee_id, m.id, session.id}));
  // SQLite counts the rows matched, not those whose value differs, so confirming twice is not an
  // error. It sets a new time and adds another audit row.
  if (changed == 0) return std::unexpected(AppError::not_found());
  TRY_VOID(app::audit(conn, session.id, m.id, consent ? "consent.attendee_confirmed" : "consent.attendee_cleared",
                      attendee_id, now));
  TRY_VOID(tx.commit());
  return {};
}

// Guards against two tabs overwriting each other. If both loaded revision 4, the first save stores
// 5 and returns it; the second still expects 4 and is refused. Without an expected revision the
// check is skipped and the last save wins.
Result<std::int64_t> save_rough_notes(Store store, const Session& session, std::string_view meeting_id,
                                      std::string_view text, std::optional<std::int64_t> expected_revision) {
  auto notes = TRY(domain::text::limit(domain::text::clean(text), "O texto das notas", kRoughNotesChars));
  auto now = store.now_stamp();

  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  auto m = TRY(app::meeting_for(conn, session.id, meeting_id));
  if (m.status == MeetingStatus::Published)
    return std::unexpected(AppError::conflict("A nota está publicada. Reabra para editar."));
  auto row =
      TRY(conn->query_one("SELECT revision FROM notes WHERE meeting_id = ?1 AND owner_id = ?2", {m.id, session.id}));
  std::int64_t revision = row.i64(0);
  if (expected_revision && *expected_revision != revision)
    return std::unexpected(
        AppError::conflict("Estas notas mudaram em outra aba. Copie seu texto e recarregue.").about("revision"));
  // The expressions in SET read the row as it was before the update, so CASE tests the old status.
  // The first text that is not empty turns 'empty' into 'draft'; clearing the text later does not
  // turn it back.
  TRY(
      conn->execute("UPDATE notes SET rough_notes = ?1, revision = revision + 1, updated_at = ?2, "
                    "status = CASE WHEN status = 'empty' AND ?1 <> '' THEN 'draft' ELSE status END "
                    "WHERE meeting_id = ?3 AND owner_id = ?4",
                    {notes, now, m.id, session.id}));
  TRY_VOID(search::reindex_after_write(store, conn, m.id));
  TRY_VOID(tx.commit());
  // The revision was read in this same transaction, so one more than it is what the update stored.
  return revision + 1;
}

// ---- Home page data ----

Result<std::vector<Card>> cards(const core::LockedConn& conn, CardQuery query, const std::vector<db::Value>& params) {
  // The caller's params must fit the list: owner and folder for Live, with the cutoff as a third
  // for the other two.
  db::Connection& c = *conn;
  std::vector<Card> out;
  switch (query.list) {
    case CardList::Live: TRY_VOID(add_cards(c, Part::Live, query.archived, params, out)); break;
    case CardList::Upcoming:
      TRY_VOID(add_cards(c, Part::Dated, query.archived, params, out));
      // The undated query gets its own parameters, with the number of free places where the cutoff
      // was: after 12 dated drafts it may return 50 - 12 = 38. When the dated ones fill the list
      // it does not run.
      if (out.size() < kUpcomingMax && params.size() >= 2) {
        auto left = static_cast<std::int64_t>(kUpcomingMax - out.size());
        TRY_VOID(add_cards(c, Part::Undated, query.archived, {params[0], params[1], left}, out));
      }
      break;
    case CardList::Recent: TRY_VOID(add_cards(c, Part::Recent, query.archived, params, out)); break;
  }
  return out;
}

namespace {

// The name the home data of a view is kept under.
std::string home_name(std::string_view owner_id, std::string_view folder, bool archived) {
  // The separator keeps neighbouring parts from running together: owner "a" with folder "bc" and
  // owner "ab" with folder "c" get different names.
  return fmt::format("home:{}\x1f{}\x1f{}", owner_id, folder, archived ? 1 : 0);
}

// What a card costs kept, its texts aside.
constexpr std::size_t kCardCost = sizeof(Card) + 256;

// The first instant of the day after `date` in `zone`.
domain::time::Instant day_after(cctz::civil_day date, const cctz::time_zone& zone) {
  // Adding one to the civil day handles the ends of months and years, and the zone then turns that
  // midnight into an instant: for 2024-02-29 it is the start of 2024-03-01 there.
  return std::chrono::time_point_cast<domain::time::Instant::duration>(
      cctz::convert(cctz::civil_second(date + 1), zone));
}

}  // namespace

// Returns shared data that callers can read but not change. The name covers owner, folder and
// archive flag, so each view is kept on its own. The reading is opened before the queries run and
// goes to keep together with their result.
Result<std::shared_ptr<const Home>> home(Store store, std::string_view owner_id, std::optional<std::string> folder_id,
                                         bool archived, kept::Basis* on) {
  std::string folder = folder_id.value_or("");
  std::string name = home_name(owner_id, folder, archived);
  kept::Memory& memory = store.kept();
  if (auto known = memory.find<Home>(name, on)) return known;
  kept::Reading reading = memory.reading({kept::Key::account(owner_id)});
  auto now = store.now();
  const std::string cutoff = domain::time::stamp(now - kUpcomingGrace);
  // Starts with no limit; each item and draft below can only bring it nearer.
  domain::time::Instant valid_until = domain::time::Instant::max();

  auto conn = store.read();
  // One read transaction: the lists and counts come from the same moment, and the statements
  // share one snapshot instead of taking and dropping it each.
  auto tx = TRY(db::Transaction::begin(*conn, false));
  // The same cutoff goes to the upcoming and recent lists. With two different ones, a draft near
  // the limit could show up in both or in neither.
  Home out;
  out.live = TRY(cards(conn, {CardList::Live, archived}, {owner_id, folder}));
  out.upcoming = TRY(cards(conn, {CardList::Upcoming, archived}, {owner_id, folder, cutoff}));
  out.recent = TRY(cards(conn, {CardList::Recent, archived}, {owner_id, folder, cutoff}));
  auto count = TRY(conn->query_one(
      "SELECT count(*) FROM meetings WHERE owner_id = ?1 AND status <> 'deleting' AND archived_at IS NOT NULL",
      {owner_id}));
  // Counts the archived meetings of all folders, even when the view shows a single one.
  out.archived = count.i64(0);

  // Dates written as YYYY-MM-DD sort as text in calendar order, so the limit keeps the 20
  // earliest. The folder and archive flag of the view play no part here.
  auto due = TRY(conn->query(
      "SELECT i.body, i.due_date, m.id, m.title, m.timezone FROM action_items i JOIN meetings m ON m.id = i.meeting_id\n"
      "WHERE i.owner_id = ?1 AND m.owner_id = ?1 AND m.status IN ('review', 'published') AND m.archived_at IS NULL "
      "AND i.done_at IS NULL AND i.due_date IS NOT NULL\n"
      "ORDER BY i.due_date LIMIT 20",
      {owner_id}));
  // A task is late from the day after its date, judged in its meeting's zone. One due on 10 May is
  // not listed that day, but it ends the data's validity at the first instant of 11 May there. A
  // row whose date does not parse is skipped.
  for (const db::Row& r : due) {
    auto date = parse_date(r.text(1));
    if (!date) continue;
    auto zone = domain::time::zone_or_utc(r.text(4));
    auto today = cctz::civil_day(cctz::convert(now, zone.tz()));
    if (*date < today) out.due.push_back(DueTask{r.text(0), r.text(1), r.text(2), r.text(3)});
    else valid_until = std::min(valid_until, day_after(*date, zone.tz()));
  }
  // The next dated draft to pass the cutoff moves from the upcoming list to the recent one.
  auto next = TRY(conn->query_one(
      "SELECT min(starts_at) FROM meetings WHERE owner_id = ?1 AND status = 'draft' AND starts_at >= ?2",
      {owner_id, cutoff}));
  // A start at 14:00 meets the cutoff at 17:00, so the data holds until then. The minimum spans
  // the owner's drafts in every folder, so a view may expire earlier than its own rows require.
  if (!next.is_null(0)) {
    auto starts = domain::time::parse_rfc3339(next.text(0));
    // A start that does not parse gives no moment to wait for, so the validity ends at once.
    valid_until = starts ? std::min(valid_until, *starts + kUpcomingGrace) : now;
  }
  TRY_VOID(tx.commit());
  reading.until(valid_until);
  // An estimate for the memory's accounting, with late tasks counted at the price of a card. It
  // must come before the move below, which empties the lists it measures.
  const std::size_t cost =
      sizeof(Home) + (out.live.size() + out.upcoming.size() + out.recent.size() + out.due.size()) * kCardCost;
  return memory.keep(std::move(name), owner_id, reading, std::make_shared<const Home>(std::move(out)), cost, on);
}

}  // namespace meetings
