// The automatic copies of the database: one per UTC date in the "backups" directory of the data
// directory, the seven newest kept, and a fresh set after a meeting was deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "core/store.hpp"
#include "store/db.hpp"

namespace disk {
class Report;
}  // namespace disk

namespace backups {

// What the copies use beyond the store: the data directory, whose "backups" directory holds them,
// and the report that is told how each copy fared. The start fills it from the App (App::copies).
struct Copies : core::Store {
  const std::filesystem::path& data_dir;
  disk::Report& disk;
};

// True when the last component of the path is a plain, valid UTF-8 file name "tallyroom-" +
// ten characters + ".sqlite". The ten characters need not form a date.
bool is_backup_name(const std::filesystem::path& path);

// The automatic copies in the data directory `data_dir`, newest first; empty when there are none or the directory
// cannot be read. Never fails and takes no lock.
std::vector<std::filesystem::path> list(const std::filesystem::path& data_dir);

// Removes the files that copies cut short by a crash left in the directory (".partial-" and a
// random suffix, and SQLite's files beside them): they may hold meetings deleted since, which the
// refresh after a deletion must not leave behind. Leaves them while a copy is being written there,
// by this process or another (that copy removes them before it starts). Gives how many went. Never
// fails; takes no database lock. Run when `serve` starts.
std::size_t remove_unfinished(const std::filesystem::path& data_dir);

// Writes today's copy (UTC date of the store's clock) unless it exists already, then removes all but
// the seven newest copies. The copy is written as ".partial-" and a random suffix (db::Copy),
// made sound (below) and renamed to its final name; before it starts, the leftovers of unfinished
// copies are removed (waiting for another process's copy to finish first). The directory gets
// mode 0700 and the copy 0600. Gives the path written, or nothing when today's copy existed.
// Takes the connection lock while the pages are copied: the caller must not hold it.
//
// Every copy is made sound before it takes its name, so that `restore` takes it: when the live
// database owes a VACUUM, when writes marked its search index for rebuilding, when search is off
// (Store::search_on), or when the copy fails "PRAGMA integrity_check" as it is, the copy's own
// search index is made again from its meetings and the copy vacuumed (the live database is left
// as it is); a copy that still fails the check is not written (Invalid) and nothing is pruned.
//
// Upkeep never takes the room the writes need: the copy starts only when the disk of the copies
// has the database file's size free (Database::room), and its mend only with what the mend writes
// (db::vacuum_bytes), each with kWalKept more to spare; short of it, the copy is not written
// (AppError::no_room). A copy that fails, for lack of room or otherwise, removes what it wrote.
// Each copy's outcome is told (Copies::disk: copies failing, and since when).
base::Result<std::optional<std::filesystem::path>> daily(Copies copies);

// After a meeting was deleted: writes a fresh copy of today's date as daily does (replacing
// today's copy, if any), then removes every other copy, newest first. No kept copy may hold the
// deleted meeting: when the fresh copy cannot be written (or made sound), that is logged and the
// old copies are removed all the same, leaving none until the next daily copy. Gives whether the
// fresh copy was written. A copy that cannot be removed does not stop the others; the first such
// failure is returned (Internal). Takes the connection lock for the copy: the caller must not
// hold it.
base::Result<bool> after_deletion(Copies copies);

// The command line's copy (`tallyroom backup`): the open database copied to `destination` (a
// database file or an empty one may be replaced, nothing else), made sound as daily makes its
// copies (with the same room measured, by db::free_room), and renamed into place. The leftovers of this command's own
// runs that never finished beside the destination (".partial-" and 32 hexadecimal digits, and SQLite's files beside
// them) are removed first; a copy that cannot be made sound is not written and leaves the destination as it was.
base::Result<void> copy_to(db::Connection& live, const std::filesystem::path& destination);

}  // namespace backups
