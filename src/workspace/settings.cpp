/*
 * Reads the data of the settings page and writes preferences, folders and note templates through
 * SQL bound to the session's id. Writes that take text pass it through the domain checks first, so
 * refused input returns before the connection is taken. Then each write marks the account key on
 * the connection, runs its statements and turns their outcome into success or an error. Updates
 * and deletes of folders and templates end in changed_one, while inserts word their conflicts
 * through named_conflict directly. Preferences are the one write that needs a transaction, because
 * the audit row must stand or fall with the change.
 */
#include "workspace/settings.hpp"

#include "core/meeting.hpp"
#include "domain/settings.hpp"
#include "domain/text.hpp"

using base::AppError;
using base::Result;
using core::Session;
using core::Store;

namespace settings {

namespace {

// The count is a subquery rather than a join, so a template no meeting uses still gives a row,
// with 0. The single parameter ?1 limits both the templates and the counted meetings to the owner.
constexpr std::string_view kTemplates =
    "SELECT t.id, t.name, t.sections, (SELECT count(*) FROM meetings m WHERE m.template_id = t.id "
    "AND m.owner_id = ?1 AND m.status <> 'deleting')\n"
    "         FROM templates t WHERE t.owner_id = ?1 ORDER BY t.name";
// archived_at IS NOT NULL yields 0 or 1, so sorting on it puts active folders ahead of archived
// ones and the name orders each half.
constexpr std::string_view kFolders =
    "SELECT f.id, f.name, f.archived_at IS NOT NULL, (SELECT count(*) FROM meetings m WHERE m.folder_id = f.id "
    "AND m.owner_id = ?1 AND m.status <> 'deleting')\n"
    "         FROM folders f WHERE f.owner_id = ?1 ORDER BY f.archived_at IS NOT NULL, f.name";
constexpr std::string_view kExternalCalendars =
    "SELECT count(*) FROM calendar_connections WHERE owner_id = ?1 AND kind NOT IN ('device', 'demo')";
// The limit applies after the ascending sort: of 130 matching meetings the 100 oldest are
// returned.
constexpr std::string_view kMeetings =
    "SELECT id, title, status, coalesce(starts_at, created_at) FROM meetings WHERE owner_id = ?1 "
    "AND status NOT IN ('deleting', 'live')\n"
    "         ORDER BY coalesce(starts_at, created_at) LIMIT 100";
constexpr std::string_view kDeletions =
    "SELECT id, state, last_error FROM jobs WHERE owner_id = ?1 AND kind = 'delete_meeting' "
    "AND state IN ('failed', 'retrying') ORDER BY updated_at DESC";

constexpr std::string_view kFolderLabel = "o nome da pasta";
constexpr std::string_view kTemplateLabel = "o nome do modelo";
// Shared by the saves and template_field_in_error, so the check that picks the field refuses the
// same names as the save.
constexpr std::size_t kMaxNameChars = 60;

// A conflict (in practice the duplicate name) told in the form's own words; other errors as they are.
AppError named_conflict(AppError e, std::string_view text) {
  // An empty text leaves the conflict as it came, which is what callers without a name to collide
  // rely on.
  if (e.kind() == base::ErrorKind::Conflict && !text.empty()) return AppError::conflict(std::string(text));
  return e;
}

// Tests the error before the row count, since a failed statement has no count to read. Callers
// filter on id and owner together, so an unknown id and another owner's id both change 0 rows and
// give the same NotFound.
Result<void> changed_one(Result<std::int64_t> changed, std::string_view conflict_text = {}) {
  if (!changed) return std::unexpected(named_conflict(std::move(changed).error(), conflict_text));
  if (*changed == 0) return std::unexpected(AppError::not_found());
  return {};
}

}  // namespace

Result<Overview> overview(Store store, const Session& session) {
  Overview o;
  // Held until the return, so the five reads share one hold. Columns are read by position, so a
  // select list and the row built from it must change together; a failing query returns its error
  // and drops what was gathered.
  auto conn = store.conn();
  for (const db::Row& r : TRY(conn->query(kTemplates, {session.id})))
    o.templates.push_back({r.text(0), r.text(1), r.text(2), r.i64(3)});
  for (const db::Row& r : TRY(conn->query(kFolders, {session.id})))
    o.folders.push_back({r.text(0), r.text(1), r.i64(2) != 0, r.i64(3)});
  o.external_calendars = TRY(conn->query_one(kExternalCalendars, {session.id})).i64(0);
  for (const db::Row& r : TRY(conn->query(kMeetings, {session.id})))
    o.meetings.push_back({r.text(0), r.text(1), r.text(2), r.text(3)});
  // last_error may be null, hence the optional read.
  for (const db::Row& r : TRY(conn->query(kDeletions, {session.id})))
    o.deletions.push_back({r.text(0), r.text(1), r.opt_text(2)});
  return o;
}

Result<void> save_preferences(Store store, const Session& session, std::string_view timezone, bool delete_audio,
                              std::string_view retention_days) {
  // Both values are parsed before anything is written, and the parsed forms, not the raw texts,
  // are what gets stored.
  const std::string zone = TRY(domain::settings::zone_name(timezone));
  const std::optional<std::int64_t> retention = TRY(domain::settings::retention_days(retention_days));
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  auto tx = TRY(db::Transaction::begin(*conn));
  TRY(conn->execute(
      "UPDATE users SET timezone = ?1, delete_audio_after_transcript = ?2, retention_days = ?3 WHERE id = ?4",
      {zone, delete_audio, retention, session.id}));
  // Runs before the commit: when the audit row fails, this returns early and the updated
  // preferences are not committed either.
  TRY_VOID(app::audit(conn, session.id, std::nullopt, "settings.updated",
                      domain::settings::preferences_detail(delete_audio, retention), now));
  TRY_VOID(tx.commit());
  return {};
}

// Repeats the checks in the order save_preferences makes them, so with both fields wrong the field
// named is the one whose error the save returned.
std::string_view preferences_field_in_error(std::string_view timezone, std::string_view retention_days) {
  if (!domain::settings::zone_name(timezone)) return "timezone";
  if (!domain::settings::retention_days(retention_days)) return "retention_days";
  return {};
}

// Looks at the texts alone: a duplicate name or a full set of templates still gives an empty
// result here.
std::string_view template_field_in_error(std::string_view name, std::string_view sections) {
  if (!domain::text::required_line(name, kTemplateLabel, kMaxNameChars)) return "name";
  if (!domain::settings::template_sections(sections)) return "sections";
  return {};
}

// ---- folders ----

Result<void> create_folder(Store store, const Session& session, std::string_view name) {
  const std::string clean = TRY(domain::text::required_line(name, kFolderLabel, kMaxNameChars));
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  // No lookup for the name comes first; a duplicate shows up as the insert's own Conflict, which
  // is then reworded.
  auto inserted = conn->execute("INSERT INTO folders (id, owner_id, name, created_at) VALUES (?1, ?2, ?3, ?4)",
                                {app::new_id(), session.id, clean, now});
  if (!inserted)
    return std::unexpected(named_conflict(std::move(inserted).error(), "Já existe uma pasta com esse nome."));
  return {};
}

Result<void> rename_folder(Store store, const Session& session, std::string_view folder_id, std::string_view name) {
  const std::string clean = TRY(domain::text::required_line(name, kFolderLabel, kMaxNameChars));
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  return changed_one(
      conn->execute("UPDATE folders SET name = ?1 WHERE id = ?2 AND owner_id = ?3", {clean, folder_id, session.id}),
      "Já existe uma pasta com esse nome.");
}

Result<void> archive_folder(Store store, const Session& session, std::string_view folder_id, bool archived) {
  // Stays empty when unarchiving, which clears archived_at and makes the folder active again in
  // the overview.
  std::optional<std::string> at;
  if (archived) at = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  return changed_one(conn->execute("UPDATE folders SET archived_at = ?1 WHERE id = ?2 AND owner_id = ?3",
                                   {at, folder_id, session.id}));
}

// ---- note templates ----

Result<void> save_template(Store store, const Session& session, std::optional<std::string_view> template_id,
                           std::string_view name, std::string_view sections) {
  constexpr std::string_view kDuplicate = "Já existe um modelo com esse nome.";
  const std::string clean = TRY(domain::text::required_line(name, kTemplateLabel, kMaxNameChars));
  const std::string headings = TRY(domain::settings::template_sections(sections));
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  // An update returns from here, before the count, so an owner who already has 30 templates can
  // still edit them.
  if (template_id)
    return changed_one(conn->execute("UPDATE templates SET name = ?1, sections = ?2, updated_at = ?3 "
                                     "WHERE id = ?4 AND owner_id = ?5",
                                     {clean, headings, now, *template_id, session.id}),
                       kDuplicate);
  // The connection stays held from this count to the insert, so another request waiting for the
  // lock cannot add a template in between.
  const std::int64_t count =
      TRY(conn->query_one("SELECT count(*) FROM templates WHERE owner_id = ?1", {session.id})).i64(0);
  // With 29 templates the insert goes ahead and makes 30; with 30 it is refused.
  if (count >= kMaxTemplates)
    return std::unexpected(AppError::invalid("Você chegou a 30 modelos. Apague um antes de criar outro."));
  auto inserted = conn->execute(
      "INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
      {app::new_id(), session.id, clean, headings, now});
  if (!inserted) return std::unexpected(named_conflict(std::move(inserted).error(), kDuplicate));
  return {};
}

Result<void> delete_template(Store store, const Session& session, std::string_view template_id) {
  auto conn = store.conn();
  conn.changes(kept::Key::account(session.id));
  // Deleting the same template twice gives NotFound the second time, as no row is left to match.
  return changed_one(conn->execute("DELETE FROM templates WHERE id = ?1 AND owner_id = ?2", {template_id, session.id}));
}

}  // namespace settings
