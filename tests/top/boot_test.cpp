/*
 * Checks how a start gets its data key and builds the App. Each case turns a map of settings into
 * a Config, passes it to boot::data_key or boot::build on a temporary directory of its own, and
 * then looks at both the result and what was left on disk. Where the port is the system's choice,
 * boot::listening_at adjusts the Config before the build. Refusals are compared by their
 * Portuguese text, so rewording a message means changing it here too.
 */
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

using runtime::Context;

namespace {

using testsupport::mode_of;

using Env = std::map<std::string, std::string>;

// Builds the Config from the map alone: a name the map lacks reads as unset, so the machine's own
// TALLYROOM_ variables cannot sway a test. The settings must be ones from_lookup accepts. A
// malformed TALLYROOM_DATA_KEY still is, since it is data_key that refuses it.
core::Config config_of(const Env& env) {
  auto c = core::Config::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // error() is asked for only when there is no value, as the message is built from the
  // conditional.
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  return *c;
}

// Makes missing parent directories first, which a stream would not do. The stream is a temporary,
// closed at the end of its statement, so the bytes are in the file when this returns.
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
  // Two levels that do not exist yet, so the first start has to make the parent as well.
  const auto data = tmp.path() / "a" / "data";
  auto config = config_of({{"TALLYROOM_DATA_DIR", data.string()}});

  auto first = boot::data_key(config);
  ASSERT_TRUE(first) << first.error().detail();
  const auto file = data / "master.key";
  const std::string text = testsupport::read_file(file);
  // 32 bytes are ten groups of three and two left over: 11 groups of 4 characters make 44, the
  // last one ending in a single "=". No line break follows the key.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u) << "the data directory is the user's alone";
  // The text is decoded again to show that the file holds the very key the first start returned;
  // otherwise values sealed in that run could not be opened after a restart.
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
  // The key as written, with a newline as an editor leaves it, and with a leading space and a CRLF
  // ending.
  for (const std::string& contents : {good, good + "\n", " " + good + "\r\n"}) {
    testsupport::TempDir tmp;
    write_file(tmp.path() / "master.key", contents);
    auto key = boot::data_key(config_of({{"TALLYROOM_DATA_DIR", tmp.path().string()}}));
    ASSERT_TRUE(key) << contents << ": " << key.error().detail();
    EXPECT_EQ(crypto::base64_encode(*key), good) << "white space around the key is trimmed";
  }
}

// A key file that exists and holds no key stops the start naming the file and what is wrong with
// it (never the variable TALLYROOM_DATA_KEY, which nobody set, nor the failed create of a new one,
// "File exists", which sends the operator after the wrong cause), and is left as it is: every
// value sealed with the key it held would be lost with it.
TEST(BootDataKey, AKeyFileThatHoldsNoKeyIsNamedAndNeverReplaced) {
  const std::string good = sample_key_text();
  // `make` puts the bad thing at the key file's path and `said` is a part of the expected message.
  // The first case cuts the 44 characters to 43, losing just the "=": all the key's bits are
  // there, yet the text is refused rather than repaired.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file)> make;
    const char* said;
  } cases[] = {
      {"padding cut off", [&](const auto& file) { write_file(file, good.substr(0, 43)); }, "o texto não é base64"},
      {"text that is not base64", [](const auto& file) { write_file(file, "não é uma chave"); },
       "o texto não é base64"},
      {"16 bytes", [](const auto& file) { write_file(file, "a2tra2tra2tra2tra2traw=="); },
       "a chave tem 16 bytes, e não 32"},
      {"an empty file", [](const auto& file) { write_file(file, ""); }, "a chave tem 0 bytes, e não 32"},
      {"bytes that are not text", [](const auto& file) { write_file(file, "\xff\xfe\x80 not text"); },
       "o arquivo não é texto"},
      {"a directory in its place", [](const auto& file) { std::filesystem::create_directory(file); },
       "master.key: Is a directory"},
      {"a link to a file that is gone",
       [](const auto& file) { std::filesystem::create_symlink(file.parent_path() / "gone.key", file); },
       "gone.key, que não existe"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const auto file = tmp.path() / "master.key";
    c.make(file);
    // Only a regular file has contents to compare; for the directory and the link to nothing this
    // is "", and the type taken next is what shows they were left alone.
    const auto before = std::filesystem::is_regular_file(file) ? testsupport::read_file(file) : std::string();
    // symlink_status looks at the link itself. A status that follows links would report the
    // dangling one as not found, the same as if it had been removed.
    const auto type = std::filesystem::symlink_status(file).type();
    auto key = boot::data_key(config_of({{"TALLYROOM_DATA_DIR", tmp.path().string()}}));
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().kind(), base::ErrorKind::Internal) << c.name;
    const std::string& said = key.error().detail();
    // The message opens with the full path, so the operator knows which file to look at before
    // reading what is wrong with it.
    EXPECT_TRUE(said.starts_with(file.string())) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    for (const char* wrong : {"File exists", "TALLYROOM_DATA_KEY"})
      EXPECT_EQ(said.find(wrong), std::string::npos) << c.name << ": " << said;
    EXPECT_EQ(std::filesystem::is_regular_file(file) ? testsupport::read_file(file) : std::string(), before)
        << c.name << ": left as it was";
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), type) << c.name;
    // Opening a dangling link for creation can make its target, which would leave a fresh key in a
    // place nobody chose.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "gone.key")) << c.name << ": no key made where the link points";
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

  // The directory is still missing at this point, as just checked, so write_file makes it along
  // with a file that holds no key. Were the file consulted at all, the next call would fail.
  write_file(data / "master.key", "damaged");
  key = boot::data_key(config_of({{"TALLYROOM_DATA_DIR", data.string()}, {"TALLYROOM_DATA_KEY", env_key}}));
  ASSERT_TRUE(key) << "an existing file is not even read";
  EXPECT_EQ(testsupport::read_file(data / "master.key"), "damaged");

  // A 31-byte key also takes 44 characters in base64, like a good one, so the length must be
  // checked on the decoded bytes and not on the text.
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

