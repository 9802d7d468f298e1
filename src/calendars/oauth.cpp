// Google and Microsoft connections: the sign-in round trip (start and return) and the access
// tokens of their fetches. Codes, states, verifiers and tokens are never logged and never shown:
// only the state's hash is stored in the clear, the rest sealed.
#include <fmt/format.h>

#include <chrono>

#include "base/crypto.hpp"
#include "calendars/calendars.hpp"
#include "core/meeting.hpp"
#include "domain/text.hpp"
#include "outbound/http.hpp"
#include "providers/calendar/events.hpp"
#include "providers/calendar/query.hpp"

using base::AppError;
using base::Result;
using core::Session;

namespace calendars {

namespace {

using outbound::ProviderError;
using outbound::ProviderErrorKind;
using providers::calendar::FormPairs;
using providers::calendar::TokenGrant;

// A sign-in begun at 12:00:00 gets the expiry 12:10:00. oauth_callback still accepts it at
// 12:09:59 and refuses it at 12:10:00, because it tests now >= expiry.
constexpr std::chrono::seconds kStateLifetime{600};
constexpr std::size_t kStateBytes = 24;
constexpr std::size_t kVerifierBytes = 48;
// Counted in bytes after the code has been cleaned: 2048 bytes pass, 2049 are refused.
constexpr std::size_t kMaxCodeBytes = 2048;
constexpr std::size_t kProfileLimit = 64'000;
// Cuts the label only; the account column keeps the full text, which later reconnections are
// matched against.
constexpr std::size_t kMaxLabelChars = 80;
// A stored access token with this little time left is treated as expired, so that it does not run
// out during the fetch it is wanted for. With an expiry of 10:05:00, access_token returns the
// stored token at 10:03:59 and asks for a new one from 10:04:00 on.
constexpr std::chrono::seconds kRefreshMargin{60};

constexpr std::string_view kGoogleNotConfigured =
    "O login direto com o Google não está configurado neste servidor. Use o Orlim Quorla ou o endereço iCal.";
constexpr std::string_view kMicrosoftNotConfigured =
    "O login direto com a Microsoft não está configurado neste servidor. Use o Orlim Quorla ou o link ICS do "
    "Outlook.";

// How each provider is named.
struct Provider {
  Kind kind;
  // A return finds its oauth_states row only under the word that was stored at the start, so
  // changing a word strands the sign-ins under way.
  std::string_view word;           // in addresses and oauth_states
  std::string_view of_name;        // "O retorno {} ...": "do Google", "da Microsoft"
  std::string_view subject;        // "{} não devolveu ...": "O Google", "A Microsoft"
  std::string_view refused_label;  // token-exchange failures
  std::string_view default_label;  // a connection without an account
};
constexpr Provider kGoogle{Kind::Google,   "google", "do Google", "O Google", "O Google recusou a conexão",
                           "Google Agenda"};
constexpr Provider kMicrosoft{
    Kind::Microsoft,          "microsoft", "da Microsoft", "A Microsoft", "A Microsoft recusou a conexão",
    "Microsoft 365 / Outlook"};

// The match is exact and case-sensitive: "google" gives kGoogle, "Google" gives null, which
// oauth_start and oauth_callback both answer with not found.
const Provider* provider_of(std::string_view word) {
  if (word == kGoogle.word) return &kGoogle;
  if (word == kMicrosoft.word) return &kMicrosoft;
  return nullptr;
}

// What binds a sealed verifier to its round trip.
std::string verifier_data(std::string_view state_hash) { return fmt::format("oauth-state:{}", state_hash); }

// Keeps NULL apart from an empty blob. The callers depend on it: no verifier, no access token and
// no refresh token each take a path of their own.
std::optional<crypto::Bytes> blob_column(const db::Row& row, std::size_t i) {
  if (row.is_null(i)) return std::nullopt;
  return row.blob(i);
}

// The account the new access token belongs to, as the provider reports it: Google's primary
// calendar id, Microsoft's mail or else user principal name; only a text with an at sign.
// Nothing on any failure.
std::optional<std::string> account_of(const Calendars& app, const Provider& provider, const std::string& access_token) {
  using namespace providers::calendar;
  const bool google = provider.kind == Kind::Google;
  outbound::HttpRequest request;
  request.url = google ? fmt::format("{}/calendars/primary", without_trailing_slashes(app.calendar.google.api_base))
                       : fmt::format("{}/me", without_trailing_slashes(app.calendar.microsoft.graph_base));
  request.timeout = google ? app.calendar.google.timeout : app.calendar.microsoft.timeout;
  request.read_limit = kProfileLimit;
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", access_token));
  const outbound::HttpClient& client = google ? app.calendar.google.client : app.calendar.microsoft.client;
  auto answer = client.send(request);
  if (!answer) return std::nullopt;
  // A failed read, like a failed send, only costs the account name: the connection is still
  // stored, under the provider's default label.
  auto body = outbound::read_limited(std::move(*answer), kProfileLimit);
  if (!body) return std::nullopt;
  std::optional<std::string> candidate;
  if (google) {
    if (auto primary = Primary::read(*body)) candidate = std::move(primary->id);
  } else if (auto me = Me::read(*body)) {
    // The choice goes by presence, not content: a mail that is present is taken, and then has to
    // pass the at-sign test below.
    candidate = me->mail ? std::move(me->mail) : std::move(me->user_principal_name);
  }
  if (!candidate || candidate->find('@') == std::string::npos) return std::nullopt;
  return candidate;
}

// Creates or renews the connection of the grant under one hold of the lock, with the audit row.
Result<std::string> store_connection(Calendars app, const Session& session, const Provider& provider,
                                     const TokenGrant& grant, const std::optional<std::string>& account,
                                     const std::string& now) {
  // The lookup, the write and the audit row share this hold, so two returns for the same account
  // cannot both find no row and insert it twice.
  auto conn = app.conn();
  conn.changes(kept::Key::account(session.id));
  auto found = TRY(query_account_connection(*conn, session.id, provider.kind, account));
  // The id must be settled before anything is sealed, because seal takes it and access_token
  // unseals with the same id. A reconnection keeps its old id.
  const std::string id = found ? *found : app::new_id();
  crypto::Bytes access = TRY(seal(app, id, "access", grant.access_token));
  // Stays empty when the grant brings no refresh token. An update then keeps the stored one
  // through coalesce, while an insert writes NULL, and access_token will ask for a new sign-in
  // once the access token runs out.
  std::optional<crypto::Bytes> refresh;
  if (grant.refresh_token) refresh = TRY(seal(app, id, "refresh", *grant.refresh_token));
  const std::string expires_at = domain::time::stamp(grant.expires_at);
  if (found) {
    // Label, colour and synced_at are left alone, so a reconnection renews the tokens without
    // resetting how the connection looks.
    TRY(conn->execute(
        "UPDATE calendar_connections SET access_cipher = ?1, refresh_cipher = coalesce(?2, refresh_cipher), "
        "expires_at = ?3, last_error = NULL WHERE id = ?4",
        {access, refresh, expires_at, id}));
    // In the same hold: what reads begun before the reconnection found (the old token's failure)
    // is written no more over its cleared error.
    const db::Row synced = TRY(conn->query_one("SELECT synced_at FROM calendar_connections WHERE id = ?1", {id}));
    // The state passed on mirrors the row just written: no error, and the synced_at that the
    // update did not touch.
    app.calendar_cache->changed(id, ConnectionState{std::nullopt, synced.opt_text(0)});
  } else {
    std::uint8_t color = TRY(next_color(conn, session.id));
    std::string label =
        domain::text::first_chars(account.value_or(std::string(provider.default_label)), kMaxLabelChars);
    // ?10 fills both synced_at and created_at, so a new connection carries a sync time before its
    // first read.
    TRY(conn->execute(
        "INSERT INTO calendar_connections (id, owner_id, kind, label, color, account, access_cipher, refresh_cipher, "
        "expires_at, synced_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
        {id, session.id, kind_text(provider.kind), label, int{color}, account, access, refresh, expires_at, now}));
  }
  TRY_VOID(app::audit(conn, session.id, std::nullopt, "calendar.connected", kind_text(provider.kind), now));
  return id;
}

// The defaults suit failures found on this side: permanent, and without an HTTP status because no
// answer came from the provider.
ProviderError token_failure(std::string_view message, ProviderErrorKind kind = ProviderErrorKind::Permanent,
                            std::optional<std::uint16_t> status = std::nullopt) {
  return ProviderError{std::string(message), status, kind};
}

// For a cipher that fails to open. An absent token is a different case: unseal then succeeds with
// an empty optional.
const ProviderError kUnreadable = token_failure("Não consegui abrir os dados da conexão.");
const ProviderError kDatabaseDown = token_failure("Banco indisponível.", ProviderErrorKind::Unavailable);

}  // namespace

// Hash and provider word must both match, so a state issued for Google finds nothing on
// Microsoft's return. Owner and expiry are handed back unchecked; oauth_callback judges them.
Result<std::optional<OauthState>> query_oauth_state(db::Connection& c, std::string_view state_hash,
                                                    std::string_view provider) {
  auto row = TRY(c.query_opt(
      "SELECT owner_id, expires_at, verifier_cipher FROM oauth_states WHERE state_hash = ?1 AND provider = ?2",
      {state_hash, provider}));
  if (!row) return std::nullopt;
  return OauthState{row->text(0), row->text(1), blob_column(*row, 2)};
}

// The comparison uses IS because = never matches NULL in SQL. With IS, a grant without an account
// finds the owner's connection of that kind without an account and renews it, instead of adding
// another.
Result<std::optional<std::string>> query_account_connection(db::Connection& c, std::string_view owner_id, Kind kind,
                                                            const std::optional<std::string>& account) {
  auto row = TRY(c.query_opt("SELECT id FROM calendar_connections WHERE owner_id = ?1 AND kind = ?2 AND account IS ?3",
                             {owner_id, kind_text(kind), account}));
  if (!row) return std::nullopt;
  return row->text(0);
}

// A missing id is an error here, not an empty result; access_token recognises it by its NotFound
// kind. The tokens come back still sealed.
Result<StoredTokens> query_tokens(db::Connection& c, std::string_view id) {
  auto row = TRY(
      c.query_one("SELECT access_cipher, refresh_cipher, expires_at FROM calendar_connections WHERE id = ?1", {id}));
  return StoredTokens{blob_column(row, 0), blob_column(row, 1), row.opt_text(2)};
}

// Returns the provider address that begins the sign-in. Configuration and the connection limit are
// checked before anything is written, and the state row is stored before the address is built, so
// a return can find it.
Result<std::string> oauth_start(Calendars app, const Session& session, std::string_view provider_word) {
  const Provider* provider = provider_of(provider_word);
  if (!provider) return std::unexpected(AppError::not_found());
  if (provider->kind == Kind::Google) {
    const auto& google = app.calendar.google;
    // Google needs both the client id and the secret; Microsoft is accepted with the id alone.
    if (!google.client_id || !google.client_secret)
      return std::unexpected(AppError::conflict(std::string(kGoogleNotConfigured)));
  } else if (!app.calendar.microsoft.client_id) {
    return std::unexpected(AppError::conflict(std::string(kMicrosoftNotConfigured)));
  }
  // Which account will sign in is not known yet, so at the limit a reconnection is refused just
  // like a new connection.
  if (TRY(count(app, session)) >= MAX_CONNECTIONS)
    return std::unexpected(AppError::invalid(std::string(TOO_MANY_CONNECTIONS)));

  const std::string state = crypto::random_token(kStateBytes);
  const std::string verifier = crypto::random_token(kVerifierBytes);
  // The hash serves twice: as the key of the row and as part of what binds the sealed verifier.
  // oauth_callback recomputes it from the state that comes back.
  const std::string state_hash = crypto::sha256_hex(state);
  const domain::time::Instant now = app.now();
  {
    auto conn = app.conn();
    conn.changes(kept::Key::account(session.id));
    const std::string created = domain::time::stamp(now);
    // Clears the expired rows of every owner, so abandoned sign-ins do not pile up. Both sides of
    // the comparison are texts written by stamp.
    TRY(conn->execute("DELETE FROM oauth_states WHERE expires_at < ?1", {created}));
    crypto::Bytes sealed = TRY(crypto::seal(app.key, verifier_data(state_hash), crypto::bytes_of(verifier)));
    TRY(conn->execute(
        "INSERT INTO oauth_states (state_hash, owner_id, provider, created_at, expires_at, verifier_cipher) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {state_hash, session.id, provider->word, created, domain::time::stamp(now + kStateLifetime), sealed}));
  }
  // The address carries only this value derived from the verifier. The verifier itself is sent
  // later, with the code, which lets the provider check that both requests come from the same
  // party (PKCE).
  const std::string challenge = providers::calendar::pkce_challenge(verifier);
  auto address = provider->kind == Kind::Google ? app.calendar.google.authorize(state, challenge)
                                                : app.calendar.microsoft.authorize(state, challenge);
  if (!address) return std::unexpected(outbound::app_error(address.error()));
  return std::move(*address);
}

// Completes the round trip and returns the connection's id. The state is used up first, then
// checked, and only then is the code exchanged, the account looked up and the connection stored.
Result<std::string> oauth_callback(Calendars app, const Session& session, std::string_view provider_word,
                                   std::string_view code, std::string_view state) {
  const Provider* provider = provider_of(provider_word);
  if (!provider) return std::unexpected(AppError::not_found());
  const std::string state_hash = crypto::sha256_hex(state);
  const domain::time::Instant now = app.now();

  // Declared outside the block so that the database connection is given back before the slow
  // requests to the provider.
  std::optional<OauthState> stored;
  {
    auto conn = app.conn();
    conn.changes(kept::Key::account(session.id));
    stored = TRY(query_oauth_state(*conn, state_hash, provider->word));
    // Deleted before any check, so a state serves once: after a wrong session or a failed exchange
    // the user has to start again. The delete goes by the hash alone, so a return under the wrong
    // provider uses the state up too.
    TRY(conn->execute("DELETE FROM oauth_states WHERE state_hash = ?1", {state_hash}));
  }
  // An expiry that cannot be parsed counts as expired. Unknown, foreign and expired states all get
  // the same answer.
  const auto expires = stored ? domain::time::parse_rfc3339(stored->expires_at) : std::nullopt;
  if (!stored || stored->owner_id != session.id || !expires || now >= *expires)
    return std::unexpected(AppError::forbidden(
        fmt::format("O retorno {} não confere com esta sessão. Comece a conexão de novo.", provider->of_name)));

  // Stays empty when the row has no cipher; a cipher that does not open ends the callback with its
  // error.
  std::optional<std::string> verifier;
  if (stored->verifier_cipher)
    verifier = TRY(crypto::open_text(app.key, verifier_data(state_hash), *stored->verifier_cipher));

  const std::string cleaned = domain::text::line(code);
  if (cleaned.empty() || cleaned.size() > kMaxCodeBytes)
    return std::unexpected(AppError::invalid(fmt::format("{} não devolveu um código válido.", provider->subject)));

  outbound::ProviderResult<TokenGrant> grant;
  if (provider->kind == Kind::Google) {
    const auto& google = app.calendar.google;
    // OAuth requires this redirect_uri to match the one sent in the authorization request.
    FormPairs form{{"grant_type", "authorization_code"}, {"code", cleaned}, {"redirect_uri", google.redirect_uri}};
    if (verifier) form.emplace_back("code_verifier", *verifier);
    grant = google.request_token(form, now);
  } else {
    // Microsoft's form below always includes the verifier, so a row without one cannot go on; for
    // Google the field is optional.
    if (!verifier) return std::unexpected(AppError::forbidden("Comece a conexão de novo."));
    const auto& microsoft = app.calendar.microsoft;
    grant = microsoft.request_token({{"grant_type", "authorization_code"},
                                     {"code", cleaned},
                                     {"redirect_uri", microsoft.redirect_uri},
                                     {"code_verifier", *verifier}},
                                    now);
  }
  if (!grant) return std::unexpected(provider_problem(provider->refused_label, grant.error()));

  // Asked before store_connection takes the lock, since it waits on the network. An empty result
  // is no error.
  const std::optional<std::string> account = account_of(app, *provider, grant->access_token);
  return store_connection(app, session, *provider, *grant, account, domain::time::stamp(now));
}

// Returns the stored token while it is good, otherwise trades the refresh token for a new one and
// saves it. The database connection is held for the read and again for the write, never during the
// request.
outbound::ProviderResult<std::string> access_token(Calendars app, std::string_view id, Kind kind) {
  std::optional<StoredTokens> tokens;
  {
    auto conn = app.conn();
    auto read = query_tokens(*conn, id);
    if (!read) {
      if (read.error().kind() == base::ErrorKind::NotFound)
        return std::unexpected(token_failure("Conexão não encontrada."));
      return std::unexpected(kDatabaseDown);
    }
    tokens = std::move(*read);
  }
  const domain::time::Instant now = app.now();

  auto access = unseal(app, id, "access", tokens->access_cipher);
  if (!access) return std::unexpected(kUnreadable);
  // A missing token, or an expiry that is missing or unparseable, falls through to the refresh
  // instead of failing.
  if (*access && tokens->expires_at) {
    auto expires = domain::time::parse_rfc3339(*tokens->expires_at);
    if (expires && *expires > now + kRefreshMargin) return std::move(**access);
  }

  auto refresh = unseal(app, id, "refresh", tokens->refresh_cipher);
  if (!refresh) return std::unexpected(kUnreadable);
  // Nothing is left to renew with. The failure takes the form of a provider's 401 although no
  // request was sent.
  if (!*refresh)
    return std::unexpected(token_failure("A conexão expirou. Conecte de novo.", ProviderErrorKind::HttpStatus, 401));

  const FormPairs form{{"grant_type", "refresh_token"}, {"refresh_token", **refresh}};
  auto grant = kind == Kind::Google ? app.calendar.google.request_token(form, now)
                                    : app.calendar.microsoft.request_token(form, now);
  // The provider's error is passed on as it is, and the stored tokens stay untouched.
  if (!grant) return std::unexpected(grant.error());

  // Both tokens are sealed and checked before the write, so a failure cannot leave a new access
  // token beside a stale refresh token.
  auto sealed_access = seal(app, id, "access", grant->access_token);
  std::optional<crypto::Bytes> sealed_refresh;
  if (grant->refresh_token) {
    auto sealed = seal(app, id, "refresh", *grant->refresh_token);
    if (!sealed) return std::unexpected(kDatabaseDown);
    sealed_refresh = std::move(*sealed);
  }
  if (!sealed_access) return std::unexpected(kDatabaseDown);
  {
    auto conn = app.conn();
    conn.changes(kept::Key::connection(id));
    // A refresh answer may omit the refresh token, and coalesce then keeps the old one. Unlike
    // store_connection, this leaves last_error alone; the agenda's record sets it once the read
    // has ended.
    auto written = conn->execute(
        "UPDATE calendar_connections SET access_cipher = ?1, refresh_cipher = coalesce(?2, refresh_cipher), "
        "expires_at = ?3 WHERE id = ?4",
        {*sealed_access, sealed_refresh, domain::time::stamp(grant->expires_at), id});
    if (!written) return std::unexpected(kDatabaseDown);
  }
  return std::move(grant->access_token);
}

}  // namespace calendars
