#include "backups.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "app.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"

namespace backups {

namespace {

constexpr std::string_view kPrefix = "tallyroom-";
constexpr std::string_view kSuffix = ".sqlite";
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr std::size_t kKept = 7;

std::unexpected<AppError> system_error(const std::filesystem::path& path, const std::error_code& ec) {
  return std::unexpected(AppError::internal(path.string() + ": " + ec.message()));
}

std::filesystem::path directory(const App& app) { return app.config.data_dir / "backups"; }

// The directory of the copies, created when missing, owner-only.
Result<std::filesystem::path> ensure_directory(const App& app) {
  const auto dir = directory(app);
  std::error_code ec;
  std::filesystem::create_directories(app.config.data_dir, ec);
  if (ec) return system_error(app.config.data_dir, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return system_error(dir, std::error_code(errno, std::generic_category()));
  ::chmod(dir.c_str(), 0700);  // a failure here is not worth stopping the copy
  return dir;
}

std::filesystem::path todays_path(const App& app, const std::filesystem::path& dir) {
  const std::string date = domain::time::stamp(app.now()).substr(0, 10);
  return dir / (std::string(kPrefix) + date + std::string(kSuffix));
}

// The files SQLite may keep beside a database that was opened; they belong to the copy and go
// with it, so that none is ever read together with another file of the same name.
void remove_companions(const std::filesystem::path& copy) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(copy.string() + suffix, ec);
  }
}

Result<void> remove_copy(const std::filesystem::path& copy) {
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  if (ec) return system_error(copy, ec);
  remove_companions(copy);
  return {};
}

// An exclusive lock on the directory of the copies (flock on the directory itself, so that no
// file of its own lies beside the copies), held while a copy is written there or the leftovers
// of unfinished copies are removed: a process never removes a copy that another one is still
// writing. The kernel releases it when its holder ends, however that happens.
class DirectoryLock {
 public:
  // The lock, waiting for a holder to let go when `wait`; nothing when it is held elsewhere and
  // not `wait`, or when the directory cannot be opened or locked (the error in `err`).
  static std::optional<DirectoryLock> take(const std::filesystem::path& dir, bool wait, int& err) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
      return std::nullopt;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    return DirectoryLock(fd);
  }
  DirectoryLock(DirectoryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirectoryLock(const DirectoryLock&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Removes the files of copies that never finished (".partial-" + id, and the files SQLite kept
// beside them). Gives how many went. Requires: the directory lock is held.
std::size_t remove_partials(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> doomed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(kPartialPrefix)) doomed.push_back(it->path());
  std::size_t removed = 0;
  for (const auto& path : doomed) {
    std::error_code gone;
    if (std::filesystem::remove(path, gone)) ++removed;
  }
  return removed;
}

// Copies the live database to `target` in `dir` (replacing a file of that name), holding the
// connection lock for the whole copy. db::backup writes the copy under a temporary name of the
// directory (".partial-" and a random suffix, the names remove_partials sweeps) and renames it
// when complete, removing it on a failure. The directory lock is taken first (waiting for another
// process's copy) and the leftovers of unfinished copies are removed before this one starts.
Result<void> write_copy(App& app, const std::filesystem::path& dir, const std::filesystem::path& target) {
  int err = 0;
  const auto held = DirectoryLock::take(dir, true, err);
  if (!held) return system_error(dir, std::error_code(err, std::generic_category()));
  remove_partials(dir);
  auto conn = app.conn();
  return db::backup(*conn, target, db::Replaces::AnyFile);
}

}  // namespace

bool is_backup_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  if (!domain::text::is_valid_utf8(name)) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  const std::string_view middle =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return domain::text::char_count(middle) == 10;
}

std::vector<std::filesystem::path> list(const App& app) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory(app), ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_backup_name(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

std::size_t remove_unfinished(const App& app) {
  const auto dir = directory(app);
  int err = 0;
  const auto held = DirectoryLock::take(dir, false, err);
  if (!held) return 0;
  return remove_partials(dir);
}

Result<std::optional<std::filesystem::path>> daily(App& app) {
  const auto dir = TRY(ensure_directory(app));
  const auto target = todays_path(app, dir);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return std::nullopt;
  TRY_VOID(write_copy(app, dir, target));
  const auto copies = list(app);
  for (std::size_t i = kKept; i < copies.size(); ++i) (void)remove_copy(copies[i]);
  return target;
}

Result<void> after_deletion(App& app) {
  const auto dir = TRY(ensure_directory(app));
  const auto fresh = todays_path(app, dir);
  // The fresh copy comes first: a copy that fails leaves the old ones rather than none.
  TRY_VOID(write_copy(app, dir, fresh));
  for (const auto& copy : list(app)) {
    if (copy == fresh) continue;
    TRY_VOID(remove_copy(copy));
  }
  return {};
}

}  // namespace backups
