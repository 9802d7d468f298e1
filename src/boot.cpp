/*
 * Starts the program from its configuration. `build` gets the data key, opens the database and
 * brings it up to date, then makes the providers around one HTTP client and hands everything to
 * App. An error from the key, the migration or a provider's set-up ends start-up, while a failed
 * VACUUM is only logged. The key comes first, so a refused key leaves the database unopened.
 * `listening_at` is for later, once the real port is known: it corrects the public URL and the
 * redirect URIs that `build` derived from it.
 */
#include "boot.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "context.hpp"
#include "crypto.hpp"
#include "domain/text.hpp"
#include "log.hpp"
#include "search.hpp"

namespace boot {

namespace {

constexpr const char* kKeyFile = "master.key";

// Takes the errno value as an argument, because making the path text could change errno before the
// message is built.
std::unexpected<AppError> system_error(const std::filesystem::path& path, int err) {
  return std::unexpected(AppError::internal(path.string() + ": " + std::generic_category().message(err)));
}

// Drops every trailing slash, so a public URL ending in "//" still joins the callback path with
// exactly one.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The OAuth redirect URIs under a public URL.
std::string google_redirect(const std::string& public_url) {
  return strip_trailing_slashes(public_url) + "/oauth/google/callback";
}
std::string microsoft_redirect(const std::string& public_url) {
  return strip_trailing_slashes(public_url) + "/oauth/microsoft/callback";
}

// The whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file and an unreadable one look the same to the caller; `data_key` tells them apart
  // by trying to create the file.
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    // A read may return less than the buffer holds: a 5000-byte file can come as 4096 bytes, then
    // 904, then 0, which ends the loop.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates the directory, when missing, with mode 0700; its missing parents get the usual mode.
Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(AppError::internal(dir.parent_path().string() + ": " + ec.message()));
  }
  // EEXIST passes because another process may have made the directory since the check above; the
  // check below then catches a plain file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return system_error(dir, errno);
  if (!std::filesystem::is_directory(dir, ec)) return system_error(dir, ENOTDIR);
  return {};
}

// Writes the key text into a new file that must not exist yet (mode 0600). A file left half
// written is removed again: no value was sealed with its key.
Result<void> write_new_key_file(const std::filesystem::path& path, std::string_view text) {
  // O_EXCL makes the open fail when the path exists, so of two processes starting at once only one
  // writes a key and neither overwrites the other's.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(path, errno);
  std::size_t written = 0;
  int err = 0;
  while (written < text.size()) {
    // A write may take only part of the text: if 30 of 44 bytes go out, the next round starts at
    // offset 30 with 14 left.
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved now, since the close and the unlink below can overwrite errno.
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The key must be on disk before anything is sealed with it: a key lost in a crash would leave
  // those values unreadable.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return system_error(path, err);
  }
  return {};
}

constexpr std::string_view kDatabaseTarget = "tallyroom::db";

// Runs the VACUUM the database owes, if any, saying so before it starts; a failure is told and
// left owed.
void pay_owed_vacuum(db::Connection& c) {
  // Three outcomes: false returns silently, true runs the VACUUM, and an error skips it and goes
  // straight to the warning.
  auto owed = db::vacuum_owed(c);
  if (owed && !*owed) return;
  if (owed) {
    logging::info(kDatabaseTarget,
                  "vacuuming the database: pages that no table holds stay in the file until this VACUUM ends");
    if (auto ran = db::vacuum_if_owed(c); ran) {
      logging::info(kDatabaseTarget, "database vacuumed");
      return;
    } else {
      // Puts the VACUUM's own failure where a failed check would be, so the warning below has an
      // error to read on both paths.
      owed = std::unexpected(ran.error());
    }
  }
  logging::warn(kDatabaseTarget,
                "a VACUUM is still owed: until one succeeds, \"PRAGMA integrity_check\" reports the pages that "
                "no table holds and `tallyroom restore` refuses the database's copies; the next start tries again",
                {{"error", owed.error().log_text()}});
}

}  // namespace

Result<Key> data_key(const Config& config) {
  if (config.data_key) return crypto::decode_key(*config.data_key);
  if (config.production) return std::unexpected(AppError::invalid("TALLYROOM_DATA_KEY é obrigatório em produção."));

  // Only a missing file leads to a new key. Text that `decode_key` refuses gives its error back,
  // since a fresh key could not open what the old one sealed.
  const auto path = config.data_dir / kKeyFile;
  // A file that cannot be read as text is never replaced: the exclusive create below refuses it.
  if (auto text = read_file(path); text && domain::text::is_valid_utf8(*text)) return crypto::decode_key(*text);

  TRY_VOID(make_private_dir(config.data_dir));
  Key key;
  // Without random bytes the key would be predictable or uninitialised, so the process stops
  // instead of going on.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  // Written and synced before the key is returned, so no caller can seal with a key that exists
  // only in memory.
  TRY_VOID(write_new_key_file(path, crypto::base64_encode(key)));
  return key;
}

