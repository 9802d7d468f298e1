#include "auth.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "context.hpp"
#include "crypto.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"
#include "lanes.hpp"
#include "limiter.hpp"
#include "log.hpp"

namespace auth {

namespace {

constexpr std::string_view kBadCredentials = "E-mail ou senha não conferem.";
constexpr std::int64_t kPurgeAfterSeconds = 604800;
// The hashing lane's key of the host app's local user: the one client of the embedded session.
constexpr std::string_view kEmbedKey = "embed";
// The answer of a request whose password was dropped while it waited for the hashing lane: its
// client left (no one reads it), or the server is stopping.
constexpr std::string_view kClientGone = "O pedido terminou antes de ser atendido.";

// The limits of a login: per e-mail, per client key, and their window.
constexpr std::uint32_t kEmailLimit = 8;
constexpr std::uint32_t kClientLimit = 30;
constexpr std::int64_t kLoginWindowSecs = 600;

// The pace of the password checks of logins, each of which counts one call of a "login:" key:
// as many as that kind's table holds within its window, a tenth of them at once.
Pace& login_checks() {
  static Pace pace(Limiter::kMaxKeysPerKind, std::chrono::seconds(kLoginWindowSecs), Limiter::kMaxKeysPerKind / 10);
  return pace;
}

// The hashing waiting at once for one address: as many as the lane has threads, so that one
// address alone may keep the lane busy, and a newcomer from it waits one round at most.
std::size_t waiting_per_address(App& app) { return std::max<std::size_t>(2, app.context.hashing().threads()); }

// The error of hashing that did not run: a refusal when its address had too much waiting.
AppError not_hashed(lanes::Lane::Skipped why) {
  return why == lanes::Lane::Skipped::Crowded ? AppError::too_many_requests()
                                              : AppError::conflict(std::string(kClientGone));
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
// Requires: the connection lock is held.
Result<std::string> insert_session(db::Connection& c, std::string_view user_id, domain::time::Instant now) {
  std::string token = crypto::random_token(32);
  std::string csrf = crypto::random_token(24);
  TRY(c.execute(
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

}  // namespace

Result<Session> session(App& app, std::string_view token) {
  auto c = app.read();
  auto row = TRY(c->query_opt(
      "SELECT u.id, u.email, u.display_name, u.timezone, s.csrf, s.expires_at, u.delete_audio_after_transcript, "
      "u.retention_days FROM auth_sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?1",
      {crypto::sha256_hex(token)}));
  if (!row) return std::unexpected(AppError::unauthenticated());
  auto expires = domain::time::parse_rfc3339(row->text(5));
  if (!expires || *expires <= app.now()) return std::unexpected(AppError::session_expired());
  Session s;
  s.id = row->text(0);
  s.email = row->text(1);
  s.display_name = row->text(2);
  s.timezone = row->text(3);
  s.csrf = row->text(4);
  s.delete_audio_after_transcript = row->i64(6) == 1;
  s.retention_days = row->opt_i64(7);
  return s;
}

Result<std::string> login(App& app, std::string_view email, std::string_view password, std::string_view client_key,
                          std::string_view peer) {
  auto now = app.now();
  std::string normalized = domain::text::lower(domain::text::line(email));
  // The client's own limit counts every post; it is what X-Forwarded-For says, so it stops only a
  // client that keeps its key.
  TRY_VOID(app.limiter.check("login-client:" + std::string(client_key), kClientLimit, kLoginWindowSecs, now));
  // The e-mail counts a try only as its password check begins (below): a post dropped before
  // then, its client gone, costs its sender nothing and so must count nothing. An e-mail locked
  // out is refused here, without waiting for a turn.
  const std::string email_key = "login:" + normalized;
  if (app.limiter.refuses(email_key, kEmailLimit, kLoginWindowSecs, now))
    return std::unexpected(AppError::too_many_requests());

  // The password is checked outside the connection lock: its tens of milliseconds of Argon2 work
  // hold up no one else's request.
  std::optional<db::Row> account;
  {
    auto c = app.read();
    account = TRY(c->query_opt("SELECT id, password_hash FROM users WHERE email = ?1", {normalized}));
  }
  // On the hashing lane, in the turn of the address the connection comes from: a flood of logins
  // waits there, not on the threads that take every page's steps, and a sender that names a new
  // client in each post still has one turn.
  const std::string stored = account ? account->text(1) : std::string();
  auto checked = app.context.hashing().run_in_turn(peer, waiting_per_address(app), [&]() -> Result<bool> {
    std::this_thread::sleep_until(login_checks().take(Pace::Clock::now()));
    TRY_VOID(app.limiter.check(email_key, kEmailLimit, kLoginWindowSecs, now));
    return crypto::verify_password(password, account ? stored : timing_dummy_hash());
  });
  if (!checked) return std::unexpected(not_hashed(checked.error()));
  const bool verified = TRY(std::move(*checked));
  if (!account || !verified) return std::unexpected(AppError::invalid(std::string(kBadCredentials)));
  const std::string user_id = account->text(0);

  auto c = app.conn();
  std::string token = TRY(insert_session(*c, user_id, now));
  TRY_VOID(app::audit(*c, user_id, std::nullopt, "session.created", "", domain::time::stamp(now)));
  // The expired sessions can wait for the next login: their removal never keeps a person out (a
  // disk without room for it, say).
  if (auto purged = c->execute("DELETE FROM auth_sessions WHERE expires_at < ?1",
                               {domain::time::stamp(now - std::chrono::seconds(kPurgeAfterSeconds))});
      !purged)
    logging::warn("tallyroom::auth", "expired sessions not removed: the next login tries again",
                  {{"error", purged.error().log_text()}});
  return token;
}

Result<void> logout(App& app, std::string_view token) {
  auto c = app.conn();
  TRY(c->execute("DELETE FROM auth_sessions WHERE token_hash = ?1", {crypto::sha256_hex(token)}));
  return {};
}

Result<std::optional<std::string>> query_user_by_email(db::Connection& c, std::string_view email) {
  auto row = TRY(c.query_opt("SELECT id FROM users WHERE email = ?1", {email}));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(row->text(0));
}

Result<void> seed_defaults(db::Connection& c, std::string_view owner_id, std::string_view now) {
  for (const auto& t : kTemplates) {
    TRY(c.execute(
        "INSERT INTO templates (id, owner_id, name, sections, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        {app::new_id(), owner_id, t.name, t.sections, now}));
  }
  TRY(c.execute("INSERT INTO folders (id, owner_id, name, created_at) VALUES (?1, ?2, 'Notas', ?3)",
                {app::new_id(), owner_id, now}));
  return {};
}

Result<std::string> signup(App& app, std::string_view email, std::string_view name, std::string_view password,
                           std::string_view timezone, std::string_view peer) {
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

  auto hashed = app.context.hashing().run_in_turn(peer, waiting_per_address(app),
                                                  [&] { return crypto::hash_password(password); });
  if (!hashed) return std::unexpected(not_hashed(hashed.error()));
  std::string hash = TRY(std::move(*hashed));
  std::string now = app.now_stamp();

  auto c = app.conn();
  auto tx = TRY(db::Transaction::begin(*c));
  if (TRY(query_user_by_email(*c, address)))
    return std::unexpected(AppError::conflict("Já existe uma conta com esse e-mail. Entre com ela.").about("email"));
  std::string id = app::new_id();
  TRY(c->execute(
      "INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {id, address, display_name, hash, zone, now}));
  TRY_VOID(seed_defaults(*c, id, now));
  TRY_VOID(app::audit(*c, id, std::nullopt, "account.created", "", now));
  TRY_VOID(tx.commit());
  return id;
}

Result<std::string> embedded_session(App& app) {
  std::optional<std::string> user_id;
  {
    auto c = app.conn();
    user_id = TRY(query_user_by_email(*c, LOCAL_USER_EMAIL));
  }
  if (!user_id) {
    std::string now = app.now_stamp();
    std::string zone = domain::time::zone_or_utc(app.config.timezone).name();
    auto hashed =
        app.context.hashing().run_or_drop(kEmbedKey, [] { return crypto::hash_password(crypto::random_token(48)); });
    if (!hashed) return std::unexpected(AppError::conflict(std::string(kClientGone)));
    std::string hash = TRY(std::move(*hashed));
    auto c = app.conn();
    auto tx = TRY(db::Transaction::begin(*c));
    std::string id = app::new_id();
    TRY(
        c->execute("INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) "
                   "VALUES (?1, ?2, 'Você', ?3, ?4, ?5)",
                   {id, LOCAL_USER_EMAIL, hash, zone, now}));
    TRY_VOID(seed_defaults(*c, id, now));
    TRY_VOID(app::audit(*c, id, std::nullopt, "account.created", "embedded", now));
    TRY_VOID(tx.commit());
    user_id = id;
  }
  auto now = app.now();
  auto c = app.conn();
  return insert_session(*c, *user_id, now);
}

}  // namespace auth
