// The automatic copies of the database: one per UTC date in the "backups" directory of the data
// directory, the seven newest kept, and a fresh set after a meeting was deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "meeting.hpp"
#include "error.hpp"

struct App;

namespace backups {

// True when the last component of the path is a plain, valid UTF-8 file name "tallyroom-" +
// ten characters + ".sqlite". The ten characters need not form a date.
bool is_backup_name(const std::filesystem::path& path);

// The automatic copies, newest first; empty when there are none or the directory cannot be
// read. Never fails and takes no lock.
std::vector<std::filesystem::path> list(const App& app);

// Removes the files that copies cut short by a crash left in the directory (".partial-" and a
// random suffix, and SQLite's files beside them): they may hold meetings deleted since, which the refresh after
// a deletion must not leave behind. Leaves them while a copy is being written there, by this
// process or another (that copy removes them before it starts). Gives how many went. Never
// fails; takes no database lock. Run when `serve` starts.
std::size_t remove_unfinished(const App& app);

// Writes today's copy (UTC date of the App clock) unless it exists already, then removes all but
// the seven newest copies. The copy is written as ".partial-" and a random suffix (db::backup) and
// renamed to its final name once complete; before it starts, the leftovers of unfinished copies are removed (waiting
// for another process's copy to finish first). The directory gets mode 0700 and the copy 0600.
// Gives the path written, or nothing when today's copy existed. Takes the connection lock for
// the whole copy: the caller must not hold it.
Result<std::optional<std::filesystem::path>> daily(App& app);

// After a meeting was deleted: writes a fresh copy of today's date (replacing today's copy, if
// any, and removing the leftovers of unfinished copies first, as daily does), then removes every
// other copy, newest first. A failed copy leaves the old copies as they
// were; a copy that cannot be removed ends the call (Internal) with the fresh copy and the copies
// not yet removed in place. Takes the connection lock for the copy: the caller must not hold it.
Result<void> after_deletion(App& app);

}  // namespace backups
