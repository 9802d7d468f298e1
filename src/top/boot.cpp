#include "top/boot.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/app_parts.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "calendars/cache.hpp"
#include "domain/text.hpp"
#include "runtime/context.hpp"
#include "search/search.hpp"
#include "web/crowd.hpp"

using base::AppError;
using base::Result;
using core::Config;

namespace boot {

namespace {

constexpr const char* kKeyFile = "master.key";

std::unexpected<AppError> system_error(const std::filesystem::path& path, int err) {
  return std::unexpected(AppError::internal(path.string() + ": " + std::generic_category().message(err)));
}

// A failure of the system to make or write a file of the data directory, told as what an operator
// must mend: a disk without room as the full disk it is (AppError::no_room), a disk mounted
// read-only and a directory this user may not write named as such, in Portuguese; the system's
// text after it.
std::unexpected<AppError> write_error(const std::filesystem::path& path, int err) {
  const std::string what = path.string() + ": " + std::generic_category().message(err);
  const std::string dir = path.parent_path().string();
  switch (err) {
    case ENOSPC:
    case EDQUOT: return std::unexpected(AppError::no_room(what));
    case EROFS:
      return std::unexpected(
          AppError::internal(fmt::format("o disco do diretório {} está montado só para leitura ({})", dir, what)));
    case EACCES:
    case EPERM:
      return std::unexpected(
          AppError::internal(fmt::format("o diretório {} não permite escrita a este usuário ({})", dir, what)));
    default: return std::unexpected(AppError::internal(what));
  }
}

// What an existing key file holds that is no key: named with the file, which is never replaced
// (every value sealed with the key it held would be lost).
std::unexpected<AppError> no_key_in(const std::filesystem::path& path, std::string_view why) {
  return std::unexpected(AppError::internal(
      fmt::format("{} não guarda uma chave de dados: {}. O arquivo não é substituído: ponha nele a chave de antes",
                  path.string(), why)));
}

// The key that the text of the key file holds: standard base64 of 32 bytes, white space around
// it allowed.
Result<crypto::Key> key_in_file(const std::filesystem::path& path, std::string_view text) {
  if (!domain::text::is_valid_utf8(text)) return no_key_in(path, "o arquivo não é texto");
  auto bytes = crypto::base64_decode(domain::text::trim(text));
  if (!bytes) return no_key_in(path, "o texto não é base64");
  const std::size_t size = bytes->size();
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (size != crypto::Key{}.size()) return no_key_in(path, fmt::format("a chave tem {} bytes, e não 32", size));
  return crypto::decode_key(text);
}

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

// The whole file as bytes, or the system's error number of the failed open or read.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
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
    if (ec) return write_error(dir.parent_path(), ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return write_error(dir, errno);
  if (!std::filesystem::is_directory(dir, ec)) return system_error(dir, ENOTDIR);
  return {};
}

// Writes the key text into a new file that must not exist yet (mode 0600). A file left half
// written is removed again: no value was sealed with its key.
Result<void> write_new_key_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return write_error(path, errno);
  std::size_t written = 0;
  int err = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return write_error(path, err);
  }
  return {};
}

constexpr std::string_view kDatabaseTarget = "tallyroom::db";

// Gives back the room the WAL took in a step of the start's upkeep: the pages of an index made
// again go into the file, and what one that stopped wrote goes. A failure is logged; the writes
// after it take the WAL as it is.
void give_back_after_upkeep(db::Connection& c) {
  if (auto given = db::give_back_room(c); !given)
    logging::warn(kDatabaseTarget, "the room the start's upkeep took in the WAL is not given back yet",
                  {{"error", given.error().log_text()}});
}

}  // namespace

Result<crypto::Key> data_key(const Config& config) {
  if (config.data_key) return crypto::decode_key(*config.data_key);
  if (config.production) return std::unexpected(AppError::invalid("TALLYROOM_DATA_KEY é obrigatório em produção."));

  const auto path = config.data_dir / kKeyFile;
  // A file that exists but holds no key, or cannot be read, is never replaced, and the start says
  // why it stops: the read's own failure, not the create's.
  auto text = read_file(path);
  if (text) return key_in_file(path, *text);
  if (text.error() != ENOENT) return system_error(path, text.error());
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    const auto target = std::filesystem::read_symlink(path, ec);
    return std::unexpected(AppError::internal(fmt::format(
        "{} é um link para {}, que não existe: a chave de dados não é criada no lugar dele. Traga de volta o arquivo "
        "da chave, ou remova o link",
        path.string(), target.string())));
  }

  TRY_VOID(make_private_dir(config.data_dir));
  crypto::Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  TRY_VOID(write_new_key_file(path, crypto::base64_encode(key)));
  return key;
}

