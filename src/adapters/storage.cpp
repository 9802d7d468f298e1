/*
 * Stores objects by key, either as files under a root directory or in an S3 bucket through
 * presigned HTTP requests. Storage checks the key or prefix first and then passes the call to the
 * store it holds; the stores build a path or URL from it without checking again, and S3Store::list
 * checks the keys that come back from the service. A local write goes to a temporary file that a
 * rename turns into the object, and sweep_partials removes temporary files left behind once they
 * are old enough. S3 reads, writes, deletions and listings go through exchange, which signs and
 * sends them and leaves the judging of the status to its caller.
 */
#include "adapters/storage.hpp"

#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "domain/percent.hpp"
#include "domain/text.hpp"
#include "domain/url.hpp"

namespace adapters::storage {

namespace {

constexpr std::size_t kMaxKeyBytes = 300;

// Carries status 400 and the HttpStatus kind, so a key refused here, before any call, reaches the
// caller in the same form as a refusal by the service.
ProviderError refused_key() { return {"Chave de objeto recusada.", 400, ProviderErrorKind::HttpStatus}; }
ProviderError unavailable(const char* message) { return {message, std::nullopt, ProviderErrorKind::Unavailable}; }
ProviderError permanent(const char* message) { return {message, std::nullopt, ProviderErrorKind::Permanent}; }
ProviderError storage_refused(std::uint16_t status) {
  return {"O armazenamento recusou a chamada.", status, ProviderErrorKind::HttpStatus};
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Changes ASCII letters only, so the result does not depend on the process's locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- Local files -------------------------------------------------------------------------

constexpr const char* kNoRoom = "O disco do servidor está cheio.";

// What a local file operation that failed with `error` tells: the disk's text, unless the cause
// lies with the process or the system rather than the disk (no descriptor or memory to spare, an
// interruption), which the server could not do now and may well do the next time, or the disk is
// full (its own text, marked no_room).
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
      full.no_room = true;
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
  // "talk.mp3" gives "talk.partial", "notes" gives "notes.partial" and ".x" gives ".x.partial".
  // The suffix must stay the one is_partial looks for, or sweep_partials would no longer find
  // these files.
  name = (dot == std::string::npos || dot == 0) ? name + ".partial" : name.substr(0, dot + 1) + "partial";
  return path.parent_path() / name;
}

// A write may take fewer bytes than offered, so the loop goes on from `done`: 4 bytes taken out of
// 10 leave 6 for the next call. An empty span succeeds without any call. When a write fails, errno
// still holds the cause on return, and put reads it.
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
  // A copy would close the same number a second time, perhaps after another open had been given
  // it.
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
  // closedir also closes the descriptor its stream was made from, and the callers go on using
  // `dir`, so the stream gets a duplicate. The two share one read position: after this call `dir`
  // stands at its end, so a second reading needs the directory opened anew.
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
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (!e) {
      failed = errno != 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = e->d_type == DT_DIR;
    // Some file systems do not report the type with the entry, so it is asked for separately. The
    // link itself is examined, not its target, which keeps a link to a directory from counting as
    // one.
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
  // A partly read directory yields nothing rather than a short list, which a caller would take for
  // the whole content.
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
      // Opened relative to the held descriptor and without following links: if the entry has been
      // replaced by a symbolic link since it was read, the open fails and nothing outside the tree
      // is emptied. Each level keeps its descriptor open while the levels below it are worked on.
      Fd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) {
        if (errno == ENOENT) continue;
        return false;
      }
      if (!empty_directory(sub.fd)) return false;
    }
    // A directory needs AT_REMOVEDIR and must be empty by now, hence the recursion before this
    // line. A symbolic link is removed as a plain entry and its target stays.
    if (::unlinkat(dir, e.name.c_str(), e.directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) return false;
  }
  return true;
}

// The length test leaves out a file named just ".partial"; partial_path always puts at least one
// character before the suffix.
bool is_partial(std::string_view name) { return name.size() > 8 && name.ends_with(".partial"); }