// Shared by the production tests, which copy it and add their own directory. It sets no data key,
// so a test that expects the build to succeed has to add one.
const Env kProduction = {{"TALLYROOM_ENV", "production"},
                         {"TALLYROOM_SPEECH_PROVIDER", "openai"},
                         {"TALLYROOM_LLM_PROVIDER", "openai"},
                         {"TALLYROOM_CALENDAR_PROVIDER", "none"}};

// Elsewhere a missing key is made and written to a file; in production it is an error of kind
// Invalid. The data directory must not appear either, which shows the refusal comes before
// anything is written.
TEST(Boot, ProductionWithoutTheKeyStopsBeforeTheDatabaseExists) {
  testsupport::TempDir tmp;
  Env env = kProduction;
  env["TALLYROOM_DATA_DIR"] = (tmp.path() / "data").string();
  Context context(Context::With::NoRuntime);
  auto app = boot::build(context, config_of(env));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().kind(), base::ErrorKind::Invalid);
  EXPECT_EQ(app.error().display(), "TALLYROOM_DATA_KEY é obrigatório em produção.");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

TEST(Boot, BuildsAMigratedAppWithAPrivateDataDirectory) {
  testsupport::TempDir tmp;
  const auto data = tmp.path() / "data";
  Env env = kProduction;
  env["TALLYROOM_DATA_DIR"] = data.string();
  env["TALLYROOM_DATA_KEY"] = sample_key_text();
  // Locals are destroyed in reverse order: the app first, then the context it was built with, and
  // last the directory that holds its database.
  Context context(Context::With::NoRuntime);
  auto app = boot::build(context, config_of(env));
  ASSERT_TRUE(app) << app.error().detail();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "tallyroom.sqlite"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / "master.key"));
  EXPECT_FALSE(std::filesystem::exists(data / "objects")) << "the object store creates its directory itself";
  auto row = (*app)->conn()->query_one("SELECT max(version) FROM schema_migrations");
  ASSERT_TRUE(row);
  // The number of the newest migration. Adding a migration means raising it here, and in the lists
  // that the command tests expect.
  EXPECT_EQ(row->i64(0), 5);
  EXPECT_EQ(crypto::base64_encode((*app)->key), sample_key_text());
  // The key for URLs must not be the data key itself, so that the two uses never share one secret.
  EXPECT_NE((*app)->url_key, (*app)->key);
}

// The long timeout is the larger of the configured one and 15 s: 10000 ms gives 15 s, 20000 ms
// stays 20 s. Every slash at the end of the public URL is dropped before the callback path is
// added, so "//" gives no doubled slash.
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
    // The expected Microsoft address is the Google one with the first "google" (6 letters)
    // replaced. This holds only while no public URL in the table contains that word itself.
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
    // Set only when the case has one: leaving the name out is what makes the Config fall back to
    // its default URL.
    if (c.public_url) env["TALLYROOM_PUBLIC_URL"] = *c.public_url;
    Context context(Context::With::NoRuntime);
    // The bound address goes into the Config before the build, because the redirect URIs are
    // worked out from the public URL while the App is built.
    auto app = boot::build(context, boot::listening_at(config_of(env), c.bound));
    ASSERT_TRUE(app) << app.error().detail();
    const std::string base = std::string(c.want).ends_with('/') ? std::string(c.want, std::strlen(c.want) - 1) : c.want;
    EXPECT_EQ((*app)->config.public_url, c.want) << c.bind;
    EXPECT_EQ((*app)->calendar.google.redirect_uri, base + "/oauth/google/callback") << c.bind;
    EXPECT_EQ((*app)->calendar.microsoft.redirect_uri, base + "/oauth/microsoft/callback") << c.bind;
  }
}

}  // namespace
