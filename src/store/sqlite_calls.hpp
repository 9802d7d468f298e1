// What the database's files share of SQLite's own calls (db.cpp, copies.cpp, room.cpp): a
// failure of the library as a value, and a connection opened with the library's flags.
// Not for use outside the module.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <filesystem>

#include "base/error.hpp"
#include "store/db.hpp"

namespace db {

// The library's failure `rc` on `db` (null when there is no connection yet), with its extended
// code and message.
DbError error_of(sqlite3* db, int rc);

// error_of as the AppError a caller returns.
std::unexpected<base::AppError> fail(sqlite3* db, int rc);

// The name of the file system every connection is opened through: the system's own, whose writes
// a HeldRoom counts (held_room.cpp). Registered on the first call.
const char* counting_vfs_name();

// Opens `path` with the library's `flags` (SQLITE_OPEN_*): extended result codes, a 5 s busy
// time-out, nothing else set.
base::Result<Connection> open_with(const std::filesystem::path& path, int flags);

}  // namespace db
