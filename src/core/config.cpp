/*
 * Builds the server's settings from environment variables in one pass and hands them back only
 * once they keep the rules between settings. The process environment is wrapped in a lookup
 * function, so the same reading works on any other source of names and values. Settings are read
 * in a fixed order, since some defaults come from values read before them, and the first error
 * ends the reading. Apart from HOME, each value passes through one trimming helper, for which
 * blank text or invalid UTF-8 is the same as unset. Numbers that do not parse fall back to a
 * default, while a malformed address, network list or provider name is an error.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "domain/text.hpp"
#include "domain/url.hpp"
#include "outbound/provider_error.hpp"

using base::AppError;
using base::Result;
using core::Config;
using server::SocketAddr;

namespace {

constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
constexpr std::string_view kGoogleAuth = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleToken = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGoogleApi = "https://www.googleapis.com/calendar/v3";
constexpr std::string_view kMicrosoftLogin = "https://login.microsoftonline.com";
constexpr std::string_view kGraphBase = "https://graph.microsoft.com/v1.0";

// True when the host of an accepted base URL is a loopback address (the host app itself).
bool loopback_url(std::string_view url) {
  auto host = outbound::url_host(url);
  if (!host) return false;
  if (*host == "localhost" || *host == "[::1]" || *host == "::1") return true;
  // The port 0 only gives the parser the "address:port" form it reads; the answer depends on the
  // address alone.
  auto addr = SocketAddr::parse(*host + ":0");
  return addr && addr->is_loopback();
}

// An http address on a loopback IP (127.0.0.0/8 or ::1) without user, query or fragment.
bool loopback_http_base(std::string_view url) {
  auto parsed = domain::url::parse_absolute(url);
  // Only plain http passes, so an https address gives false even on a loopback host.
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->has_userinfo() || parsed->has_query() ||
      parsed->has_fragment())
    return false;
  std::string host(parsed->encoded_host_address());
  if (host == "[::1]" || host == "::1") return true;
  auto addr = SocketAddr::parse(host + ":0");
  // An IPv6 address is refused here because the only one accepted, ::1, was matched as text above.
  return addr && !addr->v6 && addr->is_loopback();
}

Config::Lookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy of
    // the name. The value is copied too, since a later change of the environment may overwrite
    // what the pointer shows.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Name servers written "address[:port]" by commas, each trimmed: an IP address (no name), with a
// port from 1 to 65535 when it has one, an IPv6 address in brackets when it has a port. Written
// back as the resolver reads them, each entry "address:port" (53 when none is given), IPv6 ones
// in brackets; nothing when an entry does not read so.
std::optional<std::string> name_servers_read(std::string_view servers) {
  std::string out;
  while (true) {
    const std::size_t comma = servers.find(',');
    // Without a comma left, find gives npos and substr takes the whole rest, so the last entry
    // needs no case of its own.
    const std::string_view entry = domain::text::trim(servers.substr(0, comma));
    std::optional<SocketAddr> server;
    if (entry.starts_with('[')) {
      // "[::1]:53", or "[::1]" alone.
      server = SocketAddr::parse(entry.ends_with(']') ? fmt::format("{}:53", entry) : std::string(entry));
      // Brackets are for IPv6 alone; an IPv4 address inside them counts as unreadable.
      if (server && !server->v6) server.reset();
    } else if (std::count(entry.begin(), entry.end(), ':') > 1) {
      server = SocketAddr::parse(fmt::format("[{}]:53", entry));  // an IPv6 address alone
    } else {
      server = SocketAddr::parse(entry.find(':') == std::string_view::npos ? fmt::format("{}:53", entry)
                                                                           : std::string(entry));
    }
    // One bad entry refuses the whole list, so a typing error is reported instead of leaving fewer
    // servers than were written.
    if (!server || server->port == 0) return std::nullopt;
    if (!out.empty()) out += ',';
    out += server->to_string();
    if (comma == std::string_view::npos) return out;
    servers.remove_prefix(comma + 1);
  }
}

}  // namespace

namespace config {

std::optional<std::string> env_text(const Config::Lookup& env, std::string_view name) {
  auto raw = env(name);
  if (!raw || !domain::text::is_valid_utf8(*raw)) return std::nullopt;
  auto t = domain::text::trim(*raw);
  if (t.empty()) return std::nullopt;
  // The trimmed view points into raw, which ends with this call, so the caller gets a copy.
  return std::string(t);
}

std::chrono::milliseconds env_timeout(const Config::Lookup& env, std::string_view name, std::uint64_t default_ms) {
  auto t = env_text(env, name);
  if (!t) return std::chrono::milliseconds(default_ms);
  auto v = domain::text::parse_unsigned(*t);
  if (!v) return std::chrono::milliseconds(default_ms);
  // The limits hold for a value that was set, not for the default: "0" gives 100 ms rather than no
  // time-out, and "200000" gives 120000.
  std::uint64_t clamped = std::clamp<std::uint64_t>(*v, 100, 120000);
  return std::chrono::milliseconds(clamped);
}

Result<std::string> provider_choice(const Config::Lookup& env, std::string_view name,
                                    const std::vector<std::string_view>& allowed) {
  auto t = env_text(env, name);
  // The default is returned without a look at the allowed names. As checked refuses "fake" in
  // production, each of the three providers has to be named there.
  if (!t) return std::string("fake");
  for (auto a : allowed)
    if (*t == a) return *t;
  return std::unexpected(AppError::invalid(fmt::format("{} aceita: {}.", name, fmt::join(allowed, ", "))));
}

std::optional<std::string> tenant_filter(std::string_view text) {
  // The accepted text goes into the path of the authority URL. With '/', '?', '#' and '%' left out
  // it stays one path segment. Empty text would pass the loop, but env_text never hands any over.
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = domain::text::parse_unsigned(text);
  // The range is tested before the cast, which would otherwise wrap: 4294967296 would become 0.
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace config

Result<Config> Config::from_env() { return from_lookup(process_env()); }

// The order matters when moving lines: bind comes before the public URL made from it, the
// provider's base URL before the choice of its key, and the tenant before the stub addresses that
// contain it.
Result<Config> Config::from_lookup(const Lookup& env) {
  using config::env_text;
  Config c;

  // 1-2. Bind address, loopback unless remote access is allowed.
  auto bind_text = env_text(env, "TALLYROOM_BIND").value_or("127.0.0.1:8788");
  auto bind = SocketAddr::parse(bind_text);
  if (!bind) return std::unexpected(AppError::invalid("TALLYROOM_BIND inválido."));
  c.bind = *bind;
  // An unset variable compares unequal to "1", so a bind address outside loopback needs exactly
  // that value; "true" or "yes" is refused.
  if (!c.bind.is_loopback() && env_text(env, "TALLYROOM_ALLOW_REMOTE") != "1")
    return std::unexpected(
        AppError::invalid("O Tallyroom escuta só em loopback. Use TALLYROOM_ALLOW_REMOTE=1 atrás de HTTPS."));

  // 3. Data directory.
  if (auto d = env_text(env, "TALLYROOM_DATA_DIR")) {
    c.data_dir = *d;
  } else {
    // HOME is read directly, so it is not trimmed. When it is unset or not valid UTF-8, the data
    // directory lies under the current one.
    auto home = env("HOME");
    std::string base = (home && domain::text::is_valid_utf8(*home)) ? *home : ".";
    c.data_dir = std::filesystem::path(base) / "Library/Application Support/Tallyroom";
  }

  // 4. Provider base URL.
  c.openai_base_url = env_text(env, "TALLYROOM_OPENAI_BASE_URL").value_or(std::string(kOpenAiBase));
  TRY_VOID(outbound::allowed_base_url(c.openai_base_url));

  // 5. S3 storage, only when both endpoint and bucket are set.
  auto endpoint = env_text(env, "TALLYROOM_S3_ENDPOINT");
  auto bucket = env_text(env, "TALLYROOM_S3_BUCKET");
  // One of the two alone leaves s3 empty without an error. Once both are set, the key id and the
  // secret are required.
  if (endpoint && bucket) {
    TRY_VOID(outbound::allowed_base_url(*endpoint));
    providers::storage::S3Settings s;
    s.endpoint = *endpoint;
    s.bucket = *bucket;
    s.region = env_text(env, "TALLYROOM_S3_REGION").value_or("auto");
    auto id = env_text(env, "TALLYROOM_S3_ACCESS_KEY_ID");
    if (!id) return std::unexpected(AppError::invalid("Falta TALLYROOM_S3_ACCESS_KEY_ID."));
    s.access_key_id = *id;
    auto secret = env_text(env, "TALLYROOM_S3_SECRET_ACCESS_KEY");
    if (!secret) return std::unexpected(AppError::invalid("Falta TALLYROOM_S3_SECRET_ACCESS_KEY."));
    s.secret_access_key = *secret;
    c.s3 = std::move(s);
  }

  // 6-8.
  c.public_url = env_text(env, "TALLYROOM_PUBLIC_URL").value_or("http://" + c.bind.to_string());
  c.production = env_text(env, "TALLYROOM_ENV") == "production";
  c.data_key = env_text(env, "TALLYROOM_DATA_KEY");

  // 9. Providers.
  c.speech_provider = TRY(config::provider_choice(env, "TALLYROOM_SPEECH_PROVIDER", {"fake", "openai"}));
  c.llm_provider = TRY(config::provider_choice(env, "TALLYROOM_LLM_PROVIDER", {"fake", "openai"}));
  c.calendar_provider =
      TRY(config::provider_choice(env, "TALLYROOM_CALENDAR_PROVIDER", {"fake", "google", "bridge", "none"}));

  // 10. The API key. The bridge token is the host app's own secret: it stands in for the key only
  // when the provider is the host app itself, on a loopback address, never for a public API.
  c.openai_api_key = env_text(env, "TALLYROOM_OPENAI_API_KEY");
  // A key of its own always wins. The token is looked up only when there is none and the base URL,
  // set in step 4, is on loopback.
  if (!c.openai_api_key && loopback_url(c.openai_base_url)) c.openai_api_key = env_text(env, "TALLYROOM_BRIDGE_TOKEN");

  // 11-12. Models and time-outs.
  c.speech_model = env_text(env, "TALLYROOM_SPEECH_MODEL").value_or("whisper-1");
  c.llm_model = env_text(env, "TALLYROOM_LLM_MODEL").value_or("gpt-4o-mini");
  c.speech_timeout = config::env_timeout(env, "TALLYROOM_SPEECH_TIMEOUT_MS", 60000);
  c.llm_timeout = config::env_timeout(env, "TALLYROOM_LLM_TIMEOUT_MS", 45000);
  c.calendar_timeout = config::env_timeout(env, "TALLYROOM_CALENDAR_TIMEOUT_MS", 10000);

  // 13-14. OAuth clients.
  c.google_client_id = env_text(env, "TALLYROOM_GOOGLE_CLIENT_ID");
  c.google_client_secret = env_text(env, "TALLYROOM_GOOGLE_CLIENT_SECRET");
  c.google_auth_url = kGoogleAuth;
  c.google_token_url = kGoogleToken;
  c.google_api_base = kGoogleApi;
  c.microsoft_client_id = env_text(env, "TALLYROOM_MICROSOFT_CLIENT_ID");
  c.microsoft_client_secret = env_text(env, "TALLYROOM_MICROSOFT_CLIENT_SECRET");
  std::string tenant = "common";
  // A tenant with a character outside the filter is passed over without an error, and "common"
  // stays.
  if (auto t = env_text(env, "TALLYROOM_MICROSOFT_TENANT"))
    if (auto kept = config::tenant_filter(*t)) tenant = *kept;
  c.microsoft_authority = fmt::format("{}/{}/oauth2/v2.0", kMicrosoftLogin, tenant);
  c.microsoft_graph_base = kGraphBase;
  c.calendar_stub_url = env_text(env, "TALLYROOM_CALENDAR_STUB_URL");
  if (c.calendar_stub_url) {
    // Trailing slashes go first because each format below adds its own. The view looks into
    // c.calendar_stub_url, which must not change while it is in use.
    std::string_view stub = *c.calendar_stub_url;
    while (stub.ends_with('/')) stub.remove_suffix(1);
    c.google_auth_url = fmt::format("{}/google/o/oauth2/v2/auth", stub);
    c.google_token_url = fmt::format("{}/google/token", stub);
    c.google_api_base = fmt::format("{}/google/calendar/v3", stub);
    c.microsoft_authority = fmt::format("{}/microsoft/{}/oauth2/v2.0", stub, tenant);
    c.microsoft_graph_base = fmt::format("{}/microsoft/v1.0", stub);
  }

  if (auto servers = env_text(env, "TALLYROOM_NAME_SERVERS")) {
    // A list that is set but unreadable stops the start, so it is never mistaken for an unset one.
    c.name_servers = name_servers_read(*servers);
    if (!c.name_servers) return std::unexpected(AppError::invalid("TALLYROOM_NAME_SERVERS inválido."));
  }

  // 15. Private calendar addresses, never in production.
  bool production_again = env_text(env, "TALLYROOM_ENV") == "production";
  // In production the variable is ignored, not refused as the stub URL and the name servers are in
  // checked.
  c.calendar_allow_private = !production_again && env_text(env, "TALLYROOM_CALENDAR_ALLOW_PRIVATE") == "1";

  // 16-19.
  c.webhook_secret = env_text(env, "TALLYROOM_WEBHOOK_SECRET");
  c.chunk_seconds = 15;
  // Text that is no number keeps 15; a number is drawn into the range, so 0 gives 1 and 90 gives
  // 60.
  if (auto t = env_text(env, "TALLYROOM_CHUNK_SECONDS"))
    if (auto v = config::parse_u32(*t)) c.chunk_seconds = std::clamp<std::uint32_t>(*v, 1, 60);
  // Only "0" turns the worker off; any other text, or none, leaves it on.
  c.worker = env_text(env, "TALLYROOM_WORKER") != "0";
  c.embed_token = env_text(env, "TALLYROOM_EMBED_TOKEN");
  // A token under 32 bytes after trimming counts as unset, without an error.
  if (c.embed_token && c.embed_token->size() < 32) c.embed_token.reset();

  // 20-22. Calendar bridge and time zone.
  c.calendar_bridge_url = env_text(env, "TALLYROOM_CALENDAR_BRIDGE_URL");
  // The address is checked whenever it is set, even if another calendar provider was chosen.
  if (c.calendar_bridge_url) TRY_VOID(outbound::allowed_base_url(*c.calendar_bridge_url));
  c.calendar_bridge_token = env_text(env, "TALLYROOM_CALENDAR_BRIDGE_TOKEN");
  if (!c.calendar_bridge_token) c.calendar_bridge_token = env_text(env, "TALLYROOM_BRIDGE_TOKEN");
  c.timezone = env_text(env, "TALLYROOM_TIMEZONE").value_or("America/Sao_Paulo");

  // 23. The proxies in front of the server, by address or network.
  if (auto t = env_text(env, "TALLYROOM_TRUSTED_PROXIES")) {
    auto proxies = domain::address::parse_networks(*t);
    if (!proxies) return std::unexpected(AppError::invalid("TALLYROOM_TRUSTED_PROXIES inválido."));
    c.trusted_proxies = std::move(*proxies);
  }

  return checked(std::move(c));
}

Result<Config> Config::checked(Config c) {
  if (c.production) {
    // The table points into c, so c must not be moved from before the loop is done.
    const std::pair<std::string_view, const std::string*> providers[] = {
        {"TALLYROOM_SPEECH_PROVIDER", &c.speech_provider},
        {"TALLYROOM_LLM_PROVIDER", &c.llm_provider},
        {"TALLYROOM_CALENDAR_PROVIDER", &c.calendar_provider},
    };
    // The first "fake" in table order is the one named in the error. For the calendar, "none"
    // passes, so production can run without one.
    for (const auto& [name, value] : providers)
      if (*value == "fake")
        return std::unexpected(AppError::invalid(fmt::format("{}=fake não é aceito em produção.", name)));
  }
  if (c.calendar_stub_url) {
    if (c.production)
      return std::unexpected(AppError::invalid("TALLYROOM_CALENDAR_STUB_URL não é aceito em produção."));
    if (!loopback_http_base(*c.calendar_stub_url))
      return std::unexpected(
          AppError::invalid("TALLYROOM_CALENDAR_STUB_URL precisa ser um endereço http de loopback."));
  }
  if (c.name_servers && c.production)
    return std::unexpected(AppError::invalid("TALLYROOM_NAME_SERVERS não é aceito em produção."));
  // The URL alone is required here; a bridge without a token passes this rule.
  if (c.calendar_provider == "bridge" && !c.calendar_bridge_url)
    return std::unexpected(
        AppError::invalid("TALLYROOM_CALENDAR_PROVIDER=bridge exige TALLYROOM_CALENDAR_BRIDGE_URL."));
  return c;
}
