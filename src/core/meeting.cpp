/*
 * Turns `meetings` rows into Meeting values and writes status moves and audit rows through a
 * connection the caller has locked. A load selects a fixed column list, which from_row reads by
 * position, and is bound to one owner. A status move starts from a Meeting loaded earlier and
 * relies on the status it holds, so load comes before move.
 */
#include "core/meeting.hpp"

#include <fmt/format.h>

#include "core/store.hpp"
#include "domain/time.hpp"

using base::Result;
using core::LockedConn;
using core::Meeting;
using core::MeetingStatus;

// Positions follow the SELECT list, so a column added or moved there must change here too.
Meeting Meeting::from_row(const db::Row& r) {
  Meeting m;
  m.id = r.text(0);
  m.owner_id = r.text(1);
  m.folder_id = r.opt_text(2);
  m.template_id = r.opt_text(3);
  m.title = r.text(4);
  m.agenda = r.text(5);
  m.starts_at = r.opt_text(6);
  m.ends_at = r.opt_text(7);
  m.timezone = r.text(8);
  m.source = r.text(9);
  auto status = MeetingStatus::parse(r.text(10));
  m.status = status.value_or(MeetingStatus::Draft);
  m.status_detail = r.opt_text(11);
  m.consent_confirmed_at = r.opt_text(12);
  m.archived_at = r.opt_text(13);
  m.created_at = r.text(14);
  m.updated_at = r.text(15);
  return m;
}

std::string Meeting::tz() const { return domain::time::zone_or_utc(timezone).name(); }

namespace app {

Result<Meeting> query_meeting(db::Connection& c, std::string_view sql, const std::vector<db::Value>& params) {
  auto row = TRY(c.query_one(sql, params));
  return Meeting::from_row(row);
}

Result<Meeting> meeting_for(const LockedConn& conn, std::string_view owner_id, std::string_view meeting_id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM meetings WHERE id = ?1 AND owner_id = ?2 AND status <> 'deleting'", MEETING_COLUMNS);
  auto m = TRY(query_meeting(*conn, sql, {db::Value(meeting_id), db::Value(owner_id)}));
  // The row is checked again after the query; an empty owner id is refused even if a row matched
  // it.
  if (owner_id.empty() || !same_text(owner_id, m.owner_id) || m.status == MeetingStatus::Deleting)
    return std::unexpected(base::AppError::not_found());
  return m;
}

Result<void> set_status(const LockedConn& conn, const Meeting& m, MeetingStatus to, bool worker,
                        std::optional<std::string> detail, std::string_view now) {
  // The rules judge the loaded status, before anything is written.
  TRY_VOID(domain::status::transition(m.status, to, worker));
  // The status in the WHERE clause catches a move made since the load: zero rows change. `m`
  // itself keeps its old status, so reload it before a further move. The detail is overwritten
  // each time.
  auto changed = TRY(conn->execute(
      "UPDATE meetings SET status = ?1, status_detail = ?2, updated_at = ?3 WHERE id = ?4 AND owner_id = ?5 AND status = ?6",
      {to.word(), detail, now, m.id, m.owner_id, m.status.word()}));
  if (changed == 0)
    return std::unexpected(base::AppError::conflict("A reunião mudou enquanto você agia. Recarregue a página."));
  return {};
}

Result<void> audit(const LockedConn& conn, std::string_view owner_id, std::optional<std::string_view> meeting_id,
                   std::string_view action, std::string_view detail, std::string_view now) {
  // An event without a meeting binds a default Value for meeting_id.
  TRY(conn->execute(
      "INSERT INTO audit_events (owner_id, meeting_id, action, detail, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      {owner_id, meeting_id ? db::Value(*meeting_id) : db::Value(), action, detail, now}));
  return {};
}

}  // namespace app