Result<Updated> update_database(db::Connection& c, std::chrono::system_clock::time_point now,
                                const db::RoomMeasure& room) {
  Updated out;
  out.applied = TRY(db::migrate(c, now));
  // A damaged index is made again; so is one that writes passed by while search was off. After
  // each, the room its WAL took (all of it, for one that stopped) is given back.
  const search::IndexState found = search::mend_index(c, room);
  give_back_after_upkeep(c);
  out.search_on = search::rebuild_if_marked(c, found, room) != search::IndexState::Off;
  give_back_after_upkeep(c);
  db::pay_owed_vacuum(c, room);
  return out;
}

outbound::Outbound outbound(runtime::Context& context) {
  if (!context.has_runtime()) return outbound::Outbound(context.lookups());
  return outbound::Outbound(context.runtime(), context.lookups(),
                            {.connections = server::Crowd::caps_of_process().transfers});
}

Result<std::shared_ptr<app::App>> build(runtime::Context& context, Config config) {
  crypto::Key key = TRY(data_key(config));
  TRY_VOID(make_private_dir(config.data_dir));
  auto conn = TRY(db::open(config.data_dir / "tallyroom.sqlite"));
  auto updated_now = update_database(conn, std::chrono::system_clock::now());
  if (!updated_now)
    return std::unexpected(db::with_cause_told(std::move(updated_now).error(), config.data_dir / "tallyroom.sqlite"));
  const Updated updated = std::move(*updated_now);

  if (config.name_servers && !context.lookups().use_servers(*config.name_servers))
    return std::unexpected(AppError::invalid("TALLYROOM_NAME_SERVERS inválido."));
  outbound::Outbound out = outbound(context);
  const outbound::HttpClient& client = out.client();

  providers::speech::Speech speech = std::make_shared<providers::speech::FakeSpeech>();
  if (config.speech_provider == "openai")
    speech = providers::speech::OpenAiSpeech{config.openai_base_url, config.speech_model, config.openai_api_key,
                                             config.speech_timeout, client};

  providers::llm::Llm llm = std::make_shared<providers::llm::FakeLlm>();
  if (config.llm_provider == "openai")
    llm = providers::llm::OpenAiLlm{config.openai_base_url, config.llm_model, config.openai_api_key, config.llm_timeout,
                                    client};

  providers::calendar::CalendarSettings calendar{
      providers::calendar::GoogleCalendar{config.google_auth_url, config.google_token_url, config.google_api_base,
                                          google_redirect(config.public_url), config.google_client_id,
                                          config.google_client_secret, config.calendar_timeout, client},
      providers::calendar::MicrosoftCalendar{config.microsoft_authority, config.microsoft_graph_base,
                                             microsoft_redirect(config.public_url), config.microsoft_client_id,
                                             config.microsoft_client_secret, config.calendar_timeout, client},
      std::nullopt,
      std::max<std::chrono::milliseconds>(config.calendar_timeout, std::chrono::seconds(15)),
      config.calendar_allow_private,
      config.calendar_provider == "fake",
  };
  if (config.calendar_provider == "bridge")
    calendar.bridge = providers::calendar::Bridge{config.calendar_bridge_url.value_or(""), config.calendar_bridge_token,
                                                  config.calendar_timeout, client};

  providers::storage::Storage storage = providers::storage::LocalStore(config.data_dir / "objects");
  if (config.s3) {
    auto s3 = providers::storage::S3Store::create(*config.s3, client);
    if (!s3) return std::unexpected(AppError::invalid(s3.error().safe_message()));
    storage = std::move(*s3);
  }

  app::AppParts parts{
      .outbound = std::move(out),
      .config = std::move(config),
      .conn = std::move(conn),
      .clock = std::make_shared<base::SystemClock>(),
      .key = key,
      .storage = std::move(storage),
      .speech = std::move(speech),
      .llm = std::move(llm),
      .calendar = std::move(calendar),
      .search_on = updated.search_on,
  };
  make_caches(parts);
  return std::make_shared<app::App>(context, std::move(parts));
}

void make_caches(app::AppParts& parts) { parts.calendar_cache = std::make_shared<calendars::EventCache>(); }

Config listening_at(Config config, std::string_view addr) {
  if (config.bind.port == 0 && !addr.empty() && config.public_url == "http://" + config.bind.to_string())
    config.public_url = "http://" + std::string(addr);
  return config;
}

}  // namespace boot