// Removes the stale temporary files under the directory open as `dir`; counts them into `removed`.
bool sweep_directory(int dir, const timespec& cutoff, std::size_t& removed) {
  auto entries = entries_of(dir);
  if (!entries) return false;
  // Unlike empty_directory, a failure here does not end the work: it is remembered in `ok` while
  // the remaining entries are still tried.
  bool ok = true;
  for (const Entry& e : *entries) {
    if (e.directory) {
      Fd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) {
        ok = ok && errno == ENOENT;
        continue;
      }
      // The call stands before `&& ok` on purpose: the other way round, one earlier failure would
      // skip every later subdirectory.
      ok = sweep_directory(sub.fd, cutoff, removed) && ok;
      continue;
    }
    if (!is_partial(e.name)) continue;
    struct stat st {};
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = ok && errno == ENOENT;
      continue;
    }
    // Only regular files go; a link or a pipe with such a name stays.
    if (!S_ISREG(st.st_mode)) continue;
    // Strictly older than the cutoff. With a cutoff of 100 s and 500 ns, a file changed at 100 s
    // and 499 ns is stale, one changed at exactly 100 s and 500 ns is kept. A write still in
    // progress is therefore spared only if the caller's cutoff lies before its last change.
    const bool stale = st.st_mtim.tv_sec < cutoff.tv_sec ||
                       (st.st_mtim.tv_sec == cutoff.tv_sec && st.st_mtim.tv_nsec < cutoff.tv_nsec);
    if (!stale) continue;
    if (::unlinkat(dir, e.name.c_str(), 0) == 0) ++removed;
    else ok = ok && errno == ENOENT;
  }
  return ok;
}

// ---- Bucket listings ---------------------------------------------------------------------

// What one ListObjectsV2 answer holds.
struct ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string next_token;
};

// Reads a ListBucketResult document: the Key of each Contents, IsTruncated and
// NextContinuationToken; other elements are ignored, namespaces too. Nothing when the document is
// not well-formed or declares a document type (no entity of the answer is ever expanded).
class ListReader {
 public:
  std::optional<ListPage> read(std::string_view xml) {
    // With namespace handling on, expat reports a name as its namespace, "|" and the local name;
    // local() relies on this same separator.
    XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
    if (!parser) return std::nullopt;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ListReader::start, &ListReader::end);
    XML_SetCharacterDataHandler(parser, &ListReader::text);
    XML_SetStartDoctypeDeclHandler(parser, &ListReader::doctype);
    parser_ = parser;
    bool ok = true;
    std::string_view rest = xml;
    // Fed in slices: a length of an int, whatever the answer's size.
    do {
      // An answer of 2.5 MiB goes in as slices of 1 MiB, 1 MiB and 0.5 MiB, the last one marked
      // final. An empty answer still gets one final call, which expat reports as an error because
      // there is no root element.
      const std::size_t n = std::min<std::size_t>(rest.size(), 1 << 20);
      ok = XML_Parse(parser, rest.data(), static_cast<int>(n), n == rest.size()) == XML_STATUS_OK;
      rest.remove_prefix(n);
    } while (ok && !rest.empty());
    XML_ParserFree(parser);
    // A well-formed document with another root, such as an error answer, must not pass for an
    // empty listing, since remove_prefix would then report success with nothing removed.
    if (!ok || refused_ || !root_seen_) return std::nullopt;
    if (page_.truncated && page_.next_token.empty()) return std::nullopt;  // no way to go on
    // The page is moved out and the other fields are not reset, so a reader serves for one
    // document.
    return std::move(page_);
  }

 private:
  static std::string_view local(const XML_Char* name) {
    std::string_view n = name;
    std::size_t bar = n.rfind('|');
    return bar == std::string_view::npos ? n : n.substr(bar + 1);
  }

  static void start(void* self, const XML_Char* name, const XML_Char**) {
    auto& r = *static_cast<ListReader*>(self);
    r.path_.emplace_back(local(name));
    // Cleared at every start and end tag, so a value holds only the text directly before its own
    // end tag and not the white space between elements.
    r.text_.clear();
    if (r.path_.size() == 1) r.root_seen_ = r.path_[0] == "ListBucketResult";
  }

  static void end(void* self, const XML_Char*) {
    auto& r = *static_cast<ListReader*>(self);
    const auto& p = r.path_;
    // The whole path is compared, not just the last name, so an element called Key anywhere else
    // in the document is not taken for an object.
    if (p.size() == 3 && p[0] == "ListBucketResult" && p[1] == "Contents" && p[2] == "Key")
      r.page_.keys.push_back(r.text_);
    else if (p.size() == 2 && p[0] == "ListBucketResult" && p[1] == "IsTruncated")
      r.page_.truncated = r.text_ == "true";
    else if (p.size() == 2 && p[0] == "ListBucketResult" && p[1] == "NextContinuationToken")
      r.page_.next_token = r.text_;
    // Popped only after the comparisons above, which need the closing element still at the end of
    // the path.
    r.path_.pop_back();
    r.text_.clear();
  }

  // Expat may hand over one value in several pieces, for instance around an escaped "&amp;" or at
  // the edge of a slice, so the text is appended and used only at the end tag.
  static void text(void* self, const XML_Char* s, int len) {
    static_cast<ListReader*>(self)->text_.append(s, static_cast<std::size_t>(len));
  }

  static void doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& r = *static_cast<ListReader*>(self);
    r.refused_ = true;
    // XML_FALSE means the parser cannot be resumed: the running XML_Parse returns an error, which
    // ends the loop in read().
    XML_StopParser(r.parser_, XML_FALSE);
  }

  // Kept so that doctype() can stop the parser; read() frees it before returning, so it is not
  // valid afterwards.
  XML_Parser parser_ = nullptr;
  // The local names of the elements now open, the root first.
  std::vector<std::string> path_;
  std::string text_;
  ListPage page_;
  bool root_seen_ = false;
  bool refused_ = false;
};

