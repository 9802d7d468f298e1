#include "top/boot.hpp"
#include "runtime/context.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "base/crypto.hpp"
#include "support/support.hpp"

namespace {

using testsupport::mode_of;

using Env = std::map<std::string, std::string>;

Config config_of(const Env& env) {
  auto c = Config::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  return *c;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A valid key text: 32 bytes 0x01..0x20 in standard base64.
std::string sample_key_text() {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return crypto::base64_encode(k);
}

TEST(BootDataKey, FirstStartCreatesThePrivateKeyFileAndTheSecondReadsIt) {
  testsupport::TempDir tmp;
  const auto data = tmp.path() / "a" / "data";
  auto config = config_of({{"TALLYROOM_DATA_DIR", data.string()}});

  auto first = boot::data_key(config);
  ASSERT_TRUE(first) << first.error().detail();
  const auto file = data / "master.key";
  const std::string text = testsupport::read_file(file);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u) << "the data directory is the user's alone";
  auto decoded = crypto::decode_key(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *first);

  auto second = boot::data_key(config);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(testsupport::read_file(file), text) << "the key file is never rewritten";
}

TEST(BootDataKey, KeyFileContents) {
  const std::string good = sample_key_text();
  const struct {
    const char* name;
    std::string contents;
    std::optional<std::string> error;  // nothing: the sample key is read
  } cases[] = {
      {"exact text", good, std::nullopt},
      {"trailing line end is trimmed", good + "\n", std::nullopt},
      {"padding cut off", good.substr(0, 43), "TALLYROOM_DATA_KEY precisa ser base64."},
      {"16 bytes", "a2tra2tra2tra2tra2traw==" /* 16 bytes */, "TALLYROOM_DATA_KEY precisa ter 32 bytes."},
      {"empty file", "", "TALLYROOM_DATA_KEY precisa ter 32 bytes."},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    write_file(tmp.path() / "master.key", c.contents);
    auto key = boot::data_key(config_of({{"TALLYROOM_DATA_DIR", tmp.path().string()}}));
    if (!c.error) {
      ASSERT_TRUE(key) << c.name;
      EXPECT_EQ(crypto::base64_encode(*key), good) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().kind(), ErrorKind::Invalid) << c.name;
      EXPECT_EQ(key.error().display(), *c.error) << c.name;
    }
    EXPECT_EQ(testsupport::read_file(tmp.path() / "master.key"), c.contents) << c.name;
  }
}

// A key file that exists but cannot be read as text stops the start with why it cannot be read,
// never with the failed create of a new one ("File exists", which sends the operator after the
// wrong cause), and is left as it is.
TEST(BootDataKey, AKeyFileThatCannotBeReadAsTextIsNeverReplaced) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file)> make;
    const char* said;
  } cases[] = {
      {"bytes that are not text", [](const auto& file) { write_file(file, "\xff\xfe\x80 not text"); },
       "master.key: the key file is not text"},
      {"a directory in its place", [](const auto& file) { std::filesystem::create_directory(file); },
       "master.key: Is a directory"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const auto file = tmp.path() / "master.key";
    c.make(file);
    const auto before = std::filesystem::is_directory(file) ? std::string() : testsupport::read_file(file);
    auto key = boot::data_key(config_of({{"TALLYROOM_DATA_DIR", tmp.path().string()}}));
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().kind(), ErrorKind::Internal) << c.name;
    EXPECT_TRUE(key.error().detail().ends_with(c.said)) << c.name << ": " << key.error().detail();
    EXPECT_EQ(key.error().detail().find("File exists"), std::string::npos) << c.name;
    if (!before.empty()) EXPECT_EQ(testsupport::read_file(file), before) << c.name << ": left as it was";
    else EXPECT_TRUE(std::filesystem::is_directory(file)) << c.name;
  }
}

TEST(BootDataKey, TheEnvironmentKeyWinsAndNoFileIsTouched) {
  testsupport::TempDir tmp;
  const auto data = tmp.path() / "data";
  const std::string env_key = sample_key_text();

  auto key = boot::data_key(config_of({{"TALLYROOM_DATA_DIR", data.string()}, {"TALLYROOM_DATA_KEY", env_key}}));
  ASSERT_TRUE(key);
  EXPECT_EQ(crypto::base64_encode(*key), env_key);
  EXPECT_FALSE(std::filesystem::exists(data)) << "nothing is created";

  write_file(data / "master.key", "damaged");
  key = boot::data_key(config_of({{"TALLYROOM_DATA_DIR", data.string()}, {"TALLYROOM_DATA_KEY", env_key}}));
  ASSERT_TRUE(key) << "an existing file is not even read";
  EXPECT_EQ(testsupport::read_file(data / "master.key"), "damaged");

  const std::pair<std::string, std::string> refusals[] = {
      {"not base64!", "TALLYROOM_DATA_KEY precisa ser base64."},
      {"eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA==" /* 31 bytes */, "TALLYROOM_DATA_KEY precisa ter 32 bytes."},
  };
  for (const auto& [value, message] : refusals) {
    auto refused = boot::data_key(config_of({{"TALLYROOM_DATA_DIR", data.string()}, {"TALLYROOM_DATA_KEY", value}}));
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error().display(), message);
  }
}

