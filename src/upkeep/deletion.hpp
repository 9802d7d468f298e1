// Deleting meetings for good, in two halves: the request, which hides the meeting at once and
// queues the deletion job, and the job step (delete_meeting), which removes the audio objects and
// every row of the meeting. Also the retry of a deletion job that failed for good. The hourly
// retention sweep (retention_sweep) requests deletions through the same function. A deletion removes
// every object under the meeting's key prefix, whether or not a row still names it: an upload
// cut short by a crash leaves an object without a row.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "core/meeting.hpp"
#include "core/store.hpp"
#include "jobs/queue.hpp"
#include "store/db.hpp"
#include "upkeep/backups.hpp"

namespace core {
class Notifier;
}  // namespace core
namespace providers::storage {
class Storage;
}  // namespace providers::storage

namespace jobs {

// What a deletion uses beyond what the copies use (it refreshes them): where the audio is kept, and
// the job worker's wake-up. The start fills it from the App (App::deletion).
struct Deletion : backups::Copies {
  const providers::storage::Storage& storage;
  core::Notifier& wake;
};

// Moves the meeting to deleting with the detail "Apagando." (as the worker when `by_retention`),
// removes its search row (search::reindex_after_write: with search off, or an index that refuses
// the change, the index is marked for rebuilding instead and the request goes on), queues its
// deletion job (key "delete:{id}"; an existing one is kept) and
// writes the audit row "meeting.delete_requested" with the detail "retention" or "owner". The
// status rules decide: a live meeting is refused (Conflict "Pare a gravação antes de apagar.").
// Opens no transaction: the caller wraps it in one, so a failure leaves nothing behind.
base::Result<void> request_deletion(core::Store store, const core::LockedConn& conn, const core::Meeting& meeting,
                                    bool by_retention, std::string_view now);

// Puts the owner's deletion job that failed for good back to pending with all its attempts, due
// now, and wakes the worker. NotFound when the owner has no failed deletion job with that id.
// Takes the connection lock itself.
base::Result<void> retry_deletion(core::Store store, core::Notifier& wake, std::string_view owner_id,
                                  std::string_view job_id);

// Queues the retention sweep of the UTC hour ("%Y-%m-%dT%H", key "retention:{hour}"); false when
// it was queued already.
base::Result<bool> queue_retention_sweep(const core::LockedConn& conn, std::string_view hour, std::string_view now);

// The deletion jobs other than `job_id` that are due by `now` (pending or retrying) and whose
// meetings are still to be removed: the worker runs them next.
base::Result<std::int64_t> deletions_due(db::Connection& c, std::string_view job_id, std::string_view now);

// After a deletion job removed its meeting's rows: while other deletions are due (deletions_due),
// gives false at once, the job not done: the last of them takes every meeting's words out.
// Otherwise takes the deleted meetings' words out of the search index (search::rewrite_index,
// which never waits on a damaged index nor for room: it drops the index when it must), copies the
// WAL into the database file and cuts it (db::give_back_room: the deleted rows' text then stays
// in no byte of either file), marks done the other deletion jobs that waited for this clean-up
// (retrying or failed, their meetings gone), and has the backups refreshed
// (backups::after_deletion), whose failure is logged. Gives false when the words could not be
// taken out of the index or the WAL could not be cut (logged, the backups refreshed all the
// same): the words are still in the database's files, and the deletion is not done. Fails only
// when the database cannot be read or the jobs marked.
base::Result<bool> deletion_bookkeeping(backups::Copies copies, std::string_view job_id);

// ---- the job steps ----

// Removes a meeting marked for deletion, its audio objects and everything that belongs to it,
// then does the bookkeeping (deletion_bookkeeping). A meeting already gone is only bookkept. The
// step fails, to be tried again, while the meeting's words stay in the database's files: its rows
// are gone by then, and the next attempt takes the words out.
JobResult delete_meeting(Deletion deletion, const ClaimedJob& job);

// Requests the deletion of meetings past their owner's retention and deletes kept audio.
JobResult retention_sweep(Deletion deletion, const ClaimedJob& job);

// Removes the temporary files that writes of the local store left behind when they never
// finished (the process died during the write), once they are an hour old by the store's clock, and
// the files of database copies that never finished (backups::remove_unfinished, at once: they
// may hold deleted meetings); logs how many went, or why the sweep stopped. Never fails: a file
// it misses waits for the next sweep. Blocking file work: run it off the network threads. Called
// when `serve` starts and by the hourly retention sweep.
void sweep_partials(Deletion deletion);

}  // namespace jobs