// ---- Signature Version 4 -----------------------------------------------------------------

std::string hex(const unsigned char* data, std::size_t n) {
  // Lower case matters: the signature scheme compares the hexadecimal text, not the bytes.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return hex(digest, len);
}

using Mac = std::array<unsigned char, 32>;

// The key is raw bytes and may contain zeros, so its length is passed along and it is never
// treated as a C string.
std::optional<Mac> hmac_sha256(std::string_view key, std::string_view data) {
  Mac out{};
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(), &len) ||
      len != out.size())
    return std::nullopt;
  return out;
}

// Borrows the array's bytes, so the Mac must outlive the view.
std::string_view view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

// Builds the canonical request, hashes it into the string to sign, derives the signing key and
// appends the signature to the URL. Any step that fails yields nothing, so no unsigned URL gets
// out.
std::optional<std::string> presign_url(std::string_view method, std::string_view url, const Credentials& credentials,
                                       std::string_view region, std::chrono::system_clock::time_point at,
                                       std::chrono::seconds expires,
                                       std::span<const std::pair<std::string, std::string>> extra) {
  auto parsed = domain::url::parse_absolute(url);
  // A URL that already has a query is refused because "?" and the full query are appended at the
  // end; further parameters come in through `extra`, where they are signed too.
  if (!parsed || parsed->has_query() || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  std::string scheme = lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;

  // The Host header as the client sends it: the port only when it is not the scheme's default.
  std::string host(parsed->encoded_host());
  std::string_view port = parsed->port();
  // Port 9000 is added as ":9000", while 443 under https is left out. A host signed differently
  // from the header sent makes the service reject the signature.
  if (!port.empty() && !((scheme == "http" && port == "80") || (scheme == "https" && port == "443")))
    host += fmt::format(":{}", port);

  std::string path = parsed->path();
  std::string canonical_uri = path.empty() ? "/" : domain::percent::uri_encode(path, "/");

  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  if (!gmtime_r(&seconds, &tm)) return std::nullopt;
  // Room for 16 and 8 characters and the closing zero. strftime returns 0 when the text does not
  // fit, as with a five-digit year, and the length test then refuses the time.
  char stamp[17];
  char date[9];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm) != 16 ||
      std::strftime(date, sizeof date, "%Y%m%d", &tm) != 8)
    return std::nullopt;

  // The date, region and service here must equal those fed into the key derivation below, because
  // the service derives its key from this scope.
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date, region);
  // The canonical query: every parameter encoded, sorted by name; the signature joins it last.
  std::vector<std::pair<std::string, std::string>> params{
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", domain::percent::uri_encode(credentials.access_key_id + "/" + scope)},
      {"X-Amz-Date", stamp},
      {"X-Amz-Expires", std::to_string(expires.count())},
      {"X-Amz-SignedHeaders", "host"},
  };
  // Encoded before sorting, since the order is defined over the encoded names.
  for (const auto& [name, value] : extra)
    params.emplace_back(domain::percent::uri_encode(name), domain::percent::uri_encode(value));
  // Byte order puts capitals first: in a listing request the X-Amz parameters come before
  // "continuation-token", "list-type", "max-keys" and "prefix".
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [name, value] : params) query += fmt::format("{}{}={}", query.empty() ? "" : "&", name, value);
  // Only the host header is signed and the body is declared unsigned, which is why exchange can
  // add a content type and a body without passing them here. The empty line after the host ends
  // the header list and is part of the format.
  std::string canonical_request =
      fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", method, canonical_uri, query, host);
  auto request_hash = sha256_hex(canonical_request);
  if (!request_hash) return std::nullopt;
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, *request_hash);

  // Each result is the key of the next step: date, region, service, then the fixed ending. A
  // changed order or a skipped step gives a signature the service does not accept.
  auto k_date = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  if (!k_date) return std::nullopt;
  auto k_region = hmac_sha256(view(*k_date), region);
  if (!k_region) return std::nullopt;
  auto k_service = hmac_sha256(view(*k_region), "s3");
  if (!k_service) return std::nullopt;
  auto k_signing = hmac_sha256(view(*k_service), "aws4_request");
  if (!k_signing) return std::nullopt;
  auto signature = hmac_sha256(view(*k_signing), to_sign);
  if (!signature) return std::nullopt;

  // Sends the very query string that was signed; building it again in another order or encoding
  // would break the signature. The signature itself is not part of what was signed.
  return fmt::format("{}?{}&X-Amz-Signature={}", url, query, hex(signature->data(), signature->size()));
}

}  // namespace

