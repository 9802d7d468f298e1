#include "upkeep/deletion.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/notifier.hpp"
#include "providers/storage.hpp"

#include "base/log.hpp"
#include "jobs/queue.hpp"
#include "recording/capture.hpp"
#include "search/search.hpp"
#include "upkeep/backups.hpp"

using base::Result;
using core::Meeting;

namespace jobs {

namespace {

constexpr std::string_view kTarget = "tallyroom::jobs";

// A temporary file this old belongs to a write that ended without its rename.
constexpr auto kStalePartial = std::chrono::hours(1);

constexpr std::string_view kRetryDeletion =
    "UPDATE jobs SET state = 'pending', attempts = 0, run_after = ?1, last_error = NULL, updated_at = ?1\n"
    "         WHERE id = ?2 AND owner_id = ?3 AND kind = 'delete_meeting' AND state = 'failed'";

constexpr std::string_view kMeetingStatus = "SELECT status FROM meetings WHERE id = ?1 AND owner_id = ?2";

constexpr std::string_view kObjectKeys = "SELECT object_key FROM audio_chunks WHERE meeting_id = ?1 AND owner_id = ?2";

constexpr std::string_view kSegmentCount = "SELECT count(*) FROM transcript_segments WHERE meeting_id = ?1";

constexpr std::string_view kDeleteMeeting =
    "DELETE FROM meetings WHERE id = ?1 AND owner_id = ?2 AND status = 'deleting'";

constexpr std::string_view kFailOtherJobs =
    "UPDATE jobs SET state = 'failed', last_error = 'Reunião apagada.', updated_at = ?1\n"
    "         WHERE meeting_id = ?2 AND state IN ('pending', 'retrying') AND kind <> 'delete_meeting'";

constexpr std::string_view kAudioKept =
    "SELECT a.id, a.object_key FROM audio_chunks a JOIN users u ON u.id = a.owner_id\n"
    "             WHERE a.transcribed_at IS NOT NULL AND a.audio_deleted_at IS NULL AND u.delete_audio_after_transcript = "
    "1 LIMIT 200";

constexpr std::string_view kAudioDeleted = "UPDATE audio_chunks SET audio_deleted_at = ?1 WHERE id = ?2";

// The other deletion jobs due by ?2 whose meetings are still to be removed.
constexpr std::string_view kDeletionsDue =
    "SELECT count(*) FROM jobs j WHERE j.kind = 'delete_meeting' AND j.state IN ('pending', 'retrying')\n"
    "         AND j.run_after <= ?2 AND j.id <> ?1 AND EXISTS (SELECT 1 FROM meetings m WHERE m.id = j.meeting_id)";

// The other deletion jobs that wait for the clean-up of the index alone: their meetings are gone.
constexpr std::string_view kCoveredDone =
    "UPDATE jobs SET state = 'succeeded', last_error = NULL, locked_at = NULL, updated_at = ?1\n"
    "         WHERE kind = 'delete_meeting' AND state IN ('retrying', 'failed') AND id <> ?2 AND meeting_id IS NOT NULL\n"
    "           AND NOT EXISTS (SELECT 1 FROM meetings m WHERE m.id = jobs.meeting_id)";

const std::string& expired_meetings_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM meetings m JOIN users u ON u.id = m.owner_id\n"
      "             WHERE u.retention_days IS NOT NULL AND m.status IN ('draft', 'failed', 'review', 'published')\n"
      "               AND coalesce(m.starts_at, m.created_at) < strftime('%Y-%m-%dT%H:%M:%fZ', ?1, '-' || "
      "u.retention_days || ' days')",
      app::MEETING_COLUMNS_M);
  return sql;
}

