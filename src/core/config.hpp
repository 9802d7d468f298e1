// Every setting of the server, read once at start-up from TALLYROOM_* environment variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "domain/address.hpp"
#include "providers/storage.hpp"
#include "web/socket_addr.hpp"

namespace core {

struct Config {
  server::SocketAddr bind;
  std::filesystem::path data_dir;
  std::string openai_base_url;
  std::optional<providers::storage::S3Settings> s3;
  std::string public_url;
  bool production = false;
  std::optional<std::string> data_key;
  std::string speech_provider;
  std::string llm_provider;
  std::string calendar_provider;
  std::optional<std::string> openai_api_key;
  std::string speech_model;
  std::string llm_model;
  std::chrono::milliseconds speech_timeout{60000};
  std::chrono::milliseconds llm_timeout{45000};
  std::chrono::milliseconds calendar_timeout{10000};
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;
  std::string google_auth_url;
  std::string google_token_url;
  std::string google_api_base;
  std::optional<std::string> microsoft_client_id;
  std::optional<std::string> microsoft_client_secret;
  std::string microsoft_authority;
  std::string microsoft_graph_base;
  // A test seam: a loopback http address standing in for Google's and Microsoft's hosts (never in
  // production; see tests/routes/oauth_test.cpp).
  std::optional<std::string> calendar_stub_url;
  // A test seam: the name servers that calendar and provider names are asked of, in place of the
  // system's (never in production): "address:port" entries separated by commas, IPv6 addresses in
  // brackets, as the resolver reads them (from the variable's trimmed entries, port 53 when none).
  std::optional<std::string> name_servers;
  bool calendar_allow_private = false;
  std::optional<std::string> webhook_secret;
  std::uint32_t chunk_seconds = 15;
  bool worker = true;
  std::optional<std::string> embed_token;
  std::optional<std::string> calendar_bridge_url;
  std::optional<std::string> calendar_bridge_token;
  std::string timezone;
  // The proxies whose X-Forwarded-For names the client (http::client_of): none unless the
  // operator names them.
  std::vector<domain::address::Network> trusted_proxies;

  // Reads the process environment, then applies checked().
  static base::Result<Config> from_env();
  // Reads from the given lookup (a name to its raw value, nothing when unset).
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  static base::Result<Config> from_lookup(const Lookup& env);
  // Rules that involve several settings.
  static base::Result<Config> checked(Config c);
};

}  // namespace core

namespace config {

// The trimmed value of a variable; nothing when unset, not valid UTF-8, or blank.
std::optional<std::string> env_text(const core::Config::Lookup& env, std::string_view name);
// A time-out in ms clamped to 100..120000; the default when unset or unparsable.
std::chrono::milliseconds env_timeout(const core::Config::Lookup& env, std::string_view name, std::uint64_t default_ms);
// "fake" when unset; otherwise one of the allowed names exactly, else "{} aceita: {}.".
base::Result<std::string> provider_choice(const core::Config::Lookup& env, std::string_view name,
                                          const std::vector<std::string_view>& allowed);
// The text when it is made only of ASCII letters, digits, '-' and '.'.
std::optional<std::string> tenant_filter(std::string_view text);
// Unsigned 32-bit decimal with at most one leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace config