// Accepts 1 to 300 bytes of ASCII letters, digits, "-", ".", "_" and "/". LocalStore depends on
// the segment rules to stay below its root: ".." would climb out, and a leading "/" would make the
// path join discard the root altogether.
ProviderResult<void> check_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return std::unexpected(refused_key());
  for (char c : key) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_' || c == '/';
    if (!allowed) return std::unexpected(refused_key());
  }
  // "a/b.txt" is checked as "a" and then "b.txt". A leading, trailing or doubled slash shows up as
  // an empty segment and is refused.
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::unexpected(refused_key());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// The closing slash keeps "notes/1/" from covering "notes/10/". A lone "/" leaves an empty key,
// which check_key refuses, so no prefix can stand for the whole store.
ProviderResult<void> check_prefix(std::string_view prefix) {
  if (!prefix.ends_with('/')) return std::unexpected(refused_key());
  return check_key(prefix.substr(0, prefix.size() - 1));
}

// ---- LocalStore --------------------------------------------------------------------------

ProviderResult<Bytes> LocalStore::get(std::string_view key) const {
  std::filesystem::path path = root_ / std::string(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Given status 404, so a missing object looks the same as one the S3 service does not find.
    if (errno == ENOENT)
      return std::unexpected(ProviderError{"O arquivo não existe mais.", 404, ProviderErrorKind::HttpStatus});
    return std::unexpected(local_failure(errno, kNotRead, kNotReadNow));
  }
  Bytes out;
  struct stat st {};
  // The size only saves reallocations. If it is unknown or changes meanwhile, the loop still reads
  // to the end of the file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 65536> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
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

// On success the object is replaced as a whole; when writing the temporary file fails, the earlier
// object under this key is untouched.
ProviderResult<void> LocalStore::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  std::filesystem::path path = root_ / std::string(key);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(local_failure(ec.value(), "Disco indisponível.", kNotSavedNow));

  // Readers only ever see a whole object: the bytes go to the temporary file first, reach the
  // disk, and the rename then replaces the object in one step.
  std::filesystem::path temporary = partial_path(path);
  // The temporary file lies in the object's own directory, so the rename stays within one file
  // system. O_TRUNC drops whatever an interrupted write left there.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(local_failure(errno, kNotWritten, kNotSavedNow));
  // Without the fsync, a crash after the rename could leave the object's name on content that
  // never reached the disk.
  bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  int error = written ? 0 : errno;
  // close can report a write error that had not shown before, so it counts as a failed write. If
  // writing had already failed, that first cause is kept.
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
  return {};
}

// Removing an object that is not there succeeds, so a repeated call does no harm. Directories left
// empty stay.
ProviderResult<void> LocalStore::remove(std::string_view key) const {
  std::filesystem::path path = root_ / std::string(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(local_failure(errno, kNotRemoved, kNotRemovedNow));
  return {};
}

ProviderResult<void> LocalStore::remove_prefix(std::string_view prefix) const {
  // Relies on check_prefix: the last character is the slash, and an empty prefix would make the
  // length wrap around. Without the slash, O_NOFOLLOW applies to the directory itself.
  const std::filesystem::path dir = root_ / std::string(prefix.substr(0, prefix.size() - 1));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(local_failure(errno, kNotRemoved, kNotRemovedNow));
  }
  // rmdir takes only an empty directory: an object stored there after the emptying makes the call
  // fail instead of being lost.
  if (!empty_directory(fd.fd) || (::rmdir(dir.c_str()) != 0 && errno != ENOENT))
    return std::unexpected(local_failure(errno, kNotRemoved, kNotRemovedNow));
  return {};
}