Result<Updated> update_database(db::Connection& c, std::chrono::system_clock::time_point now) {
  Updated out;
  // A failed migration returns here, before the search index or the VACUUM is touched.
  out.applied = TRY(db::migrate(c, now));
  // A damaged index is made again; so is one that writes passed by while search was off.
  out.search_on = search::rebuild_if_marked(c, search::mend_index(c)) != search::IndexState::Off;
  pay_owed_vacuum(c);
  return out;
}

Result<std::shared_ptr<App>> build(Context& context, Config config) {
  Key key = TRY(data_key(config));
  // Needed even after `data_key`, which returns before making the directory when the key comes
  // from the configuration.
  TRY_VOID(make_private_dir(config.data_dir));
  auto conn = TRY(db::open(config.data_dir / "tallyroom.sqlite"));
  const Updated updated = TRY(update_database(conn, std::chrono::system_clock::now()));

  if (config.name_servers && !context.lookups().use_servers(*config.name_servers))
    return std::unexpected(AppError::invalid("TALLYROOM_NAME_SERVERS inválido."));
  auto client = adapters::http_client();

  // The fake stays in place for any provider name other than "openai"; the language model below
  // follows the same rule.
  adapters::speech::Speech speech = std::make_shared<adapters::speech::FakeSpeech>();
  if (config.speech_provider == "openai")
    speech = adapters::speech::OpenAiSpeech{config.openai_base_url, config.speech_model, config.openai_api_key,
                                            config.speech_timeout, client};

  adapters::llm::Llm llm = std::make_shared<adapters::llm::FakeLlm>();
  if (config.llm_provider == "openai")
    llm = adapters::llm::OpenAiLlm{config.openai_base_url, config.llm_model, config.openai_api_key, config.llm_timeout,
                                   client};

  // Both OAuth calendars are built whichever provider is chosen. The longer timeout is at least 15
  // seconds: a calendar timeout of 10 s gives 15 s, one of 40 s stays 40 s.
  adapters::calendar::CalendarSettings calendar{
      adapters::calendar::GoogleCalendar{config.google_auth_url, config.google_token_url, config.google_api_base,
                                         google_redirect(config.public_url), config.google_client_id,
                                         config.google_client_secret, config.calendar_timeout, client},
      adapters::calendar::MicrosoftCalendar{config.microsoft_authority, config.microsoft_graph_base,
                                            microsoft_redirect(config.public_url), config.microsoft_client_id,
                                            config.microsoft_client_secret, config.calendar_timeout, client},
      std::nullopt,
      std::max<std::chrono::milliseconds>(config.calendar_timeout, std::chrono::seconds(15)),
      config.calendar_allow_private,
      config.calendar_provider == "fake",
  };
  if (config.calendar_provider == "bridge")
    calendar.bridge = adapters::calendar::Bridge{config.calendar_bridge_url.value_or(""), config.calendar_bridge_token,
                                                 config.calendar_timeout, client};

  adapters::storage::Storage storage = adapters::storage::LocalStore(config.data_dir / "objects");
  if (config.s3) {
    auto s3 = adapters::storage::S3Store::create(*config.s3, client);
    if (!s3) return std::unexpected(AppError::invalid(s3.error().safe_message()));
    storage = std::move(*s3);
  }

  auto clock = std::make_shared<SystemClock>();
  // `config` is moved away here, so whatever reads it in this function has to come earlier.
  auto app = std::make_shared<App>(context, std::move(config), std::move(conn), std::move(clock), key,
                                   std::move(storage), std::move(speech), std::move(llm), std::move(calendar));
  app->search_on = updated.search_on;
  return app;
}

// Acts only when port 0 was asked for and the public URL is still the one made from the bind
// address; a URL set by hand is kept. With a URL ending in ":0" and an `addr` ending in ":41873",
// the URL takes the new port.
void listening_at(App& app, std::string_view addr) {
  Config& config = app.config;
  if (config.bind.port != 0 || addr.empty() || config.public_url != "http://" + config.bind.to_string()) return;
  config.public_url = "http://" + std::string(addr);
  // `build` made these from the old URL, so left alone they would send the browser back to port 0.
  app.calendar.google.redirect_uri = google_redirect(config.public_url);
  app.calendar.microsoft.redirect_uri = microsoft_redirect(config.public_url);
}

}  // namespace boot
