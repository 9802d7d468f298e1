// The OAuth sign-in of Google and Microsoft: the authorisation addresses, the PKCE challenge and
// the token calls.
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "base/crypto.hpp"
#include "domain/percent.hpp"
#include "domain/url.hpp"
#include "providers/calendar/events.hpp"
#include "providers/calendar/query.hpp"

namespace providers::calendar {

namespace {

constexpr std::string_view kBadAuthorizeAddress = "URL de autorização inválida.";
// Read-only access to events. It is asked for in the authorisation address and not repeated in
// Google's token request, unlike Microsoft's scope.
constexpr std::string_view kGoogleScope = "https://www.googleapis.com/auth/calendar.events.readonly";
constexpr std::size_t kTokenLimit = 64'000;
constexpr std::int64_t kShortestLifetime = 60;
constexpr std::int64_t kLongestLifetime = 86'400;
constexpr std::int64_t kDefaultLifetime = 3'600;

ProviderError missing(std::string_view message) { return ProviderError::invalid(message); }

ProviderResult<std::string> authorize_address(std::string_view base, const FormPairs& pairs) {
  auto address = with_query(base, pairs);
  if (!address) return std::unexpected(ProviderError::invalid(kBadAuthorizeAddress));
  return std::move(*address);
}

}  // namespace

// Encodes pairs in the order given, repeated names included: {a, 1} and {b, "x&y"} give
// a=1&b=x%26y. Once a pair is written the text holds at least "=", so testing for empty is enough
// to place the separators. It serves both query strings and POST bodies.
std::string form_text(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += domain::percent::form_encode(name);
    out += '=';
    out += domain::percent::form_encode(value);
  }
  return out;
}

// Keeps a query the base already has and puts the pairs after it: a base ending in "?p=1" with {a,
// 2} ends in "?p=1&a=2". The old query is taken in encoded form, so it is not encoded twice. Gives
// nothing when the base does not parse as an absolute URL.
std::optional<std::string> with_query(std::string_view base, const FormPairs& pairs) {
  auto url = domain::url::parse_absolute(base);
  if (!url) return std::nullopt;
  std::string query(url->encoded_query());
  std::string added = form_text(pairs);
  url->set_encoded_query(query.empty() ? added : query + "&" + added);
  return std::string(url->buffer());
}

// Lets callers append "/path" without doubling the slash. The result is a view into the argument,
// so the text behind it must outlive it.
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The challenge encodes the 32 raw digest bytes, not their hex form, as the "S256" method sent
// beside it requires. The caller keeps the verifier for the later token request.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return crypto::base64url_encode(crypto::ByteView(digest.data(), digest.size()));
}

// The one POST behind both providers' token calls. The form, with any client secret, travels in
// the body and not in the address. Each stage returns its own error: sending, status, reading
// within the limit, then parsing.
ProviderResult<TokenGrant> token_request(const HttpClient& client, std::string_view endpoint, const FormPairs& form,
                                         std::string_view who, domain::time::Instant now,
                                         std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(endpoint);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_text(form);
  request.timeout = timeout;
  request.read_limit = kTokenLimit;
  auto answer = client.send(request);
  if (!answer) return std::unexpected(normalize_http(answer.error()));
  // A refusal keeps its status for the caller, but its body is neither read nor quoted in the
  // message.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        ProviderError{fmt::format("{} recusou a chamada.", who), answer->status, ProviderErrorKind::HttpStatus});
  std::string body = TRY(read_limited(std::move(*answer), kTokenLimit));
  auto token = TokenBody::read(body);
  if (!token) return std::unexpected(ProviderError::invalid(fmt::format("{} devolveu um token inesperado.", who)));
  // A missing lifetime counts as 3600 seconds; 0 or a negative one becomes 60, and 100000 becomes
  // 86400.
  std::int64_t seconds = std::clamp(token->expires_in.value_or(kDefaultLifetime), kShortestLifetime, kLongestLifetime);
  // The expiry counts from the `now` passed in, which is fixed before the request is sent, so a
  // slow answer does not push it later.
  return TokenGrant{std::move(token->access_token), std::move(token->refresh_token),
                    now + std::chrono::seconds(seconds)};
}

ProviderResult<std::string> GoogleCalendar::authorize(std::string_view state,
                                                      std::optional<std::string_view> challenge) const {
  if (!client_id) return std::unexpected(missing("Falta TALLYROOM_GOOGLE_CLIENT_ID."));
  // Offline access asks Google for a refresh token, and the forced consent makes it issue one
  // again when the user has signed in before.
  FormPairs pairs{
      {"client_id", *client_id},     {"redirect_uri", redirect_uri},
      {"response_type", "code"},     {"scope", std::string(kGoogleScope)},
      {"access_type", "offline"},    {"prompt", "consent"},
      {"state", std::string(state)},
  };
  // The challenge and its method go together or not at all; without a challenge the sign-in runs
  // without PKCE.
  if (challenge) {
    pairs.emplace_back("code_challenge", std::string(*challenge));
    pairs.emplace_back("code_challenge_method", "S256");
  }
  return authorize_address(auth_url, pairs);
}

// Adds the client's credentials to a copy of the form, so callers pass only the fields of their
// grant. Both id and secret must be configured.
ProviderResult<TokenGrant> GoogleCalendar::request_token(const FormPairs& form, domain::time::Instant now) const {
  if (!client_id || !client_secret) return std::unexpected(missing("O Google Calendar não está configurado."));
  FormPairs sent = form;
  sent.emplace_back("client_id", *client_id);
  sent.emplace_back("client_secret", *client_secret);
  return token_request(client, token_url, sent, "O Google", now, timeout);
}

ProviderResult<std::string> MicrosoftCalendar::authorize(std::string_view state, std::string_view challenge) const {
  if (!client_id) return std::unexpected(missing("Falta TALLYROOM_MICROSOFT_CLIENT_ID."));
  const FormPairs pairs{
      {"client_id", *client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"response_mode", "query"},
      {"scope", std::string(kMicrosoftScope)},
      {"prompt", "select_account"},
      {"state", std::string(state)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
  };
  // The authority is the common base of this address and of the "/token" one used by
  // request_token.
  return authorize_address(fmt::format("{}/authorize", without_trailing_slashes(authority)), pairs);
}

ProviderResult<TokenGrant> MicrosoftCalendar::request_token(const FormPairs& form, domain::time::Instant now) const {
  if (!client_id) return std::unexpected(missing("O Microsoft 365 não está configurado."));
  FormPairs sent = form;
  sent.emplace_back("client_id", *client_id);
  sent.emplace_back("scope", std::string(kMicrosoftScope));
  // The secret is optional here: a client registered as public has none and relies on PKCE.
  if (client_secret) sent.emplace_back("client_secret", *client_secret);
  return token_request(client, fmt::format("{}/token", without_trailing_slashes(authority)), sent, "A Microsoft", now,
                       timeout);
}

}  // namespace providers::calendar