ProviderResult<std::size_t> LocalStore::sweep_partials(std::chrono::system_clock::time_point cutoff) const {
  // Links are followed here, unlike in the directories below, so the root itself may be a symbolic
  // link.
  Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return 0;  // nothing was ever stored
    return std::unexpected(local_failure(errno, kNotRead, kNotReadNow));
  }
  const auto since_epoch = cutoff.time_since_epoch();
  // Rounded down rather than towards zero, so the nanoseconds are never negative: half a second
  // before the epoch becomes -1 s and 500000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const timespec limit{
      static_cast<time_t>(seconds.count()),
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
  std::size_t removed = 0;
  // One failure makes the whole call an error, although other stale files may already have been
  // removed; their count is then not reported.
  if (!sweep_directory(fd.fd, limit, removed)) return std::unexpected(unavailable("Não foi possível apagar do disco."));
  return removed;
}

// ---- S3Store -----------------------------------------------------------------------------

std::optional<std::string> presign(std::string_view method, std::string_view url, const Credentials& credentials,
                                   std::string_view region, std::chrono::system_clock::time_point at,
                                   std::chrono::seconds expires,
                                   std::span<const std::pair<std::string, std::string>> query) {
  // Turns an exception thrown while parsing, formatting or allocating into an empty result, so
  // callers have one kind of failure to handle.
  try {
    return presign_url(method, url, credentials, region, at, expires, query);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Settles the base URL once, so that later calls only append a key to it. Bad settings are
// reported as permanent errors, without contacting the service.
ProviderResult<S3Store> S3Store::create(const S3Settings& settings, HttpClient client) {
  try {
    auto endpoint = domain::url::parse_uri(settings.endpoint);
    if (!endpoint) return std::unexpected(permanent("TALLYROOM_S3_ENDPOINT inválido."));
    std::string scheme = lower(endpoint->scheme());
    if ((scheme != "http" && scheme != "https") || !endpoint->has_authority() || endpoint->encoded_host().empty() ||
        settings.bucket.empty())
      return std::unexpected(permanent("Bucket S3 inválido."));
    // Path style: the bucket name and "/" resolved against the endpoint.
    const std::string relative = settings.bucket + "/";
    // A bucket name that would name a scheme or a host of its own ("x:", "//host") is none.
    auto reference = domain::url::parse_reference(relative);
    auto base = reference && !reference->has_scheme() && !reference->has_authority()
                    ? domain::url::resolve(*endpoint, *reference)
                    : std::nullopt;
    // A name such as "a?b" or "a#b" would turn part of itself into a query or fragment. The path
    // must end in "/" because exchange puts the key directly behind it.
    if (!base || base->has_query() || base->has_fragment() || !base->encoded_path().ends_with('/'))
      return std::unexpected(permanent("Bucket S3 inválido."));
    // The host is signed as the client sends it; lower case leaves no room for a difference.
    base->normalize_scheme();
    base->normalize_authority();
    // The region goes into every signature's scope, so it may not stay empty.
    std::string region = settings.region.empty() ? std::string("auto") : settings.region;
    return S3Store(std::string(base->buffer()), settings.bucket, std::move(region),
                   Credentials{settings.access_key_id, settings.secret_access_key}, std::move(client));
  } catch (const std::exception&) {
    return std::unexpected(permanent("Bucket S3 inválido."));
  }
}

// An empty key addresses the bucket itself, as list does. An error returned from here means that
// no answer came; an answer with a refusing status is returned as a normal response.
ProviderResult<HttpResponse> S3Store::exchange(std::string_view method, std::string_view key,
                                               std::optional<std::string> body,
                                               std::span<const std::pair<std::string, std::string>> query) const {
  // Signed with the system's own clock: the signature must hold for the service, whatever clock
  // the application runs on.
  auto url = presign(method, base_url_ + std::string(key), credentials_, region_, std::chrono::system_clock::now(),
                     kPresignValidity, query);
  if (!url) return std::unexpected(normalize_http(TransportError{TransportErrorKind::Other, std::nullopt, "presign"}));
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(*url);
  // A put of zero bytes still has a body, an empty one, and so gets the header; calls without a
  // body pass nullopt.
  if (body) request.headers.emplace_back("content-type", "application/octet-stream");
  request.body = std::move(body);
  request.timeout = kS3Timeout;
  request.read_limit = kReadLimit;
  auto response = client_.send(request);
  if (!response) return std::unexpected(normalize_http(response.error()));
  return std::move(*response);
}

ProviderResult<Bytes> S3Store::get(std::string_view key) const {
  auto response = TRY(exchange("GET", key, std::nullopt));
  // Checked before the body is read, so an error document is never returned as the object's bytes.
  if (!success(response.status)) return std::unexpected(storage_refused(response.status));
  auto body = TRY(read_limited(std::move(response), kReadLimit));
  return Bytes(body.begin(), body.end());
}

ProviderResult<void> S3Store::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  auto response = TRY(exchange("PUT", key, std::string(bytes.begin(), bytes.end())));
  if (!success(response.status)) return std::unexpected(storage_refused(response.status));
  return {};
}

ProviderResult<void> S3Store::remove(std::string_view key) const {
  auto response = TRY(exchange("DELETE", key, std::nullopt));
  // 404 counts as removed, matching LocalStore::remove, so a deletion that was cut short can be
  // repeated.
  if (!success(response.status) && response.status != 404) return std::unexpected(storage_refused(response.status));
  return {};
}

// Asks page by page until one is not truncated: 2500 keys at 1000 a page take three requests. Any
// failure discards what was gathered, so a returned list is complete.
ProviderResult<std::vector<std::string>> S3Store::list(std::string_view prefix, std::size_t page_size) const {
  std::vector<std::string> keys;
  std::string token;
  do {
    // Built anew for each page, because the service expects the same prefix along with the token.
    std::vector<std::pair<std::string, std::string>> query{
        {"list-type", "2"}, {"max-keys", std::to_string(page_size)}, {"prefix", std::string(prefix)}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    auto response = TRY(exchange("GET", "", std::nullopt, query));
    if (!success(response.status)) return std::unexpected(storage_refused(response.status));
    auto body = TRY(read_limited(std::move(response), kReadLimit));
    auto page = ListReader().read(body);
    // An answer that is no listing may be a passing fault of the service: worth another try.
    if (!page)
      return std::unexpected(
          ProviderError{"O armazenamento recusou a chamada.", std::nullopt, ProviderErrorKind::Unavailable});
    for (std::string& key : page->keys) {
      if (!key.starts_with(prefix)) continue;  // not asked for; never touched
      // A single key outside the accepted form fails the whole listing, and remove_prefix then
      // deletes nothing.
      TRY_VOID(check_key(key));
      keys.push_back(std::move(key));
    }
    // ListReader refuses a truncated page without a token, so an empty token here means the last
    // page and not a lost continuation.
    token = page->truncated ? std::move(page->next_token) : std::string();
  } while (!token.empty());
  return keys;
}

ProviderResult<void> S3Store::remove_prefix(std::string_view prefix, std::size_t page_size) const {
  // The whole listing first: deleting while paging could move keys across the pages.
  const auto keys = TRY(list(prefix, page_size));
  // Stops at the first failure with the earlier keys already gone; calling again lists what is
  // left and goes on from there.
  for (const std::string& key : keys) TRY_VOID(remove(key));
  return {};
}

// ---- Storage -----------------------------------------------------------------------------

ProviderResult<Bytes> Storage::get(std::string_view key) const {
  // The check comes before the dispatch because neither store repeats it. The lambda is compiled
  // for each store type, so a new one needs the same methods with the same result types.
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.get(key); }, store_);
}

ProviderResult<void> Storage::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.put(key, bytes); }, store_);
}

ProviderResult<void> Storage::remove(std::string_view key) const {
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.remove(key); }, store_);
}

ProviderResult<void> Storage::remove_prefix(std::string_view prefix) const {
  // Must run first: LocalStore cuts the last character off the prefix without looking at it.
  TRY_VOID(check_prefix(prefix));
  return std::visit([&](const auto& store) { return store.remove_prefix(prefix); }, store_);
}

// Takes no key, so there is nothing to check; the cutoff goes to the store as given.
ProviderResult<std::size_t> Storage::sweep_partials(std::chrono::system_clock::time_point cutoff) const {
  return std::visit([&](const auto& store) { return store.sweep_partials(cutoff); }, store_);
}

}  // namespace adapters::storage
