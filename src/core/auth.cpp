#include "core/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/kept.hpp"
#include "core/limiter.hpp"
#include "core/meeting.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "runtime/context.hpp"
#include "runtime/lanes.hpp"

using auth::Accounts;
using base::AppError;
using base::Result;
using core::LockedConn;
using core::Pace;
using core::Session;

namespace auth {

namespace {

constexpr std::string_view kBadCredentials = "E-mail ou senha não conferem.";
constexpr std::int64_t kPurgeAfterSeconds = 604800;
// The hashing lane's key of the host app's local user: the one client of the embedded session.
constexpr std::string_view kEmbedKey = "embed";

// The limits of a login: per e-mail (or per device cookie of the account), per client key, and
// their window.
constexpr std::uint32_t kEmailLimit = 8;
constexpr std::uint32_t kClientLimit = 30;
constexpr std::int64_t kLoginWindowSecs = 600;

// What waits for the hashing lane: a room in each class of what waiting costs allows
// (Context::hashing_room), shared by where the logins come from (lanes::Lane::Turn: a network
// holding more than its share gives way to a newcomer from elsewhere); of one account, ahead
// (device cookies), a few places, since one person alone holds it. Nothing waits longer than
// kHashingWait, or its share of the lane if that is longer.
constexpr std::size_t kWaitingPerAccount = 4;
constexpr std::chrono::milliseconds kHashingWait{10000};

// A session as read, with its expiry, kept (kept::Memory) by its token's hash while its row and
// its account's hold: the pages of a person who is signed in do not each ask the database who she
// is. Only sessions found are kept, so a flood of made-up tokens keeps nothing.
struct KeptSession {
  Session session;
  domain::time::Instant expires;
};

// The pace of the password checks of logins, each of which counts one call of a "login:" key:
// as many as that kind's table holds within its window, a tenth of them at once.
Pace& login_checks() {
  static Pace pace(core::Limiter::kMaxKeysPerKind, std::chrono::seconds(kLoginWindowSecs),
                   core::Limiter::kMaxKeysPerKind / 10);
  return pace;
}

// The turn of a caller's hashing: in its client's turn, or ahead in its account's, where its
// address stands (its networks, the widest first, each of which takes its turns as one holder).
lanes::Lane::Turn turn_of(Accounts& app, const Caller& caller, std::string_view account) {
  const bool ahead = !account.empty();
  return lanes::Lane::Turn{
      .key = ahead ? account : caller.client,
      .path = caller.path,
      .ahead = ahead,
      .most_of_key = ahead ? kWaitingPerAccount : lanes::Lane::kAnyNumber,
      .room = app.context.hashing_room(),
      .most_wait = kHashingWait,
      .wait_share = true,
  };
}

// A device cookie as the server issues it: "{nonce}.{end}.{signature}", the nonce 16 random bytes
// in base64url, the end the Unix second its time is over (decimal, no leading zero), the
// signature HMAC-SHA256 in lowercase hex.
struct DeviceCookie {
  std::string_view nonce;
  std::int64_t until = 0;
  std::string_view signature;
};
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kNonceChars = 22;
constexpr std::size_t kSignatureChars = 64;

bool base64url(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}
bool lower_hex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The cookie's parts when it is in the form issued; nothing otherwise.
std::optional<DeviceCookie> device_cookie_form(std::string_view cookie) {
  const std::size_t first = cookie.find('.');
  const std::size_t second = first == std::string_view::npos ? first : cookie.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  DeviceCookie out{cookie.substr(0, first), 0, cookie.substr(second + 1)};
  const std::string_view until = cookie.substr(first + 1, second - first - 1);
  if (out.nonce.size() != kNonceChars || !base64url(out.nonce)) return std::nullopt;
  if (out.signature.size() != kSignatureChars || !lower_hex(out.signature)) return std::nullopt;
  if (until.empty() || until.size() > 18 || until.front() == '0' ||
      !std::ranges::all_of(until, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  for (char c : until) out.until = out.until * 10 + (c - '0');
  return out;
}

// What a device cookie signs: the account's id, the nonce and the end, each after its length, so
// that no two cookies' texts differ only in where one field ends and the next begins.
std::string device_signed_text(std::string_view user_id, std::string_view nonce, std::int64_t until) {
  const std::string end = std::to_string(until);
  return fmt::format("device|{}:{}|{}:{}|{}:{}", user_id.size(), user_id, nonce.size(), nonce, end.size(), end);
}

std::int64_t unix_seconds(domain::time::Instant at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::string device_cookie_for(const Accounts& app, std::string_view user_id, std::string_view nonce,
                              domain::time::Instant now) {
  const std::int64_t until = unix_seconds(now) + DEVICE_SECONDS;
  return fmt::format("{}.{}.{}", nonce, until,
                     crypto::sign_bytes(app.device_key, device_signed_text(user_id, nonce, until)));
}

// True when the cookie was issued for the account and its time is not over.
bool device_cookie_holds(const Accounts& app, const DeviceCookie& cookie, std::string_view user_id,
                         domain::time::Instant now) {
  return cookie.until > unix_seconds(now) &&
         crypto::verify_signature(app.device_key, device_signed_text(user_id, cookie.nonce, cookie.until),
                                  cookie.signature);
}

// A hash of a filler text that is no one's password: an unknown e-mail costs the same Argon2
// work as a known one. Computed once per process; empty when hashing failed.
const std::string& timing_dummy_hash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    auto h = crypto::hash_password("slow-path-filler-for-miss-login");
    if (h) hash = std::move(*h);
  });
  return hash;
}

// Inserts a session row for the user created at `now`; returns the raw token.
Result<std::string> insert_session(const LockedConn& conn, std::string_view user_id, domain::time::Instant now) {
  std::string token = crypto::random_token(32);
  std::string csrf = crypto::random_token(24);
  TRY(conn->execute(
      "INSERT INTO auth_sessions (token_hash, user_id, csrf, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      {crypto::sha256_hex(token), user_id, csrf, domain::time::stamp(now),
       domain::time::stamp(now + std::chrono::seconds(SESSION_SECONDS))}));
  return token;
}

struct Template {
  std::string_view name;
  std::string_view sections;
};

constexpr Template kTemplates[] = {
    {"Reunião geral", "Resumo\nPontos discutidos\nPerguntas em aberto"},
    {"Atualização com investidores", "Métricas\nPedidos\nRiscos"},
    {"Entrevista de cliente", "Contexto do cliente\nDores\nSinais de compra"},
};

// The name a session is kept under (KeptSession), by its token's hash.
std::string kept_session_name(std::string_view hash) { return "session:" + std::string(hash); }

}  // namespace

