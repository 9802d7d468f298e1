#include "boot.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "crypto.hpp"
#include "domain/text.hpp"

namespace boot {

namespace {

std::unexpected<AppError> system_error(const std::string& what) {
  return std::unexpected(AppError::internal(what + ": " + std::strerror(errno)));
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Result<Key> data_key(const Config& config) {
  if (config.data_key) return crypto::decode_key(*config.data_key);
  if (config.production) return std::unexpected(AppError::invalid("TALLYROOM_DATA_KEY é obrigatório em produção."));

  auto path = config.data_dir / "master.key";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // A file that is not text is never replaced: the exclusive create below refuses it.
      if (!in.bad() && domain::text::is_valid_utf8(ss.str())) return crypto::decode_key(ss.str());
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec) return std::unexpected(AppError::internal(ec.message()));
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  std::string text = crypto::base64_encode(key);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(path.string());
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = system_error(path.string());
      ::close(fd);
      return err;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return system_error(path.string());
  return key;
}

Result<std::shared_ptr<App>> build(Config config) {
  Key key = TRY(data_key(config));
  auto conn = TRY(db::open(config.data_dir / "tallyroom.sqlite"));
  TRY(db::migrate(conn, std::chrono::system_clock::now()));

  auto client = adapters::http_client();

  adapters::speech::Speech speech = std::make_shared<adapters::speech::FakeSpeech>();
  if (config.speech_provider == "openai")
    speech = adapters::speech::OpenAiSpeech{config.openai_base_url, config.speech_model, config.openai_api_key,
                                            config.speech_timeout, client};

  adapters::llm::Llm llm = std::make_shared<adapters::llm::FakeLlm>();
  if (config.llm_provider == "openai")
    llm = adapters::llm::OpenAiLlm{config.openai_base_url, config.llm_model, config.openai_api_key, config.llm_timeout,
                                   client};

  std::string public_url = strip_trailing_slashes(config.public_url);
  adapters::calendar::CalendarSettings calendar{
      adapters::calendar::GoogleCalendar{config.google_auth_url, config.google_token_url, config.google_api_base,
                                         public_url + "/oauth/google/callback", config.google_client_id,
                                         config.google_client_secret, config.calendar_timeout, client},
      adapters::calendar::MicrosoftCalendar{config.microsoft_authority, config.microsoft_graph_base,
                                            public_url + "/oauth/microsoft/callback", config.microsoft_client_id,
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
  return std::make_shared<App>(std::move(config), std::move(conn), std::move(clock), key, std::move(storage),
                               std::move(speech), std::move(llm), std::move(calendar));
}

}  // namespace boot
