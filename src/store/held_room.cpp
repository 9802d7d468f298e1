// The room the server's own upkeep may take on the database's disk (db.hpp: HeldRoom): a file
// system of SQLite's (a VFS) that every connection of db::open goes through, which hands each
// write to the system's own and, while a HeldRoom is held on the writing thread, counts what the
// write grows a file by and refuses, as a full disk does, the write past the room held.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "store/db.hpp"
#include "store/sqlite_calls.hpp"

namespace db {

// What a HeldRoom lets the files grow by.
struct HeldRoom::Allowance {
  std::uint64_t left = 0;
};

namespace {

// The allowance of the HeldRoom held on this thread, or nothing.
thread_local HeldRoom::Allowance* held = nullptr;

// Takes `bytes` of the room held on this thread; false, taking nothing, past it.
bool take(std::uint64_t bytes) {
  if (!held || bytes == 0) return true;
  if (bytes > held->left) return false;
  held->left -= bytes;
  return true;
}

void give(std::uint64_t bytes) {
  if (held) held->left += bytes;
}

// A file opened through the system's file system, and what this one knows of it. The system's
// file follows this record in the same block (szOsFile).
struct File {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  int flags;
  sqlite3_int64 size;  // what the file holds, as its writes and truncations left it
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// The database file itself grows only as far as PRAGMA max_page_count lets it (HeldRoom sets it):
// its writes are not counted here. Every other file is: the WAL, journals, temporary files.
bool counted(const File* f) { return (f->flags & SQLITE_OPEN_MAIN_DB) == 0; }

int file_close(sqlite3_file* f) {
  File* file = of(f);
  // A temporary file goes with its close, and its room with it.
  if (counted(file) && (file->flags & SQLITE_OPEN_DELETEONCLOSE) != 0 && file->size > 0)
    give(static_cast<std::uint64_t>(file->size));
  return file->real->pMethods->xClose(file->real);
}

int file_read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  return of(f)->real->pMethods->xRead(of(f)->real, data, amount, offset);
}

// While a hold counts, the size the file has now: another connection may have cut it meanwhile.
void refresh(File* file) {
  sqlite3_int64 size = 0;
  if (held && counted(file) && file->real->pMethods->xFileSize(file->real, &size) == SQLITE_OK) file->size = size;
}

int file_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  File* file = of(f);
  refresh(file);
  const sqlite3_int64 end = offset + amount;
  const std::uint64_t growth = end > file->size ? static_cast<std::uint64_t>(end - file->size) : 0;
  if (counted(file) && !take(growth)) return SQLITE_FULL;
  const int rc = file->real->pMethods->xWrite(file->real, data, amount, offset);
  if (rc != SQLITE_OK) {
    if (counted(file)) give(growth);
    return rc;
  }
  if (end > file->size) file->size = end;
  return rc;
}

int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  File* file = of(f);
  refresh(file);
  const std::uint64_t growth = size > file->size ? static_cast<std::uint64_t>(size - file->size) : 0;
  if (counted(file) && !take(growth)) return SQLITE_FULL;
  const int rc = file->real->pMethods->xTruncate(file->real, size);
  if (rc != SQLITE_OK) {
    if (counted(file)) give(growth);
    return rc;
  }
  if (counted(file) && size < file->size) give(static_cast<std::uint64_t>(file->size - size));
  file->size = size;
  return rc;
}