Result<Session> session(core::Store app, std::string_view token, kept::Basis* on) {
  const std::string hash = crypto::sha256_hex(token);
  const std::string name = kept_session_name(hash);
  kept::Memory& memory = app.kept();
  std::shared_ptr<const KeptSession> found = memory.find<KeptSession>(name, on);
  if (!found) {
    kept::Reading reading = memory.reading({kept::Key::session(hash)});
    std::optional<db::Row> row;
    {
      auto c = app.read();
      row = TRY(c->query_opt(
          "SELECT u.id, u.email, u.display_name, u.timezone, s.csrf, s.expires_at, u.delete_audio_after_transcript, "
          "u.retention_days FROM auth_sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?1",
          {hash}));
    }
    if (!row) return std::unexpected(AppError::unauthenticated());
    auto expires = domain::time::parse_rfc3339(row->text(5));
    if (!expires) return std::unexpected(AppError::session_expired());
    Session s;
    s.id = row->text(0);
    s.email = row->text(1);
    s.display_name = row->text(2);
    s.timezone = row->text(3);
    s.csrf = row->text(4);
    s.delete_audio_after_transcript = row->i64(6) == 1;
    s.retention_days = row->opt_i64(7);
    reading.read(kept::Key::account(s.id));
    reading.until(*expires);
    const std::size_t cost =
        sizeof(KeptSession) + s.id.size() + s.email.size() + s.display_name.size() + s.timezone.size() + s.csrf.size();
    const std::string owner = s.id;
    found = memory.keep(name, owner, reading, std::make_shared<const KeptSession>(KeptSession{std::move(s), *expires}),
                        cost, on);
  }
  if (found->expires <= app.now()) return std::unexpected(AppError::session_expired());
  return found->session;
}

