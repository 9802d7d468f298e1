// The meeting record as every module reads it: one row of `meetings`, its column list, and the
// checked ways to load it, move its status and write the audit trail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/database.hpp"
#include "domain/status.hpp"
#include "store/db.hpp"

namespace core {

using MeetingStatus = domain::status::MeetingStatus;

// One row of `meetings`.
struct Meeting {
  std::string id;
  std::string owner_id;
  std::optional<std::string> folder_id;
  std::optional<std::string> template_id;
  std::string title;
  std::string agenda;
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  std::string timezone;
  std::string source;
  MeetingStatus status = MeetingStatus::Draft;
  std::optional<std::string> status_detail;
  std::optional<std::string> consent_confirmed_at;
  std::optional<std::string> archived_at;
  std::string created_at;
  std::string updated_at;

  // Reads the first sixteen columns in the order of app::MEETING_COLUMNS; an unknown status
  // word reads as a draft.
  static Meeting from_row(const db::Row& row);
  // The meeting's zone name, trimmed; UTC when it is not a known zone.
  std::string tz() const;
};

}  // namespace core

namespace app {

inline constexpr std::string_view MEETING_COLUMNS =
    "id, owner_id, folder_id, template_id, title, agenda, starts_at, ends_at, timezone, source, status, "
    "status_detail, consent_confirmed_at, archived_at, created_at, updated_at";

// MEETING_COLUMNS with each column on the meetings table aliased `m`, for joins.
inline constexpr std::string_view MEETING_COLUMNS_M =
    "m.id, m.owner_id, m.folder_id, m.template_id, m.title, m.agenda, m.starts_at, m.ends_at, m.timezone, "
    "m.source, m.status, m.status_detail, m.consent_confirmed_at, m.archived_at, m.created_at, m.updated_at";

// The first row of a query selecting MEETING_COLUMNS; NotFound without one.
base::Result<core::Meeting> query_meeting(db::Connection& c, std::string_view sql,
                                          const std::vector<db::Value>& params);

// The owner's meeting unless it is being deleted; NotFound otherwise (also for another owner).
base::Result<core::Meeting> meeting_for(const core::LockedConn& conn, std::string_view owner_id,
                                        std::string_view meeting_id);

// Moves the meeting to `to` when the rules allow it and its row still has the status it was
// loaded with; Conflict otherwise.
base::Result<void> set_status(const core::LockedConn& conn, const core::Meeting& m, core::MeetingStatus to, bool worker,
                              std::optional<std::string> detail, std::string_view now);

// Appends an audit row; joins the caller's transaction.
base::Result<void> audit(const core::LockedConn& conn, std::string_view owner_id,
                         std::optional<std::string_view> meeting_id, std::string_view action, std::string_view detail,
                         std::string_view now);

}  // namespace app