// The database half of a deletion: everything of the meeting in one transaction.
JobResult delete_rows(core::Store store, const std::string& owner_id, const std::string& meeting_id, std::size_t keys) {
  const std::string now = store.now_stamp();
  auto conn = store.conn();
  auto tx = TRY(db::Transaction::begin(*conn));
  const std::int64_t segments = TRY(conn->query_one(kSegmentCount, {meeting_id})).i64(0);
  TRY(conn->execute(kDeleteMeeting, {meeting_id, owner_id}));
  TRY_VOID(search::reindex_after_write(store, conn, meeting_id));  // the row goes, or the index is marked
  // With search off the index is only marked: its text of the meeting goes now, or the job is not
  // done.
  TRY_VOID(search::forget_while_off(store, conn, meeting_id));
  TRY(conn->execute(kFailOtherJobs, {now, meeting_id}));
  TRY_VOID(app::audit(conn, owner_id, meeting_id, "meeting.deleted",
                      fmt::format("audio_objects={} segments={}", keys, segments), now));
  TRY_VOID(tx.commit());
  return {};
}

// What the job says while the words of a deleted meeting are still in the search index.
constexpr std::string_view kWordsLeft =
    "A reunião foi apagada, mas suas palavras ainda estão no índice de busca. Elas saem na próxima tentativa.";

// The bookkeeping after the step, as a step result: the deletion is not done while the words of
// the meeting stay in the index (or the WAL), and is tried again.
JobResult bookkeeping(backups::Copies copies, const ClaimedJob& job) {
  if (!TRY(deletion_bookkeeping(copies, job.id))) return std::unexpected(JobError(std::string(kWordsLeft), true));
  return {};
}

}  // namespace

Result<void> request_deletion(core::Store store, const core::LockedConn& conn, const Meeting& meeting,
                              bool by_retention, std::string_view now) {
  TRY_VOID(app::set_status(conn, meeting, core::MeetingStatus::Deleting, by_retention, std::string("Apagando."), now));
  // A meeting being deleted leaves the index; with search off, or an index that refuses the
  // change, the index is marked instead and the deletion goes on.
  TRY_VOID(search::reindex_after_write(store, conn, meeting.id));
  nlohmann::json payload = {{"meeting_id", meeting.id}};
  TRY(enqueue(*conn, meeting.owner_id, meeting.id, "delete_meeting", "delete:" + meeting.id, payload, now));
  TRY_VOID(app::audit(conn, meeting.owner_id, meeting.id, "meeting.delete_requested",
                      by_retention ? "retention" : "owner", now));
  return {};
}

Result<void> retry_deletion(core::Store store, core::Notifier& wake, std::string_view owner_id,
                            std::string_view job_id) {
  const std::string now = store.now_stamp();
  std::int64_t changed = 0;
  {
    auto conn = store.conn();
    changed = TRY(conn->execute(kRetryDeletion, {now, job_id, owner_id}));
  }
  if (changed == 0) return std::unexpected(base::AppError::not_found());
  wake.notify();
  return {};
}

Result<bool> queue_retention_sweep(const core::LockedConn& conn, std::string_view hour, std::string_view now) {
  return enqueue(*conn, std::nullopt, std::nullopt, "retention_sweep", fmt::format("retention:{}", hour),
                 nlohmann::json::object(), now);
}

Result<std::int64_t> deletions_due(db::Connection& c, std::string_view job_id, std::string_view now) {
  auto row = TRY(c.query_one(kDeletionsDue, {job_id, now}));
  return row.i64(0);
}

Result<bool> deletion_bookkeeping(backups::Copies copies, std::string_view job_id) {
  const std::string now = copies.now_stamp();
  bool words_gone = true;
  std::int64_t covered = 0;
  {
    auto conn = copies.conn();
    // Once per run of deletions: FTS5's 'optimize' after each meeting broke the index for good
    // after about 1,300 of them (SQLite 3.40), and a rewrite after each would cost the whole index
    // every time. The deletions due now run next, each leaving its meeting's words behind: the
    // last of them takes them all out, and this one is not done until then.
    if (TRY(deletions_due(*conn, job_id, now)) != 0) return false;
    // The deleted meetings' words leave the index's segments before the backups are copied; the
    // index is dropped when they cannot (search::rewrite_index). Its failure never stops the
    // refresh: each copy makes its own index again when the live one is off or marked.
    words_gone = search::rewrite_index(copies, conn).has_value();  // logged there
    // The deleted rows' pages are overwritten with zeros (secure_delete), but in the WAL: their
    // old content stays in the file, and in the WAL's older frames, until the WAL is copied into
    // the file and cut to nothing.
    if (auto given = db::give_back_room(*conn); !given) {
      logging::error(kTarget, "deleted meetings stay in the database's files until the WAL is next emptied",
                     {{"error", given.error().log_text()}});
      words_gone = false;
    }
    // The deletions that waited for this clean-up, their meetings gone before it began, are done
    // with it.
    if (words_gone) covered = TRY(conn->execute(kCoveredDone, {now, job_id}));
  }
  if (covered > 0)
    logging::info(kTarget, "deletions done with the clean-up of the search index",
                  {{"job_id", std::string(job_id)}, {"jobs", static_cast<long long>(covered)}});
  if (auto refreshed = backups::after_deletion(copies); !refreshed)
    logging::error(kTarget, "backups still hold a deleted meeting", {{"error", refreshed.error().log_text()}});
  return words_gone;
}