Result<SignedIn> login(Accounts app, std::string_view email, std::string_view password, const Caller& caller) {
  auto now = app.now();
  std::string normalized = domain::text::lower(domain::text::line(email));
  const std::string email_key = "login:" + normalized;

  // The account, whose id alone tells a device cookie true: read first for a cookie in the form
  // issued, else once the limits have let the login on.
  std::optional<db::Row> account;
  auto read_account = [&]() -> Result<void> {
    auto c = app.read();
    account = TRY(c->query_opt("SELECT id, password_hash FROM users WHERE email = ?1", {normalized}));
    return {};
  };
  const std::optional<DeviceCookie> cookie = caller.device ? device_cookie_form(*caller.device) : std::nullopt;
  if (cookie) TRY_VOID(read_account());
  const bool device = cookie && account && device_cookie_holds(app, *cookie, account->text(0), now);
  const std::string device_key = device ? fmt::format("login-device:{}", cookie->nonce) : std::string();
  const std::string miss_key = device ? fmt::format("login-device-miss:{}", cookie->nonce) : std::string();
  if (device) {
    // A returning person's tries are their device's: refused here, without waiting for a turn,
    // once its window is spent; counted as the check begins (below).
    if (app.limiter.refuses(device_key, kEmailLimit, kLoginWindowSecs, now))
      return std::unexpected(AppError::too_many_requests());
  } else {
    // The client's own limit counts every post. The e-mail counts a try only as its password check
    // begins (below): a post dropped before then, its client gone, costs its sender nothing and
    // so must count nothing. An e-mail locked out is refused here, without waiting for a turn.
    TRY_VOID(app.limiter.check("login-client:" + std::string(caller.client), kClientLimit, kLoginWindowSecs, now));
    if (app.limiter.refuses(email_key, kEmailLimit, kLoginWindowSecs, now))
      return std::unexpected(AppError::too_many_requests());
    if (!cookie) TRY_VOID(read_account());
  }

  // The password is checked outside the connection lock, on the hashing lane: a flood of logins
  // waits there, not on the threads that take every page's steps, in the turn of its client. A
  // device that has missed no password in this window goes in the class ahead, in its account's
  // turn.
  const std::string stored = account ? account->text(1) : std::string();
  const std::string user_id = account ? account->text(0) : std::string();
  const bool ahead = device && !app.limiter.refuses(miss_key, 1, kLoginWindowSecs, now);
  const lanes::Lane::Turn turn = turn_of(app, caller, ahead ? std::string_view(user_id) : "");
  auto checked = app.context.hashing().run_in_turn(turn, [&]() -> Result<bool> {
    if (device) {
      TRY_VOID(app.limiter.check(device_key, kEmailLimit, kLoginWindowSecs, now));
    } else {
      std::this_thread::sleep_until(login_checks().take(Pace::Clock::now()));
      TRY_VOID(app.limiter.check(email_key, kEmailLimit, kLoginWindowSecs, now));
    }
    return crypto::verify_password(password, account ? stored : timing_dummy_hash());
  });
  if (!checked) return std::unexpected(AppError::busy());
  const bool verified = TRY(std::move(*checked));
  if (!account || !verified) {
    // Its next tries of the window wait in their client's turn.
    if (device) (void)app.limiter.check(miss_key, 1, kLoginWindowSecs, now);
    return std::unexpected(AppError::invalid(std::string(kBadCredentials)));
  }

  SignedIn in;
  {
    auto c = app.conn();
    // The sessions purged had expired a week before: what was kept of them ended with them.
    c.changes(kept::Key::account(user_id));
    in.token = TRY(insert_session(c, user_id, now));
    TRY_VOID(app::audit(c, user_id, std::nullopt, "session.created", "", domain::time::stamp(now)));
    // The expired sessions can wait for the next login: their removal never keeps a person out (a
    // disk without room for it, say).
    if (auto purged = c->execute("DELETE FROM auth_sessions WHERE expires_at < ?1",
                                 {domain::time::stamp(now - std::chrono::seconds(kPurgeAfterSeconds))});
        !purged)
      logging::warn("tallyroom::auth", "expired sessions not removed: the next login tries again",
                    {{"error", purged.error().log_text()}});
  }
  // A returning device keeps its nonce, and with it the count of its tries.
  in.device = device_cookie_for(app, user_id, device ? cookie->nonce : crypto::random_token(kNonceBytes), now);
  return in;
}

Result<std::string> login(Accounts app, std::string_view email, std::string_view password,
                          std::string_view client_key) {
  auto in = TRY(login(app, email, password, Caller{.client = client_key}));
  return std::move(in.token);
}

Result<void> logout(core::Store app, std::string_view token) {
  const std::string hash = crypto::sha256_hex(token);
  auto c = app.conn();
  c.changes(kept::Key::session(hash));
  TRY(c->execute("DELETE FROM auth_sessions WHERE token_hash = ?1", {hash}));
  return {};
}

Result<std::optional<std::string>> query_user_by_email(const LockedConn& conn, std::string_view email) {
  auto row = TRY(conn->query_opt("SELECT id FROM users WHERE email = ?1", {email}));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text(0));
}

