#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include "providers/storage.hpp"

namespace providers::storage {

namespace {

ProviderError unavailable(const char* message) { return {message, std::nullopt, ProviderErrorKind::Unavailable}; }

// ---- Local files -------------------------------------------------------------------------

constexpr const char* kNoRoom = "O disco do servidor está cheio.";

// What a local file operation that failed with `error` tells: the disk's text, unless the cause
// lies with the process or the system rather than the disk (no descriptor or memory to spare, an
// interruption), which the server could not do now and may well do the next time, or the disk is
// full (its own text, local NoRoom).
ProviderError local_failure(int error, const char* disk_text, const char* now_text) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR: return unavailable(now_text);
    case ENOSPC:
    case EDQUOT: {
      ProviderError full = unavailable(kNoRoom);
      full.local = ProviderError::Local::NoRoom;
      return full;
    }
    default: return unavailable(disk_text);
  }
}

constexpr const char* kNotRead = "Não foi possível ler do disco.";
constexpr const char* kNotWritten = "Não foi possível gravar no disco.";
constexpr const char* kNotRemoved = "Não foi possível apagar do disco.";
constexpr const char* kNotReadNow = "O servidor não conseguiu ler agora.";
constexpr const char* kNotSavedNow = "O servidor não conseguiu salvar agora.";
constexpr const char* kNotRemovedNow = "O servidor não conseguiu apagar agora.";

// The final path with its extension replaced by "partial": the extension is what follows the
// name's last dot, unless that dot is its first character; a name without one gets ".partial".
std::filesystem::path partial_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  name = (dot == std::string::npos || dot == 0) ? name + ".partial" : name.substr(0, dot + 1) + "partial";
  return path.parent_path() / name;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct Entry {
  std::string name;
  bool directory = false;  // a real directory; a symbolic link to one is no directory here
};

// The entries of the directory open as `dir`, without "." and "..". Read in full before anything
// is removed, so removing does not disturb the reading.
std::optional<std::vector<Entry>> entries_of(int dir) {
  int copy = ::dup(dir);
  if (copy < 0) return std::nullopt;
  DIR* stream = ::fdopendir(copy);
  if (!stream) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<Entry> out;
  bool failed = false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (!e) {
      failed = errno != 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        failed = true;
        break;
      }
      directory = S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{std::string(name), directory});
  }
  ::closedir(stream);
  if (failed) return std::nullopt;
  return out;
}

// Removes everything inside the directory open as `dir`, depth first. Entries that vanish
// meanwhile count as removed.
bool empty_directory(int dir) {
  auto entries = entries_of(dir);
  if (!entries) return false;
  for (const Entry& e : *entries) {
    if (e.directory) {
      Fd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) {
        if (errno == ENOENT) continue;
        return false;
      }
      if (!empty_directory(sub.fd)) return false;
    }
    if (::unlinkat(dir, e.name.c_str(), e.directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) return false;
  }
  return true;
}

bool is_partial(std::string_view name) { return name.size() > 8 && name.ends_with(".partial"); }

// Removes the stale temporary files under the directory open as `dir`; counts them into `removed`.
bool sweep_directory(int dir, const timespec& cutoff, std::size_t& removed) {
  auto entries = entries_of(dir);
  if (!entries) return false;
  bool ok = true;
  for (const Entry& e : *entries) {
    if (e.directory) {
      Fd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) {
        ok = ok && errno == ENOENT;
        continue;
      }
      ok = sweep_directory(sub.fd, cutoff, removed) && ok;
      continue;
    }
    if (!is_partial(e.name)) continue;
    struct stat st {};
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = ok && errno == ENOENT;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const bool stale = st.st_mtim.tv_sec < cutoff.tv_sec ||
                       (st.st_mtim.tv_sec == cutoff.tv_sec && st.st_mtim.tv_nsec < cutoff.tv_nsec);
    if (!stale) continue;
    if (::unlinkat(dir, e.name.c_str(), 0) == 0) ++removed;
    else ok = ok && errno == ENOENT;
  }
  return ok;
}

}  // namespace