const Env kProduction = {{"TALLYROOM_ENV", "production"},
                         {"TALLYROOM_SPEECH_PROVIDER", "openai"},
                         {"TALLYROOM_LLM_PROVIDER", "openai"},
                         {"TALLYROOM_CALENDAR_PROVIDER", "none"}};

TEST(Boot, ProductionWithoutTheKeyStopsBeforeTheDatabaseExists) {
  testsupport::TempDir tmp;
  Env env = kProduction;
  env["TALLYROOM_DATA_DIR"] = (tmp.path() / "data").string();
  Context context(Context::With::NoRuntime);
  auto app = boot::build(context, config_of(env));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(app.error().display(), "TALLYROOM_DATA_KEY é obrigatório em produção.");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

TEST(Boot, BuildsAMigratedAppWithAPrivateDataDirectory) {
  testsupport::TempDir tmp;
  const auto data = tmp.path() / "data";
  Env env = kProduction;
  env["TALLYROOM_DATA_DIR"] = data.string();
  env["TALLYROOM_DATA_KEY"] = sample_key_text();
  Context context(Context::With::NoRuntime);
  auto app = boot::build(context, config_of(env));
  ASSERT_TRUE(app) << app.error().detail();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "tallyroom.sqlite"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / "master.key"));
  EXPECT_FALSE(std::filesystem::exists(data / "objects")) << "the object store creates its directory itself";
  auto row = (*app)->conn()->query_one("SELECT max(version) FROM schema_migrations");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->i64(0), 5);
  EXPECT_EQ(crypto::base64_encode((*app)->key), sample_key_text());
  EXPECT_NE((*app)->url_key, (*app)->key);
}

TEST(Boot, CalendarSettings) {
  const struct {
    const char* public_url;
    const char* timeout_ms;
    const char* google;
    std::chrono::milliseconds long_timeout;
  } cases[] = {
      {"http://127.0.0.1:8788", "10000", "http://127.0.0.1:8788/oauth/google/callback", std::chrono::seconds(15)},
      {"https://notes.example.com/", "20000", "https://notes.example.com/oauth/google/callback",
       std::chrono::seconds(20)},
      {"https://notes.example.com//", "15000", "https://notes.example.com/oauth/google/callback",
       std::chrono::seconds(15)},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    Context context(Context::With::NoRuntime);
    auto app = boot::build(context, config_of({{"TALLYROOM_DATA_DIR", tmp.path().string()},
                                               {"TALLYROOM_PUBLIC_URL", c.public_url},
                                               {"TALLYROOM_CALENDAR_TIMEOUT_MS", c.timeout_ms}}));
    ASSERT_TRUE(app) << app.error().detail();
    const auto& cal = (*app)->calendar;
    EXPECT_EQ(cal.google.redirect_uri, c.google) << c.public_url;
    EXPECT_EQ(cal.microsoft.redirect_uri,
              std::string(c.google).replace(std::string(c.google).find("google"), 6, "microsoft"));
    EXPECT_EQ(cal.long_timeout, c.long_timeout) << c.timeout_ms;
    EXPECT_TRUE(cal.demo) << "the calendar provider defaults to the fake one";
    EXPECT_FALSE(cal.bridge);
  }
}

// With TALLYROOM_BIND on port 0 the default public URL takes the port the listener got, and so do
// the OAuth redirect URIs; a configured public URL or a fixed port is left as it is.
TEST(Boot, TheDefaultPublicUrlTakesTheBoundPort) {
  const struct {
    const char* bind;
    std::optional<std::string> public_url;
    const char* bound;
    const char* want;
  } cases[] = {
      {"127.0.0.1:0", std::nullopt, "127.0.0.1:41234", "http://127.0.0.1:41234"},
      {"[::1]:0", std::nullopt, "[::1]:41234", "http://[::1]:41234"},
      {"127.0.0.1:0", "https://notes.example/", "127.0.0.1:41234", "https://notes.example/"},
      {"127.0.0.1:8788", std::nullopt, "127.0.0.1:8788", "http://127.0.0.1:8788"},
      {"127.0.0.1:0", std::nullopt, "", "http://127.0.0.1:0"},  // the address could not be read
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    Env env{{"TALLYROOM_DATA_DIR", tmp.path().string()}, {"TALLYROOM_BIND", c.bind}};
    if (c.public_url) env["TALLYROOM_PUBLIC_URL"] = *c.public_url;
    Context context(Context::With::NoRuntime);
    auto app = boot::build(context, boot::listening_at(config_of(env), c.bound));
    ASSERT_TRUE(app) << app.error().detail();
    const std::string base = std::string(c.want).ends_with('/') ? std::string(c.want, std::strlen(c.want) - 1) : c.want;
    EXPECT_EQ((*app)->config.public_url, c.want) << c.bind;
    EXPECT_EQ((*app)->calendar.google.redirect_uri, base + "/oauth/google/callback") << c.bind;
    EXPECT_EQ((*app)->calendar.microsoft.redirect_uri, base + "/oauth/microsoft/callback") << c.bind;
  }
}

}  // namespace