int file_sync(sqlite3_file* f, int flags) { return of(f)->real->pMethods->xSync(of(f)->real, flags); }
int file_size(sqlite3_file* f, sqlite3_int64* size) { return of(f)->real->pMethods->xFileSize(of(f)->real, size); }
int file_lock(sqlite3_file* f, int level) { return of(f)->real->pMethods->xLock(of(f)->real, level); }
int file_unlock(sqlite3_file* f, int level) { return of(f)->real->pMethods->xUnlock(of(f)->real, level); }
int file_reserved(sqlite3_file* f, int* out) { return of(f)->real->pMethods->xCheckReservedLock(of(f)->real, out); }
int file_control(sqlite3_file* f, int op, void* arg) {
  return of(f)->real->pMethods->xFileControl(of(f)->real, op, arg);
}
int file_sector(sqlite3_file* f) { return of(f)->real->pMethods->xSectorSize(of(f)->real); }
int file_traits(sqlite3_file* f) { return of(f)->real->pMethods->xDeviceCharacteristics(of(f)->real); }
// The shared memory of the WAL's index (-shm, 32 KB for each 4096 pages of the WAL) is grown by
// the system's file system without a write: it is left to the room kept beside the upkeep.
int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return of(f)->real->pMethods->xShmMap(of(f)->real, region, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return of(f)->real->pMethods->xShmLock(of(f)->real, offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { of(f)->real->pMethods->xShmBarrier(of(f)->real); }
int shm_unmap(sqlite3_file* f, int remove) { return of(f)->real->pMethods->xShmUnmap(of(f)->real, remove); }
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return of(f)->real->pMethods->xFetch(of(f)->real, offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return of(f)->real->pMethods->xUnfetch(of(f)->real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,         file_close,  file_read,     file_write,   file_truncate, file_sync,   file_size,
    file_lock, file_unlock, file_reserved, file_control, file_sector,   file_traits, shm_map,
    shm_lock,  shm_barrier, shm_unmap,     file_fetch,   file_unfetch,
};

sqlite3_vfs* system_vfs = nullptr;  // set once, before this file system is registered

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = of(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->flags = flags;
  file->size = 0;
  const int rc = system_vfs->xOpen(system_vfs, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  if (file->real->pMethods->xFileSize(file->real, &file->size) != SQLITE_OK) file->size = 0;
  file->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync) { return system_vfs->xDelete(system_vfs, name, sync); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return system_vfs->xAccess(system_vfs, name, flags, out);
}
int vfs_full_path(sqlite3_vfs*, const char* name, int n, char* out) {
  return system_vfs->xFullPathname(system_vfs, name, n, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return system_vfs->xDlOpen(system_vfs, name); }
void vfs_dl_error(sqlite3_vfs*, int n, char* out) { system_vfs->xDlError(system_vfs, n, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* name))(void) {
  return system_vfs->xDlSym(system_vfs, handle, name);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { system_vfs->xDlClose(system_vfs, handle); }
int vfs_randomness(sqlite3_vfs*, int n, char* out) { return system_vfs->xRandomness(system_vfs, n, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return system_vfs->xSleep(system_vfs, micros); }
int vfs_time(sqlite3_vfs*, double* out) { return system_vfs->xCurrentTime(system_vfs, out); }
int vfs_last_error(sqlite3_vfs*, int n, char* out) { return system_vfs->xGetLastError(system_vfs, n, out); }
int vfs_time64(sqlite3_vfs*, sqlite3_int64* out) { return system_vfs->xCurrentTimeInt64(system_vfs, out); }

sqlite3_vfs counting_vfs;

base::Result<std::uint64_t> number(Connection& c, std::string_view pragma) {
  auto row = TRY(c.query_one(fmt::format("PRAGMA {}", pragma)));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(row.i64(0), 0));
}

}  // namespace

const char* counting_vfs_name() {
  static std::once_flag once;
  std::call_once(once, [] {
    system_vfs = sqlite3_vfs_find(nullptr);
    counting_vfs = sqlite3_vfs{};
    counting_vfs.iVersion = 2;
    counting_vfs.szOsFile = static_cast<int>(sizeof(File)) + system_vfs->szOsFile;
    counting_vfs.mxPathname = system_vfs->mxPathname;
    counting_vfs.zName = "tallyroom";
    counting_vfs.xOpen = vfs_open;
    counting_vfs.xDelete = vfs_delete;
    counting_vfs.xAccess = vfs_access;
    counting_vfs.xFullPathname = vfs_full_path;
    counting_vfs.xDlOpen = vfs_dl_open;
    counting_vfs.xDlError = vfs_dl_error;
    counting_vfs.xDlSym = vfs_dl_sym;
    counting_vfs.xDlClose = vfs_dl_close;
    counting_vfs.xRandomness = vfs_randomness;
    counting_vfs.xSleep = vfs_sleep;
    counting_vfs.xCurrentTime = vfs_time;
    counting_vfs.xGetLastError = vfs_last_error;
    counting_vfs.xCurrentTimeInt64 = vfs_time64;
    (void)sqlite3_vfs_register(&counting_vfs, 0);
  });
  return counting_vfs.zName;
}

std::optional<std::uint64_t> upkeep_room(Connection& c, const RoomMeasure& room) {
  const std::optional<std::uint64_t> free = room(file_of(c).parent_path());
  if (!free) return std::nullopt;
  return *free > kRoomKept ? *free - kRoomKept : 0;
}

base::Result<HeldRoom> HeldRoom::begin(Connection& c, std::uint64_t bytes, std::uint64_t file_share) {
  const std::uint64_t page_size = TRY(number(c, "page_size"));
  const std::uint64_t pages = TRY(number(c, "page_count"));
  const std::uint64_t limit_before = TRY(number(c, "max_page_count"));
  // The pages the file holds now: those the WAL holds beyond them reach the file at its next
  // checkpoint, within the share too.
  std::error_code ec;
  const std::filesystem::path file = file_of(c);
  const std::uint64_t bytes_in_file = file.empty() ? 0 : std::filesystem::file_size(file, ec);
  const std::uint64_t in_file = file.empty() || ec ? pages : bytes_in_file / page_size;
  const std::uint64_t share = std::min(file_share, bytes);
  const std::uint64_t most_pages = std::max(pages, in_file) + share / page_size;
  TRY_VOID(c.execute_batch(fmt::format("PRAGMA max_page_count = {}", most_pages)));
  const std::uint64_t grown = (most_pages > in_file ? most_pages - in_file : 0) * page_size;
  HeldRoom out(c, limit_before);
  out.allowance_->left = bytes > grown ? bytes - grown : 0;
  out.outer_ = held;
  held = out.allowance_.get();
  return out;
}

HeldRoom::HeldRoom(Connection& c, std::uint64_t limit_before)
    : c_(&c), limit_before_(limit_before), allowance_(std::make_unique<Allowance>()) {}

HeldRoom::HeldRoom(HeldRoom&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)),
      limit_before_(o.limit_before_),
      allowance_(std::move(o.allowance_)),
      outer_(o.outer_) {}

HeldRoom::~HeldRoom() {
  if (!c_) return;
  if (held == allowance_.get()) held = outer_;
  (void)c_->execute_batch(fmt::format("PRAGMA max_page_count = {}", limit_before_));
}

}  // namespace db