// ---- LocalStore --------------------------------------------------------------------------

ProviderResult<Bytes> LocalStore::get(std::string_view key) const {
  std::filesystem::path path = root_ / std::string(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::unexpected(ProviderError{"O arquivo não existe mais.", 404, ProviderErrorKind::HttpStatus});
    return std::unexpected(local_failure(errno, kNotRead, kNotReadNow));
  }
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 65536> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(local_failure(error, kNotRead, kNotReadNow));
    }
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return out;
}

int LocalStore::sync(int fd, const std::filesystem::path& path) const { return sync_ ? sync_(fd, path) : ::fsync(fd); }

int LocalStore::sync_directory(const std::filesystem::path& dir) const {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return errno;
  // A file system that keeps no directory to sync says so (EINVAL): its entries are as safe as it
  // makes them.
  if (sync(fd.fd, dir) == 0 || errno == EINVAL) return 0;
  return errno;
}

ProviderResult<void> LocalStore::make_directories(const std::filesystem::path& dir) const {
  constexpr const char* kNoDirectory = "Disco indisponível.";
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;  // a file in the way fails the mkdir below it
    if (errno != ENOENT) return std::unexpected(local_failure(errno, kNoDirectory, kNotSavedNow));
    missing.push_back(at);
    if (!at.has_relative_path()) break;
  }
  // Each entry reaches the disk in its parent before anything goes below it. One that another put
  // made meanwhile is synced all the same: that put may not have synced it yet.
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(local_failure(errno, kNoDirectory, kNotSavedNow));
    if (const int error = sync_directory(at->parent_path()); error != 0)
      return std::unexpected(local_failure(error, kNotWritten, kNotSavedNow));
  }
  return {};
}

ProviderResult<void> LocalStore::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  std::filesystem::path path = root_ / std::string(key);
  TRY_VOID(make_directories(path.parent_path()));

  // Readers only ever see a whole object: the bytes go to the temporary file first, reach the
  // disk, and the rename then replaces the object in one step.
  std::filesystem::path temporary = partial_path(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(local_failure(errno, kNotWritten, kNotSavedNow));
  bool written = write_all(fd, bytes) && sync(fd, temporary) == 0;
  int error = written ? 0 : errno;
  if (::close(fd) != 0) {
    if (written) error = errno;
    written = false;
  }
  // A write that failed keeps no room: what it wrote goes at once (a full disk needs it back).
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(local_failure(error, kNotWritten, kNotSavedNow));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(local_failure(errno, kNotWritten, kNotSavedNow));
  // The rename lives in the directory's entries: until they reach the disk, a power cut may take
  // the object back while the row that the caller writes next outlives it.
  if (const int error = sync_directory(path.parent_path()); error != 0)
    return std::unexpected(local_failure(error, kNotWritten, kNotSavedNow));
  return {};
}

ProviderResult<void> LocalStore::remove(std::string_view key) const {
  std::filesystem::path path = root_ / std::string(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(local_failure(errno, kNotRemoved, kNotRemovedNow));
  return {};
}

ProviderResult<void> LocalStore::remove_prefix(std::string_view prefix) const {
  const std::filesystem::path dir = root_ / std::string(prefix.substr(0, prefix.size() - 1));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(local_failure(errno, kNotRemoved, kNotRemovedNow));
  }
  if (!empty_directory(fd.fd) || (::rmdir(dir.c_str()) != 0 && errno != ENOENT))
    return std::unexpected(local_failure(errno, kNotRemoved, kNotRemovedNow));
  return {};
}

ProviderResult<std::size_t> LocalStore::sweep_partials(std::chrono::system_clock::time_point cutoff) const {
  Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return 0;  // nothing was ever stored
    return std::unexpected(local_failure(errno, kNotRead, kNotReadNow));
  }
  const auto since_epoch = cutoff.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const timespec limit{
      static_cast<time_t>(seconds.count()),
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
  std::size_t removed = 0;
  if (!sweep_directory(fd.fd, limit, removed)) return std::unexpected(unavailable("Não foi possível apagar do disco."));
  return removed;
}

}  // namespace providers::storage