Result<void> seed_defaults(const LockedConn& conn, std::string_view owner_id, std::string_view now) {
  for (const auto& t : kTemplates) {
    TRY(conn->execute(
        "INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        {app::new_id(), owner_id, t.name, t.sections, now}));
  }
  TRY(conn->execute("INSERT INTO folders (id, owner_id, name, created_at) VALUES (?1, ?2, 'Notas', ?3)",
                    {app::new_id(), owner_id, now}));
  return {};
}

namespace {

// What signing up does inside its transaction once the account row is in, with the new id and the
// instant of its creation.
using AfterSignup = std::function<Result<void>(const LockedConn&, const std::string& id, domain::time::Instant now)>;

// The account of the form's fields, with its defaults and audit row, and what `after` adds, in
// one transaction; the new user id.
Result<std::string> make_account(Accounts& app, std::string_view email, std::string_view name,
                                 std::string_view password, std::string_view timezone, const Caller& caller,
                                 const AfterSignup& after) {
  std::string address = TRY(about_field(domain::text::email(email), "email"));
  if (address == LOCAL_USER_EMAIL || address.ends_with(".local"))
    return std::unexpected(AppError::invalid("Use um e-mail válido.").about("email"));
  std::string display_name = TRY(about_field(domain::text::required_line(name, "o nome", 80), "name"));
  std::string zone(domain::text::trim(timezone));
  if (zone.empty()) zone = "UTC";
  if (domain::time::zone_or_utc(zone).name() != zone)
    return std::unexpected(
        AppError::invalid("Fuso horário desconhecido. Use um nome como America/Sao_Paulo.").about("timezone"));
  std::size_t length = domain::text::char_count(password);
  if (length < 12)
    return std::unexpected(AppError::invalid("Use uma senha com pelo menos 12 caracteres.").about("password"));
  if (length > 200) return std::unexpected(AppError::invalid("A senha passa de 200 caracteres.").about("password"));

  auto hashed =
      app.context.hashing().run_in_turn(turn_of(app, caller, ""), [&] { return crypto::hash_password(password); });
  if (!hashed) return std::unexpected(AppError::busy());
  std::string hash = TRY(std::move(*hashed));
  const domain::time::Instant instant = app.now();
  const std::string now = domain::time::stamp(instant);

  auto c = app.conn();
  auto tx = TRY(db::Transaction::begin(*c));
  if (TRY(query_user_by_email(c, address)))
    return std::unexpected(AppError::conflict("Já existe uma conta com esse e-mail. Entre com ela.").about("email"));
  std::string id = app::new_id();
  c.changes(kept::Key::account(id));
  TRY(c->execute(
      "INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {id, address, display_name, hash, zone, now}));
  TRY_VOID(seed_defaults(c, id, now));
  TRY_VOID(app::audit(c, id, std::nullopt, "account.created", "", now));
  if (after) TRY_VOID(after(c, id, instant));
  TRY_VOID(tx.commit());
  return id;
}

}  // namespace

Result<std::string> signup(Accounts app, std::string_view email, std::string_view name, std::string_view password,
                           std::string_view timezone, const Caller& caller) {
  return make_account(app, email, name, password, timezone, caller, {});
}

Result<SignedIn> signup_signed_in(Accounts app, std::string_view email, std::string_view name,
                                  std::string_view password, std::string_view timezone, const Caller& caller) {
  SignedIn in;
  TRY(make_account(app, email, name, password, timezone, caller,
                   [&](const LockedConn& c, const std::string& id, domain::time::Instant now) -> Result<void> {
                     in.token = TRY(insert_session(c, id, now));
                     TRY_VOID(app::audit(c, id, std::nullopt, "session.created", "", domain::time::stamp(now)));
                     in.device = device_cookie_for(app, id, crypto::random_token(kNonceBytes), now);
                     return {};
                   }));
  return in;
}

Result<std::string> embedded_session(Accounts app) {
  std::optional<std::string> user_id;
  {
    auto c = app.conn();
    user_id = TRY(query_user_by_email(c, LOCAL_USER_EMAIL));
  }
  if (!user_id) {
    std::string now = app.now_stamp();
    std::string zone = domain::time::zone_or_utc(app.config.timezone).name();
    auto hashed =
        app.context.hashing().run_or_drop(kEmbedKey, [] { return crypto::hash_password(crypto::random_token(48)); });
    if (!hashed) return std::unexpected(AppError::busy());
    std::string hash = TRY(std::move(*hashed));
    auto c = app.conn();
    auto tx = TRY(db::Transaction::begin(*c));
    std::string id = app::new_id();
    c.changes(kept::Key::account(id));
    TRY(
        c->execute("INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) "
                   "VALUES (?1, ?2, 'Você', ?3, ?4, ?5)",
                   {id, LOCAL_USER_EMAIL, hash, zone, now}));
    TRY_VOID(seed_defaults(c, id, now));
    TRY_VOID(app::audit(c, id, std::nullopt, "account.created", "embedded", now));
    TRY_VOID(tx.commit());
    user_id = id;
  }
  auto now = app.now();
  auto c = app.conn();
  c.changes(kept::Key::account(*user_id));
  return insert_session(c, *user_id, now);
}

}  // namespace auth