JobResult delete_meeting(Deletion deletion, const ClaimedJob& job) {
  if (!job.owner_id || !job.meeting_id) return {};
  const std::string& owner_id = *job.owner_id;
  const std::string& meeting_id = *job.meeting_id;

  std::vector<std::string> keys;
  bool gone = false;
  {
    auto conn = deletion.conn();
    auto status = TRY(conn->query_opt(kMeetingStatus, {meeting_id, owner_id}));
    gone = !status;
    if (!gone && status->text(0) != "deleting")
      return std::unexpected(JobError::permanent("A reunião não está marcada para apagar."));
    if (!gone)
      for (const db::Row& r : TRY(conn->query(kObjectKeys, {meeting_id, owner_id}))) keys.push_back(r.text(0));
  }
  // Already gone, for example by an earlier run that stopped before it refreshed the backups:
  // the refresh is still owed.
  if (gone) return bookkeeping(deletion, job);

  // Everything under the meeting's prefix goes, objects that no row names included (an upload
  // cut short between its write and its row, a temporary file of a write that never finished).
  const std::string prefix = capture::audio_prefix(owner_id, meeting_id);
  TRY_VOID(deletion.storage.remove_prefix(prefix));
  for (const std::string& key : keys)
    if (!key.starts_with(prefix)) TRY_VOID(deletion.storage.remove(key));

  TRY_VOID(delete_rows(deletion, owner_id, meeting_id, keys.size()));
  return bookkeeping(deletion, job);
}

void sweep_partials(Deletion deletion) {
  auto removed = deletion.storage.sweep_partials(deletion.now() - kStalePartial);
  if (!removed) logging::warn(kTarget, "temporary files not swept", {{"error", removed.error().safe_message()}});
  else logging::info(kTarget, "temporary files swept", {{"removed", static_cast<long long>(*removed)}});
  if (const std::size_t copies = backups::remove_unfinished(deletion.data_dir); copies > 0)
    logging::info(kTarget, "unfinished backup copies removed", {{"removed", static_cast<long long>(copies)}});
}

JobResult retention_sweep(Deletion deletion, const ClaimedJob&) {
  sweep_partials(deletion);
  const std::string now = deletion.now_stamp();
  std::vector<std::pair<std::string, std::string>> kept;
  {
    auto conn = deletion.conn();
    for (const db::Row& row : TRY(conn->query(expired_meetings_sql(), {now}))) {
      // One transaction per meeting: its status, search row, job and audit row change together.
      const Meeting meeting = Meeting::from_row(row);
      auto tx = TRY(db::Transaction::begin(*conn));
      TRY_VOID(request_deletion(deletion, conn, meeting, true, now));
      TRY_VOID(tx.commit());
    }
    for (const db::Row& r : TRY(conn->query(kAudioKept))) kept.emplace_back(r.text(0), r.text(1));
  }

  for (const auto& [chunk_id, key] : kept) {
    TRY_VOID(deletion.storage.remove(key));
    TRY(deletion.conn()->execute(kAudioDeleted, {now, chunk_id}));
  }

  deletion.wake.notify();
  return {};
}

}  // namespace jobs
