/*
 * Checks how a set of environment variables becomes a Config or a refusal. Each test passes a map
 * through read to from_lookup, then looks at the fields of the result or at the text of the error.
 * Refusals go through failure, which turns both outcomes into one string, so tables of inputs and
 * expected messages can be compared in a loop. Accepted values use a table whose rows carry their
 * own checks, and name servers are also handed to the resolver. Tests share these helpers but no
 * state, so their order does not matter.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "runtime/lookups.hpp"

using core::Config;

namespace {

using Env = std::map<std::string, std::string>;

// HOME is looked up through this map too, so a case that leaves it out sees it as unset whatever
// the real one is. A variable present with an empty value still arrives as an empty string, which
// the last test relies on.
base::Result<Config> read(const Env& env) {
  return Config::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// An input wrongly accepted comes back as "(accepted)" and shows up as a plain mismatch in the
// caller, with no error read from a good result. The kind is checked here so that every refusal
// passing through is held to Invalid. It has to be an EXPECT, since the fatal ASSERT forms only
// compile in functions returning void.
std::string failure(const Env& env) {
  auto r = read(env);
  if (r) return "(accepted)";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid);
  return r.error().display();
}

TEST(Config, EmptyEnvironmentIsAValidDevelopmentConfiguration) {
  // HOME is the one variable given, because the expected data directory is built from it. The
  // other values are what a user gets with nothing set, so a changed default must be changed here
  // as well.
  auto c = read({{"HOME", "/home/ana"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bind.to_string(), "127.0.0.1:8788");
  EXPECT_EQ(c->data_dir, "/home/ana/Library/Application Support/Tallyroom");
  EXPECT_EQ(c->openai_base_url, "https://api.openai.com/v1");
  EXPECT_EQ(c->speech_provider, "fake");
  EXPECT_EQ(c->llm_provider, "fake");
  EXPECT_EQ(c->calendar_provider, "fake");
  EXPECT_EQ(c->public_url, "http://127.0.0.1:8788");
  EXPECT_FALSE(c->production);
  EXPECT_TRUE(c->worker);
  EXPECT_EQ(c->chunk_seconds, 15u);
  EXPECT_EQ(c->speech_timeout.count(), 60000);
  EXPECT_EQ(c->llm_timeout.count(), 45000);
  EXPECT_EQ(c->calendar_timeout.count(), 10000);
  EXPECT_EQ(c->speech_model, "whisper-1");
  EXPECT_EQ(c->llm_model, "gpt-4o-mini");
  EXPECT_EQ(c->timezone, "America/Sao_Paulo");
  EXPECT_EQ(c->microsoft_authority, "https://login.microsoftonline.com/common/oauth2/v2.0");
  EXPECT_EQ(c->microsoft_graph_base, "https://graph.microsoft.com/v1.0");
  EXPECT_TRUE(c->google_auth_url.ends_with("/o/oauth2/v2/auth"));
  EXPECT_TRUE(c->google_token_url.ends_with("/token"));
  EXPECT_TRUE(c->google_api_base.ends_with("/calendar/v3"));
  // Settings without a default stay empty optionals, so callers can tell "not configured" from a
  // blank value.
  EXPECT_FALSE(c->s3);
  EXPECT_FALSE(c->openai_api_key);
  EXPECT_FALSE(c->embed_token);
  EXPECT_FALSE(c->calendar_allow_private);
  EXPECT_TRUE(c->trusted_proxies.empty()) << "no proxy is believed unless the operator names it";
}

TEST(Config, HomeUnsetUsesTheCurrentDirectory) {
  // A "." stands in for the missing home, which makes the path relative: the data then lies
  // wherever the process was started.
  auto c = read({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data_dir, "./Library/Application Support/Tallyroom");
}

// Both texts are borrowed pointers, so a string built at run time must outlive the table that
// points to it.
struct Refusal {
  const char* why;
  Env env;
  const char* message;
};

TEST(Config, RefusalsNameTheVariable) {
  // Declared before the table because several rows keep its c_str(); changing or destroying it
  // while the rows are in use would leave them dangling.
  const std::string loopback = "O Tallyroom escuta só em loopback. Use TALLYROOM_ALLOW_REMOTE=1 atrás de HTTPS.";
  const Refusal cases[] = {
      {"host name", {{"TALLYROOM_BIND", "localhost:8788"}}, "TALLYROOM_BIND inválido."},
      {"no address", {{"TALLYROOM_BIND", "8788"}}, "TALLYROOM_BIND inválido."},
      {"no port", {{"TALLYROOM_BIND", "127.0.0.1"}}, "TALLYROOM_BIND inválido."},
      {"port too big", {{"TALLYROOM_BIND", "127.0.0.1:65536"}}, "TALLYROOM_BIND inválido."},
      {"ipv6 without brackets", {{"TALLYROOM_BIND", "::1:80"}}, "TALLYROOM_BIND inválido."},
      {"all interfaces", {{"TALLYROOM_BIND", "0.0.0.0:8788"}}, loopback.c_str()},
      {"remote true", {{"TALLYROOM_BIND", "0.0.0.0:8788"}, {"TALLYROOM_ALLOW_REMOTE", "true"}}, loopback.c_str()},
      {"remote yes", {{"TALLYROOM_BIND", "192.168.1.2:8788"}, {"TALLYROOM_ALLOW_REMOTE", "yes"}}, loopback.c_str()},
      {"mapped v4 is not loopback", {{"TALLYROOM_BIND", "[::ffff:127.0.0.1]:9000"}}, loopback.c_str()},
      {"base url garbage", {{"TALLYROOM_OPENAI_BASE_URL", "not a url"}}, "URL do provedor inválida."},
      {"base url with user",
       {{"TALLYROOM_OPENAI_BASE_URL", "https://u@api.example/v1"}},
       "A URL do provedor não pode levar usuário ou senha."},
      {"base url with password",
       {{"TALLYROOM_OPENAI_BASE_URL", "https://:p@api.example/v1"}},
       "A URL do provedor não pode levar usuário ou senha."},
      {"plain http elsewhere",
       {{"TALLYROOM_OPENAI_BASE_URL", "http://api.example/v1"}},
       "Use https, ou http só em localhost."},
      {"other scheme on localhost",
       {{"TALLYROOM_OPENAI_BASE_URL", "ftp://localhost/v1"}},
       "Use https, ou http só em localhost."},
      {"s3 endpoint checked",
       {{"TALLYROOM_S3_ENDPOINT", "http://s3.example"}, {"TALLYROOM_S3_BUCKET", "b"}},
       "Use https, ou http só em localhost."},
      {"s3 key id missing",
       {{"TALLYROOM_S3_ENDPOINT", "https://s3.example"}, {"TALLYROOM_S3_BUCKET", "b"}},
       "Falta TALLYROOM_S3_ACCESS_KEY_ID."},
      {"s3 secret missing",
       {{"TALLYROOM_S3_ENDPOINT", "https://s3.example"},
        {"TALLYROOM_S3_BUCKET", "b"},
        {"TALLYROOM_S3_ACCESS_KEY_ID", "k"}},
       "Falta TALLYROOM_S3_SECRET_ACCESS_KEY."},
      {"provider case", {{"TALLYROOM_SPEECH_PROVIDER", "OpenAI"}}, "TALLYROOM_SPEECH_PROVIDER aceita: fake, openai."},
      {"llm provider", {{"TALLYROOM_LLM_PROVIDER", "claude"}}, "TALLYROOM_LLM_PROVIDER aceita: fake, openai."},
      {"calendar provider",
       {{"TALLYROOM_CALENDAR_PROVIDER", "outlook"}},
       "TALLYROOM_CALENDAR_PROVIDER aceita: fake, google, bridge, none."},
      {"production with fakes",
       {{"TALLYROOM_ENV", "production"}},
       "TALLYROOM_SPEECH_PROVIDER=fake não é aceito em produção."},
      {"production fake llm",
       {{"TALLYROOM_ENV", "production"}, {"TALLYROOM_SPEECH_PROVIDER", "openai"}},
       "TALLYROOM_LLM_PROVIDER=fake não é aceito em produção."},
      {"production fake calendar",
       {{"TALLYROOM_ENV", "production"}, {"TALLYROOM_SPEECH_PROVIDER", "openai"}, {"TALLYROOM_LLM_PROVIDER", "openai"}},
       "TALLYROOM_CALENDAR_PROVIDER=fake não é aceito em produção."},
      {"a proxy that is a host name",
       {{"TALLYROOM_TRUSTED_PROXIES", "proxy.example"}},
       "TALLYROOM_TRUSTED_PROXIES inválido."},
      {"a proxy network past its bits",
       {{"TALLYROOM_TRUSTED_PROXIES", "10.0.0.0/33"}},
       "TALLYROOM_TRUSTED_PROXIES inválido."},
      {"an empty item among proxies",
       {{"TALLYROOM_TRUSTED_PROXIES", "10.0.0.1,,10.0.0.2"}},
       "TALLYROOM_TRUSTED_PROXIES inválido."},
      {"bridge without url",
       {{"TALLYROOM_CALENDAR_PROVIDER", "bridge"}},
       "TALLYROOM_CALENDAR_PROVIDER=bridge exige TALLYROOM_CALENDAR_BRIDGE_URL."},
      {"bridge url checked",
       {{"TALLYROOM_CALENDAR_BRIDGE_URL", "http://10.0.0.1:9000"}},
       "Use https, ou http só em localhost."},
      {"first failure wins", {{"TALLYROOM_BIND", "x"}, {"TALLYROOM_SPEECH_PROVIDER", "x"}}, "TALLYROOM_BIND inválido."},
  };
  // Whole messages are compared, so the order of the checks matters as well as their wording. The
  // last row has a bad bind address and a bad provider and expects only the first to be reported;
  // moving the bind check later would break it.
  for (const auto& c : cases) EXPECT_EQ(failure(c.env), c.message) << c.why;
}

// TALLYROOM_NAME_SERVERS is checked once, in the configuration, so every command takes or refuses
// it alike: its entries trimmed, each an IP address, and written as the resolver reads them, so
// that what the configuration takes the lookups take too. Covers src/runtime/lookups.cpp
// (use_servers) with it.
TEST(Config, NameServersAreReadAsTheResolverReadsThem) {
  // Each item is trimmed, given port 53 if it has none, and joined again by a comma without
  // blanks. An IPv6 address gains brackets so that its port can be told from its groups: "::1"
  // becomes "[::1]:53", while "[::1]:5353" keeps its own port.
  const struct {
    const char* typed;
    const char* read;
  } taken[] = {
      {"127.0.0.1", "127.0.0.1:53"},
      {"127.0.0.1:53, 10.0.0.1", "127.0.0.1:53,10.0.0.1:53"},
      {" 127.0.0.1:1 ,127.0.0.2:65535 ", "127.0.0.1:1,127.0.0.2:65535"},
      {"::1", "[::1]:53"},
      {"[::1]", "[::1]:53"},
      {"[::1]:5353, 127.0.0.1", "[::1]:5353,127.0.0.1:53"},
  };
  for (const auto& c : taken) {
    auto config = read({{"TALLYROOM_NAME_SERVERS", c.typed}});
    ASSERT_TRUE(config) << c.typed << ": " << config.error().display();
    EXPECT_EQ(config->name_servers, std::optional<std::string>(c.read)) << c.typed;
    // The resolver gets the rewritten text, not the typed one, since that is what the
    // configuration hands on. A new object for each row keeps the servers of an earlier row from
    // hiding a failure.
    lookups::Lookups lookups;
    EXPECT_TRUE(lookups.use_servers(*config->name_servers)) << c.typed;
  }
  for (const char* typed :
       {"foo", "foo:53", "ns.example.com", "[127.0.0.1]:53", "[::1", "[::1]53", "127.0.0.1:", "127.0.0.1:99999",
        "127.0.0.1:0", "127.0.0.1:53, 127.0.0.2:dns", "[::1]:70000", "127.0.0.1,,127.0.0.2", "127.0.0.1,"})
    EXPECT_EQ(failure({{"TALLYROOM_NAME_SERVERS", typed}}), "TALLYROOM_NAME_SERVERS inválido.") << typed;
}

// The check receives a Config that was read without error, so it can go straight to the fields;
// the loop at the end of the test sees to that.
struct Accepted {
  const char* why;
  Env env;
  std::function<void(const Config&)> check;
};

// These rows fix what is forgiven instead of refused. Text is trimmed, Unicode blanks such as
// U+00A0 and U+3000 included, and a value that is only blanks or is not valid UTF-8 counts as
// unset, so the default returns. Switches react to one exact word after trimming: only "0" turns
// the worker off, and "Production" with a capital is not production.
TEST(Config, AcceptedValuesAndFallBacks) {
  // Numbers follow two rules. One that can be read is clamped: a timeout of 5 becomes 100 and
  // 999999 becomes 120000, while chunk seconds of 0 and 61 become 1 and 60. One that cannot be
  // read gives the default: "-5", "abc", a lone "+", or too many digits. So 4294967296, which is
  // 2^32 and does not fit 32 bits, gives 15 chunk seconds and not the upper limit of 60. A leading
  // plus is allowed.
  const Accepted cases[] = {
      {"remote allowed",
       {{"TALLYROOM_BIND", "0.0.0.0:8788"}, {"TALLYROOM_ALLOW_REMOTE", " 1 "}},
       [](const Config& c) { EXPECT_EQ(c.public_url, "http://0.0.0.0:8788"); }},
      {"other loopback",
       {{"TALLYROOM_BIND", "127.5.5.5:9000"}},
       [](const Config& c) { EXPECT_EQ(c.bind.to_string(), "127.5.5.5:9000"); }},
      {"ipv6 loopback",
       {{"TALLYROOM_BIND", "[::1]:9000"}},
       [](const Config& c) { EXPECT_EQ(c.public_url, "http://[::1]:9000"); }},
      {"port zero", {{"TALLYROOM_BIND", "127.0.0.1:0"}}, [](const Config& c) { EXPECT_EQ(c.bind.port, 0); }},
      {"data dir trimmed",
       {{"TALLYROOM_DATA_DIR", "  /srv/t  "}},
       [](const Config& c) { EXPECT_EQ(c.data_dir, "/srv/t"); }},
      {"spaces only is unset",
       {{"TALLYROOM_SPEECH_MODEL", "   "}},
       [](const Config& c) { EXPECT_EQ(c.speech_model, "whisper-1"); }},
      {"unicode white space trimmed",
       {{"TALLYROOM_LLM_MODEL", "\u00a0gpt\u3000"}},
       [](const Config& c) { EXPECT_EQ(c.llm_model, "gpt"); }},
      {"invalid utf-8 is unset",
       {{"TALLYROOM_LLM_MODEL", "\xff\xfe"}},
       [](const Config& c) { EXPECT_EQ(c.llm_model, "gpt-4o-mini"); }},
      {"provider trimmed",
       {{"TALLYROOM_SPEECH_PROVIDER", " openai "}},
       [](const Config& c) { EXPECT_EQ(c.speech_provider, "openai"); }},
      {"http localhost base",
       {{"TALLYROOM_OPENAI_BASE_URL", "http://localhost:11434/v1"}},
       [](const Config& c) { EXPECT_EQ(c.openai_base_url, "http://localhost:11434/v1"); }},
      {"http [::1] base",
       {{"TALLYROOM_OPENAI_BASE_URL", "http://[::1]:8080"}},
       [](const Config& c) { EXPECT_EQ(c.openai_base_url, "http://[::1]:8080"); }},
      {"lone s3 endpoint is local storage",
       {{"TALLYROOM_S3_ENDPOINT", "https://s3.example"}},
       [](const Config& c) { EXPECT_FALSE(c.s3); }},
      {"s3 complete",
       {{"TALLYROOM_S3_ENDPOINT", "https://s3.example"},
        {"TALLYROOM_S3_BUCKET", "notes"},
        {"TALLYROOM_S3_ACCESS_KEY_ID", "id"},
        {"TALLYROOM_S3_SECRET_ACCESS_KEY", "secret"}},
       [](const Config& c) {
         // A fatal assertion leaves only this lambda, which is enough to keep the next lines from
         // reading an empty optional. All four variables are needed to get here: the endpoint
         // alone means local storage, and endpoint with bucket but no keys is refused.
         ASSERT_TRUE(c.s3);
         // The row sets no region, so this is the default.
         EXPECT_EQ(c.s3->region, "auto");
         EXPECT_EQ(c.s3->bucket, "notes");
       }},
      {"production with real providers",
       {{"TALLYROOM_ENV", "production"},
        {"TALLYROOM_SPEECH_PROVIDER", "openai"},
        {"TALLYROOM_LLM_PROVIDER", "openai"},
        {"TALLYROOM_CALENDAR_PROVIDER", "none"},
        {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}},
       [](const Config& c) {
         EXPECT_TRUE(c.production);
         // The row asks for private calendar addresses with "1", and production overrides it. The
         // same value outside production is honoured two rows below.
         EXPECT_FALSE(c.calendar_allow_private);
       }},
      {"env other word", {{"TALLYROOM_ENV", "Production"}}, [](const Config& c) { EXPECT_FALSE(c.production); }},
      {"allow private",
       {{"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}},
       [](const Config& c) { EXPECT_TRUE(c.calendar_allow_private); }},
      {"allow private other word",
       {{"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "yes"}},
       [](const Config& c) { EXPECT_FALSE(c.calendar_allow_private); }},
      {"timeout clamped low",
       {{"TALLYROOM_LLM_TIMEOUT_MS", "5"}},
       [](const Config& c) { EXPECT_EQ(c.llm_timeout.count(), 100); }},
      {"timeout clamped high",
       {{"TALLYROOM_LLM_TIMEOUT_MS", "999999"}},
       [](const Config& c) { EXPECT_EQ(c.llm_timeout.count(), 120000); }},
      {"timeout negative",
       {{"TALLYROOM_LLM_TIMEOUT_MS", "-5"}},
       [](const Config& c) { EXPECT_EQ(c.llm_timeout.count(), 45000); }},
      {"timeout word",
       {{"TALLYROOM_LLM_TIMEOUT_MS", "abc"}},
       [](const Config& c) { EXPECT_EQ(c.llm_timeout.count(), 45000); }},
      {"timeout plus",
       {{"TALLYROOM_LLM_TIMEOUT_MS", "+300"}},
       [](const Config& c) { EXPECT_EQ(c.llm_timeout.count(), 300); }},
      {"timeout sign alone",
       {{"TALLYROOM_SPEECH_TIMEOUT_MS", "+"}},
       [](const Config& c) { EXPECT_EQ(c.speech_timeout.count(), 60000); }},
      {"timeout overflow",
       {{"TALLYROOM_CALENDAR_TIMEOUT_MS", "99999999999999999999999"}},
       [](const Config& c) { EXPECT_EQ(c.calendar_timeout.count(), 10000); }},
      {"chunk zero", {{"TALLYROOM_CHUNK_SECONDS", "0"}}, [](const Config& c) { EXPECT_EQ(c.chunk_seconds, 1u); }},
      {"chunk high", {{"TALLYROOM_CHUNK_SECONDS", "61"}}, [](const Config& c) { EXPECT_EQ(c.chunk_seconds, 60u); }},
      {"chunk negative", {{"TALLYROOM_CHUNK_SECONDS", "-3"}}, [](const Config& c) { EXPECT_EQ(c.chunk_seconds, 15u); }},
      {"chunk over u32",
       {{"TALLYROOM_CHUNK_SECONDS", "4294967296"}},
       [](const Config& c) { EXPECT_EQ(c.chunk_seconds, 15u); }},
      {"chunk plus", {{"TALLYROOM_CHUNK_SECONDS", "+20"}}, [](const Config& c) { EXPECT_EQ(c.chunk_seconds, 20u); }},
      {"worker false stays on", {{"TALLYROOM_WORKER", "false"}}, [](const Config& c) { EXPECT_TRUE(c.worker); }},
      {"worker zero", {{"TALLYROOM_WORKER", " 0 "}}, [](const Config& c) { EXPECT_FALSE(c.worker); }},
      {"embed token 31 bytes dropped",
       {{"TALLYROOM_EMBED_TOKEN", std::string(31, 'a')}},
       [](const Config& c) { EXPECT_FALSE(c.embed_token); }},
      {"embed token 32 bytes kept",
       {{"TALLYROOM_EMBED_TOKEN", std::string(32, 'a')}},
       [](const Config& c) { EXPECT_EQ(c.embed_token, std::string(32, 'a')); }},
      {"tenant kept",
       {{"TALLYROOM_MICROSOFT_TENANT", "organizations"}},
       [](const Config& c) {
         EXPECT_EQ(c.microsoft_authority, "https://login.microsoftonline.com/organizations/oauth2/v2.0");
       }},
      {"tenant id kept",
       {{"TALLYROOM_MICROSOFT_TENANT", "0a1b-2c3d.ef"}},
       [](const Config& c) {
         // Letters, digits, hyphens and dots pass unchanged, which covers tenant ids as well as
         // domain names.
         EXPECT_EQ(c.microsoft_authority, "https://login.microsoftonline.com/0a1b-2c3d.ef/oauth2/v2.0");
       }},
      {"tenant with space",
       {{"TALLYROOM_MICROSOFT_TENANT", "my tenant"}},
       [](const Config& c) {
         // A tenant that does not fit is not an error: the reader falls back to "common", the same
         // as when none is set, and startup goes on.
         EXPECT_EQ(c.microsoft_authority, "https://login.microsoftonline.com/common/oauth2/v2.0");
       }},
      {"tenant with slash",
       {{"TALLYROOM_MICROSOFT_TENANT", "a/b"}},
       [](const Config& c) {
         // The tenant becomes one segment of the path, and a slash would make it two. The whole
         // value is dropped; it is neither escaped nor cut at the slash.
         EXPECT_EQ(c.microsoft_authority, "https://login.microsoftonline.com/common/oauth2/v2.0");
       }},
      {"bridge provider with url",
       {{"TALLYROOM_CALENDAR_PROVIDER", "bridge"}, {"TALLYROOM_CALENDAR_BRIDGE_URL", "http://127.0.0.1:9000"}},
       [](const Config& c) { EXPECT_EQ(c.calendar_bridge_url, "http://127.0.0.1:9000"); }},
      {"bridge token falls back",
       {{"TALLYROOM_BRIDGE_TOKEN", "tok"}},
       [](const Config& c) { EXPECT_EQ(c.calendar_bridge_token, "tok"); }},
      {"own bridge token wins",
       {{"TALLYROOM_BRIDGE_TOKEN", "tok"}, {"TALLYROOM_CALENDAR_BRIDGE_TOKEN", "own"}},
       [](const Config& c) { EXPECT_EQ(c.calendar_bridge_token, "own"); }},
      {"bridge token never reaches a public api",
       {{"TALLYROOM_BRIDGE_TOKEN", "tok"}},
       [](const Config& c) { EXPECT_FALSE(c.openai_api_key); }},
      {"bridge token for the host app on loopback",
       {{"TALLYROOM_BRIDGE_TOKEN", "tok"}, {"TALLYROOM_OPENAI_BASE_URL", "http://127.0.0.1:7777/v1"}},
       [](const Config& c) { EXPECT_EQ(c.openai_api_key, "tok"); }},
      {"own api key wins",
       {{"TALLYROOM_BRIDGE_TOKEN", "tok"},
        {"TALLYROOM_OPENAI_API_KEY", "sk"},
        {"TALLYROOM_OPENAI_BASE_URL", "http://localhost/v1"}},
       [](const Config& c) { EXPECT_EQ(c.openai_api_key, "sk"); }},
      {"time zone kept unvalidated",
       {{"TALLYROOM_TIMEZONE", "Mars/Base"}},
       [](const Config& c) { EXPECT_EQ(c.timezone, "Mars/Base"); }},
      {"public url kept",
       {{"TALLYROOM_PUBLIC_URL", "https://notes.example/"}},
       [](const Config& c) { EXPECT_EQ(c.public_url, "https://notes.example/"); }},
      {"webhook secret",
       {{"TALLYROOM_WEBHOOK_SECRET", " s "}},
       [](const Config& c) { EXPECT_EQ(c.webhook_secret, "s"); }},
      {"data key kept as text", {{"TALLYROOM_DATA_KEY", "abc"}}, [](const Config& c) { EXPECT_EQ(c.data_key, "abc"); }},
      {"trusted proxies by address and network",
       {{"TALLYROOM_TRUSTED_PROXIES", " 10.0.0.1 , 192.168.0.0/16,fd00::/8 "}},
       [](const Config& c) {
         ASSERT_EQ(c.trusted_proxies.size(), 3u);
         EXPECT_EQ(c.trusted_proxies[0], domain::address::parse_network("10.0.0.1/32"));
         EXPECT_EQ(c.trusted_proxies[1], domain::address::parse_network("192.168.0.0/16"));
         EXPECT_EQ(c.trusted_proxies[2], domain::address::parse_network("fd00::/8"));
       }},
      {"oauth clients",
       {{"TALLYROOM_GOOGLE_CLIENT_ID", "g"}, {"TALLYROOM_MICROSOFT_CLIENT_SECRET", "m"}},
       [](const Config& c) {
         // Client id and secret are read independently, so half a pair is accepted and the other
         // half stays empty, unlike the S3 keys, where a missing one is refused.
         EXPECT_EQ(c.google_client_id, "g");
         EXPECT_FALSE(c.google_client_secret);
         EXPECT_EQ(c.microsoft_client_secret, "m");
       }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas, where a failure would show the line but not the row; the
    // trace adds the row's name to it.
    SCOPED_TRACE(c.why);
    auto r = read(c.env);
    // Must be fatal, since the next line dereferences the result. A refused row therefore ends the
    // test, and the rows after it are not run.
    ASSERT_TRUE(r) << r.error().display();
    c.check(*r);
  }
}

// A host that begins with a loopback address is the name it is: plain http and the bridge token
// stay on the loopback hosts themselves, for each variable that holds a base URL.
TEST(Config, BaseUrlHostsAreReadWhereTheyEnd) {
  const std::string http_only_local = "Use https, ou http só em localhost.";
  const std::string invalid = "URL do provedor inválida.";
  // The host is read to its real end before it is compared. "127.0.0.1.evil.example" is a
  // well-formed name that is not loopback, so it meets the rule on plain http, and so does
  // "127.0.0.1." with its final dot. Text after a port number or a closing bracket does not parse
  // at all and gives the other message. The same long name passes over https, which needs no
  // loopback. An empty expectation stands for acceptance.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1.evil.example/v1", http_only_local},
      {"http://127.0.0.1.evil.example:8080/v1", http_only_local},
      {"http://localhost.evil.example/v1", http_only_local},
      {"http://127.0.0.1./v1", http_only_local},
      {"http://127.0.0.1:8080.evil.example/v1", invalid},
      {"http://[::1].evil.example/v1", invalid},
      {"http://[::1]x/v1", invalid},
      {"http://127.0.0.1:8080/v1", ""},
      {"http://[::1]:8080/v1", ""},
      {"https://127.0.0.1.evil.example/v1", ""},
  };
  // The second member holds what must be set for a good address to be accepted. Without the bucket
  // the S3 endpoint would be ignored, and without the keys it would be refused for the missing key
  // instead of being judged by its host. Three variables with ten addresses make thirty readings.
  const std::vector<std::pair<std::string, Env>> variables = {
      {"TALLYROOM_OPENAI_BASE_URL", {}},
      {"TALLYROOM_S3_ENDPOINT",
       {{"TALLYROOM_S3_BUCKET", "b"}, {"TALLYROOM_S3_ACCESS_KEY_ID", "id"}, {"TALLYROOM_S3_SECRET_ACCESS_KEY", "s"}}},
      {"TALLYROOM_CALENDAR_BRIDGE_URL", {}},
  };
  for (const auto& [variable, rest] : variables)
    for (const auto& [address, want] : cases) {
      Env env = rest;
      env[variable] = address;
      EXPECT_EQ(failure(env), want.empty() ? "(accepted)" : want) << variable << "=" << address;
    }

  // The host app's token stands in for the API key on loopback only.
  for (const auto& [address, key] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"https://127.0.0.1.evil.example/v1", std::nullopt},
           {"https://localhost.evil.example/v1", std::nullopt},
           {"https://[::1]:7777/v1", "tok"},
       }) {
    // All three addresses use https, so each is accepted and only the token rule can differ. The
    // token follows the host, not the scheme: the two names that merely begin like loopback get no
    // key, while "[::1]" gets "tok".
    auto c = read({{"TALLYROOM_BRIDGE_TOKEN", "tok"}, {"TALLYROOM_OPENAI_BASE_URL", address}});
    ASSERT_TRUE(c) << address;
    EXPECT_EQ(c->openai_api_key, key) << address;
  }
}

TEST(Config, NoEnvironmentValueCrashesTheReader) {
  // Every variable with a spread of awkward values gives a configuration or a message.
  const char* names[] = {"TALLYROOM_BIND",          "TALLYROOM_DATA_DIR",         "TALLYROOM_OPENAI_BASE_URL",
                         "TALLYROOM_S3_ENDPOINT",   "TALLYROOM_SPEECH_PROVIDER",  "TALLYROOM_SPEECH_TIMEOUT_MS",
                         "TALLYROOM_CHUNK_SECONDS", "TALLYROOM_MICROSOFT_TENANT", "TALLYROOM_CALENDAR_BRIDGE_URL",
                         "TALLYROOM_EMBED_TOKEN",   "TALLYROOM_TRUSTED_PROXIES"};
  // The string with a null byte needs its length of 3, or it would end at "a". The last value is
  // 2^64, one more than an unsigned 64-bit number can hold, and "\xff" is not valid UTF-8.
  const std::string values[] = {"",
                                " ",
                                "\xff",
                                "[",
                                "[]:",
                                "[::1]",
                                "::",
                                "http://",
                                "https://[",
                                "%zz",
                                std::string(5000, 'x'),
                                std::string("a\0b", 3),
                                "\u2028",
                                "18446744073709551616"};
  for (const char* n : names)
    for (const auto& v : values) {
      // The bucket is set every time because a lone S3 endpoint is ignored, and the awkward values
      // would then never reach its URL check. Other variables are unaffected by it.
      auto r = read({{n, v}, {"TALLYROOM_S3_BUCKET", "b"}});
      // Either outcome is fine here, since many of these values are simply treated as unset. What
      // fails is a crash or a refusal with no text to show the user.
      if (!r) {
        EXPECT_FALSE(r.error().display().empty()) << n;
      }
    }
}

}  // namespace
