// Accounts: sessions, login, logout, sign-up and the embedded session, in process (with a
// manual clock, or through the route table) and against the real server.
//
// Covers src/core/auth.cpp and src/routes/accounts.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/app.hpp"
#include "core/auth.hpp"
#include "routes/helpers.hpp"
#include "runtime/context.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "support/held_lane.hpp"
#include "support/route_client.hpp"
#include "support/support.hpp"
#include "web/http.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::form_body;
using testsupport::http_call;
using testsupport::http_get;
using testsupport::http_post_form;
using testsupport::ServerProcess;
using testsupport::TestApp;
using Env = std::map<std::string, std::string>;

const std::string kPassword = "correct horse battery";

std::int64_t count(db::Connection& c, const std::string& sql, std::initializer_list<db::Value> params = {}) {
  auto row = c.query_one(sql, params);
  return row ? row->i64(0) : -1;
}

std::int64_t count(App& app, const std::string& sql, std::initializer_list<db::Value> params = {}) {
  auto c = app.conn();
  return count(*c, sql, params);
}

std::string user_id(App& app, const std::string& email) {
  auto c = app.conn();
  auto row = c->query_one("SELECT id FROM users WHERE email = ?1", {email});
  return row ? row->text(0) : "";
}

// ---- in process ----

TEST(Session, ValidUntilOneMillisecondBeforeItsExpiry) {
  TestApp app;
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  auto token = auth::login(*app, "ana@example.com", kPassword, "local");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  auto s = auth::session(*app, *token);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->email, "ana@example.com");
  EXPECT_EQ(s->display_name, "Ana");
  EXPECT_EQ(s->csrf.size(), 32u);
  EXPECT_TRUE(s->delete_audio_after_transcript);
  EXPECT_EQ(s->retention_days, std::nullopt);

  app.clock->advance(std::chrono::hours(12) - 1ms);
  EXPECT_TRUE(auth::session(*app, *token));
  app.clock->advance(1ms);
  EXPECT_EQ(auth::session(*app, *token).error().kind(), ErrorKind::SessionExpired);
  EXPECT_EQ(count(*app, "SELECT count(*) FROM auth_sessions"), 1) << "an expired row is left in place";

  // The common opening of a signed-in route: the expired session sends a browser to the login
  // page with the warning and the return target.
  http::Request req;
  req.method = "GET";
  req.target = "/meetings/abc";
  req.path = "/meetings/abc";
  req.headers.add("Cookie", "tr_session=" + *token);
  auto expired = http::current(*app, req.headers);
  ASSERT_FALSE(expired);
  auto answer = http::fail(nullptr, req, expired.error());
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(answer.headers.first("location"), "/login?expired=1&next=%2Fmeetings%2Fabc");

  EXPECT_EQ(auth::session(*app, "not-a-token").error().kind(), ErrorKind::Unauthenticated);
  auto current = http::current(*app, http::Headers{});
  EXPECT_EQ(current.error().kind(), ErrorKind::Unauthenticated);
}

// A session is kept once read (a person's pages do not each ask the database), and what ends it
// ends it at once all the same: the logout of its token, or the deletion of its account's row,
// each committed the moment before the next page; another token of the account still holds.
TEST(Session, OneThatEndsIsNoSessionAtOnceThoughJustRead) {
  TestApp app;
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  const std::string first = *auth::login(*app, "ana@example.com", kPassword, "local");
  const std::string second = *auth::login(*app, "ana@example.com", kPassword, "local");
  ASSERT_TRUE(auth::session(*app, first));
  ASSERT_TRUE(auth::session(*app, second));
  ASSERT_TRUE(auth::logout(*app, first));
  EXPECT_EQ(auth::session(*app, first).error().kind(), ErrorKind::Unauthenticated);
  EXPECT_TRUE(auth::session(*app, second));
  {
    auto c = app->conn();
    ASSERT_TRUE(c->execute("DELETE FROM auth_sessions"));
  }
  EXPECT_EQ(auth::session(*app, second).error().kind(), ErrorKind::Unauthenticated);
}

TEST(Session, AnExpiryThatDoesNotParseIsExpired) {
  TestApp app;
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  auto token = *auth::login(*app, "ana@example.com", kPassword, "local");
  {
    auto c = app->conn();
    ASSERT_TRUE(c->execute("UPDATE auth_sessions SET expires_at = 'tomorrow'"));
  }
  EXPECT_EQ(auth::session(*app, token).error().kind(), ErrorKind::SessionExpired);
}

TEST(Login, NormalisesTheEmailAndCountsEveryAttempt) {
  TestApp app;
  ASSERT_TRUE(auth::signup(*app, "Ana@Example.com", "Ana", kPassword, "UTC"));
  EXPECT_TRUE(auth::login(*app, "  ANA@example.COM ", kPassword, "a"));
  for (int i = 2; i <= 8; ++i) {
    auto r = auth::login(*app, i % 2 ? "ana@example.com" : " Ana@Example.Com", "wrong password!", "a");
    EXPECT_EQ(r.error(), AppError::invalid("E-mail ou senha não conferem.")) << i;
  }
  auto ninth = auth::login(*app, "ana@example.com", kPassword, "b");
  EXPECT_EQ(ninth.error().kind(), ErrorKind::TooManyRequests);
  app.clock->advance(601s);
  EXPECT_TRUE(auth::login(*app, "ana@example.com", kPassword, "b")) << "a new window";
}

TEST(Login, ThirtyAttemptsPerClientAcrossEmails) {
  TestApp app;
  for (int i = 1; i <= 30; ++i) {
    auto r = auth::login(*app, "nobody" + std::to_string(i) + "@example.com", "x", "client-1");
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << i;
  }
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(auth::login(*app, "other@example.com", "x", "client-1").error().kind(), ErrorKind::TooManyRequests);
  // A client over its limit adds nothing to the e-mail's count (nor new e-mails to the limiter).
  EXPECT_EQ(auth::login(*app, "other@example.com", "x", "client-2").error().kind(), ErrorKind::Invalid);
}

// Twelve posts of a person's e-mail with wrong guesses, each from an address of its own, wait for
// the hashing lane (every thread of which the test holds); their clients all leave before their
// turn. None of them counted a try of the e-mail, so her right password, posted next, is checked
// and signs her in.
TEST(Login, PostsWhoseClientsLeftBeforeTheirCheckCountNoTryOfTheEmail) {
  TestApp app;
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  constexpr int kJunk = 12;
  std::vector<std::promise<Result<std::string>>> answers(kJunk);
  std::vector<std::shared_ptr<fiber::Cancel>> clients;
  // The fibers end (the runtime waits for them) before the answers they fill go.
  Runtime runtime;
  lanes::Lane& lane = app->context.hashing();
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  for (int i = 0; i < kJunk; ++i) {
    clients.push_back(std::make_shared<fiber::Cancel>());
    ASSERT_TRUE(runtime.spawn_fiber(
        [&app, &answers, i] {
          answers[i].set_value(
              auth::login(*app, "ana@example.com", fmt::format("guess {}", i), fmt::format("10.0.0.{}", i)));
        },
        clients.back()));
  }
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kJunk; }, "every guess to wait for its turn",
                                      [&] { return fmt::format("{} waiting", lane.waiting()); }));
  for (auto& client : clients) client->cancel();
  for (auto& answer : answers) {
    auto r = answer.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Busy);
  }
  held.release();
  auto token = auth::login(*app, "ana@example.com", kPassword, "10.1.1.1");
  EXPECT_TRUE(token) << token.error().display();
}

// A returning person's device cookie keeps her in when others' guesses have locked her e-mail out:
// her right password goes through, while the lockout holds for every client without the cookie.
// A cookie of another e-mail, a forged one, or one whose time is over counts as none. The
// device's own tries count against the device alone.
TEST(Login, ADeviceCookieOutlastsALockoutThatOthersCaused) {
  TestApp app;
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  ASSERT_TRUE(auth::signup(*app, "bia@example.com", "Bia", kPassword, "UTC"));
  const auth::Caller someone{.client = "198.51.100.1"};
  auto first = auth::login(*app, " ANA@example.com", kPassword, someone);  // ana's try 1
  ASSERT_TRUE(first) << first.error().display();
  const std::string device = first->device;
  const std::string bias_device = auth::login(*app, "bia@example.com", kPassword, someone)->device;
  auto with = [](const std::string& cookie) { return auth::Caller{.client = "203.0.113.50", .device = cookie}; };
  auto lock_out = [&] {
    for (int i = 2; i <= 9; ++i) (void)auth::login(*app, "ana@example.com", "a guess", fmt::format("10.9.0.{}", i));
  };
  lock_out();
  EXPECT_EQ(auth::login(*app, "ana@example.com", kPassword, someone).error().kind(), ErrorKind::TooManyRequests);

  auto back = auth::login(*app, "ana@example.com", kPassword, with(device));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->device.substr(0, back->device.find('.')), device.substr(0, device.find('.')))
      << "the device keeps its nonce";
  EXPECT_EQ(auth::login(*app, "ana@example.com", kPassword, with(bias_device)).error().kind(),
            ErrorKind::TooManyRequests)
      << "another account's cookie is none";

  // A new window: the device's wrong guesses are the device's, not the e-mail's.
  app.clock->advance(601s);
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(auth::login(*app, "ana@example.com", "a guess", with(device)).error().kind(), ErrorKind::Invalid) << i;
  EXPECT_EQ(auth::login(*app, "ana@example.com", kPassword, with(device)).error().kind(), ErrorKind::TooManyRequests)
      << "the device is locked out";
  EXPECT_TRUE(auth::login(*app, "ana@example.com", kPassword, someone)) << "the e-mail is not";

  // Its time over, the cookie is none.
  app.clock->advance(std::chrono::seconds(auth::DEVICE_SECONDS));
  lock_out();
  EXPECT_EQ(auth::login(*app, "ana@example.com", kPassword, with(device)).error().kind(), ErrorKind::TooManyRequests);
}

// A device cookie is good for the account it was issued to, and no other: with ana's e-mail locked
// out by others' guesses, her right password goes through with her own cookie, and with none of
// these, each of which counts as no cookie. An account whose e-mail may hold ':' after its '@'
// ("ana@example.com:x") must not lend its cookies to "ana@example.com".
TEST(Login, ADeviceCookieIsGoodForTheAccountItWasIssuedToAlone) {
  TestApp app;
  for (const char* email : {"ana@example.com", "bia@example.com", "ana@example.com:x"})
    ASSERT_TRUE(auth::signup(*app, email, "Pessoa", kPassword, "UTC")) << email;
  const auth::Caller someone{.client = "198.51.100.1"};
  auto cookie_of = [&](const char* email) {
    auto in = auth::login(*app, email, kPassword, someone);
    return in ? in->device : std::string("(" + in.error().display() + ")");
  };
  const std::string own = cookie_of("ana@example.com");  // ana's try 1
  // The same database under another data key, whose device key differs; then under its own again.
  app.remake([](AppParts& parts) { parts.key[0] ^= 0x5a; });
  const std::string other_key = cookie_of("ana@example.com");  // try 2
  app.remake({});
  const std::string bias = cookie_of("bia@example.com");
  const std::string colon = cookie_of("ana@example.com:x");
  // The parts of a cookie: nonce, end, signature.
  auto part = [](const std::string& cookie, int n) {
    std::size_t begin = 0;
    for (int i = 0; i < n; ++i) begin = cookie.find('.', begin) + 1;
    return cookie.substr(begin, cookie.find('.', begin) - begin);
  };
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  for (int i = 3; i <= 10; ++i) (void)auth::login(*app, "ana@example.com", "a guess", fmt::format("10.9.0.{}", i));
  const auto with = [](const std::string& cookie) { return auth::Caller{.client = "203.0.113.50", .device = cookie}; };

  struct Case {
    const char* why;
    std::string cookie;
  } forged[] = {
      {"the cookie of an e-mail that runs on past hers, with 'x:' put before its nonce", "x:" + colon},
      {"that account's own cookie", colon},
      {"another account's", bias},
      {"signed with another key", other_key},
      {"her nonce with a separator in it", part(own, 0) + ":." + part(own, 1) + "." + part(own, 2)},
      {"her end written with a leading zero", part(own, 0) + ".0" + part(own, 1) + "." + part(own, 2)},
      {"her signature in capitals", part(own, 0) + "." + part(own, 1) + "." + upper(part(own, 2))},
      {"her cookie with a part more", own + ".0"},
      {"not a cookie", "x.y.z"},
  };
  for (const Case& c : forged)
    EXPECT_EQ(auth::login(*app, "ana@example.com", kPassword, with(c.cookie)).error().kind(),
              ErrorKind::TooManyRequests)
        << c.why << ": " << c.cookie;
  auto in = auth::login(*app, "ana@example.com", kPassword, with(own));
  EXPECT_TRUE(in) << "her own cookie: " << in.error().display();

  // Her account deleted and the e-mail signed up again: the old cookie is not the new account's.
  {
    auto c = app->conn();
    ASSERT_TRUE(c->execute("DELETE FROM users WHERE email = 'ana@example.com'"));
  }
  app.clock->advance(601s);
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana de novo", kPassword, "UTC"));
  for (int i = 1; i <= 8; ++i) (void)auth::login(*app, "ana@example.com", "a guess", fmt::format("10.9.1.{}", i));
  EXPECT_EQ(auth::login(*app, "ana@example.com", kPassword, with(own)).error().kind(), ErrorKind::TooManyRequests)
      << "a cookie of the deleted account";
}

TEST(Login, PurgesSessionsExpiredMoreThanSevenDaysAgoAndKeepsOthers) {
  TestApp app;
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  auto old_token = *auth::login(*app, "ana@example.com", kPassword, "local");
  app.clock->advance(std::chrono::hours(12) + std::chrono::days(6));
  auto recent_token = *auth::login(*app, "ana@example.com", kPassword, "local");  // old expired 6 days ago
  EXPECT_EQ(count(*app, "SELECT count(*) FROM auth_sessions"), 2);
  app.clock->advance(std::chrono::days(2));  // old expired 8 days ago, recent 1.5 days ago
  auto third = *auth::login(*app, "ana@example.com", kPassword, "local");
  EXPECT_EQ(count(*app, "SELECT count(*) FROM auth_sessions WHERE token_hash = ?1", {crypto::sha256_hex(old_token)}),
            0);
  EXPECT_EQ(count(*app, "SELECT count(*) FROM auth_sessions WHERE token_hash = ?1", {crypto::sha256_hex(recent_token)}),
            1);
  EXPECT_EQ(count(*app, "SELECT count(*) FROM audit_events WHERE action = 'session.created' AND detail = ''"), 3);

  // Logging out of one session leaves the others.
  auto fourth = *auth::login(*app, "ana@example.com", kPassword, "local");
  EXPECT_NE(auth::session(*app, third)->csrf, auth::session(*app, fourth)->csrf);
  ASSERT_TRUE(auth::logout(*app, third));
  EXPECT_EQ(auth::session(*app, third).error().kind(), ErrorKind::Unauthenticated);
  EXPECT_TRUE(auth::session(*app, fourth));
  EXPECT_TRUE(auth::logout(*app, "never-issued"));
}

TEST(Signup, ChecksInOrderWithTheirTexts) {
  TestApp app;
  const std::string name81(81, 'n');
  // Each refusal names the form field it is about, which the page drawn again marks.
  struct Case {
    std::string name, email, display, password, zone, error, field;
  } cases[] = {
      {"invalid e-mail hides a short password", "not-an-email", "Ana", "short", "UTC", "Use um e-mail válido.",
       "email"},
      {".local in capitals", "Ana@Host.LOCAL", "Ana", kPassword, "UTC", "Use um e-mail válido.", "email"},
      {"the local user's address", std::string(auth::LOCAL_USER_EMAIL), "Ana", kPassword, "UTC",
       "Use um e-mail válido.", "email"},
      {"no name", "a@example.com", "   ", kPassword, "UTC", "Preencha o nome.", "name"},
      {"long name", "a@example.com", name81, kPassword, "UTC", "o nome passa de 80 caracteres.", "name"},
      {"zone in other capitals", "a@example.com", "Ana", kPassword, "america/sao_paulo",
       "Fuso horário desconhecido. Use um nome como America/Sao_Paulo.", "timezone"},
      {"zone not known", "a@example.com", "Ana", kPassword, "Mars/Base",
       "Fuso horário desconhecido. Use um nome como America/Sao_Paulo.", "timezone"},
      {"11 characters", "a@example.com", "Ana", "abcdefghijk", "UTC", "Use uma senha com pelo menos 12 caracteres.",
       "password"},
      {"201 characters", "a@example.com", "Ana", std::string(201, 'p'), "UTC", "A senha passa de 200 caracteres.",
       "password"},
  };
  for (const auto& c : cases) {
    auto r = auth::signup(*app, c.email, c.display, c.password, c.zone);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(r.error().field(), c.field) << c.name;
  }
  EXPECT_EQ(count(*app, "SELECT count(*) FROM users"), 0);
}

TEST(Signup, StoresTheNormalisedAccountWithItsDefaults) {
  TestApp app;
  auto id = auth::signup(*app, "  Ana.Souza@Example.COM ", "  Ana   Souza ", "áéíóúâêôãõçà", "  America/Sao_Paulo ");
  ASSERT_TRUE(id) << id.error().display();
  auto c = app->conn();
  auto user = c->query_one(
      "SELECT email, display_name, timezone, created_at, delete_audio_after_transcript, "
      "retention_days FROM users WHERE id = ?1",
      {*id});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->text(0), "ana.souza@example.com");
  EXPECT_EQ(user->text(1), "Ana Souza");
  EXPECT_EQ(user->text(2), "America/Sao_Paulo");
  EXPECT_EQ(user->text(3), "2025-03-04T12:00:00.000Z");
  EXPECT_EQ(user->i64(4), 1);
  EXPECT_TRUE(user->is_null(5));
  auto templates = c->query(
      "SELECT name, sections, created_at, updated_at FROM templates WHERE owner_id = ?1 ORDER BY rowid", {*id});
  ASSERT_TRUE(templates);
  ASSERT_EQ(templates->size(), 3u);
  EXPECT_EQ((*templates)[0].text(0), "Reunião geral");
  EXPECT_EQ((*templates)[0].text(1), "Resumo\nPontos discutidos\nPerguntas em aberto");
  EXPECT_EQ((*templates)[1].text(0), "Atualização com investidores");
  EXPECT_EQ((*templates)[1].text(1), "Métricas\nPedidos\nRiscos");
  EXPECT_EQ((*templates)[2].text(0), "Entrevista de cliente");
  EXPECT_EQ((*templates)[2].text(1), "Contexto do cliente\nDores\nSinais de compra");
  for (const auto& t : *templates) {
    EXPECT_EQ(t.text(2), "2025-03-04T12:00:00.000Z");
    EXPECT_EQ(t.text(3), "2025-03-04T12:00:00.000Z");
  }
  EXPECT_EQ(count(*c, "SELECT count(*) FROM folders WHERE owner_id = ?1 AND name = 'Notas' AND created_at = ?2",
                  {*id, "2025-03-04T12:00:00.000Z"}),
            1);
  EXPECT_EQ(
      count(*c, "SELECT count(*) FROM audit_events WHERE owner_id = ?1 AND action = 'account.created' AND detail = ''",
            {*id}),
      1);
}

TEST(Signup, EmptyZoneIsUtcAndLimitsAreInCharacters) {
  TestApp app;
  EXPECT_TRUE(auth::signup(*app, "a@example.com", "A", "abcdefghijkl", ""));
  EXPECT_TRUE(auth::signup(*app, "b@example.com", "B", std::string(200, 'p'), "UTC"));
  auto c = app->conn();
  EXPECT_EQ(count(*c, "SELECT count(*) FROM users WHERE email = 'a@example.com' AND timezone = 'UTC'"), 1);
}

TEST(Signup, ASecondAccountWithTheSameAddressInOtherCapitalsConflicts) {
  TestApp app;
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  auto again = auth::signup(*app, "ANA@example.com", "Ana", kPassword, "UTC");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::conflict("Já existe uma conta com esse e-mail. Entre com ela.").about("email"));
  EXPECT_EQ(count(*app, "SELECT count(*) FROM users"), 1);
  EXPECT_EQ(count(*app, "SELECT count(*) FROM templates"), 3);
}

TEST(EmbeddedSession, CreatesTheLocalUserOnceThenOnlySessions) {
  testsupport::TempDir dir;
  Config config = testsupport::default_config(dir.path());
  config.timezone = "  Europe/Lisbon ";
  TestApp app(config);
  auto first = auth::embedded_session(*app);
  ASSERT_TRUE(first) << first.error().detail();
  auto second = auth::embedded_session(*app);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  auto c = app->conn();
  auto user = c->query_one("SELECT id, display_name, timezone FROM users WHERE email = ?1", {auth::LOCAL_USER_EMAIL});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->text(1), "Você");
  EXPECT_EQ(user->text(2), "Europe/Lisbon");
  std::string id = user->text(0);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM users"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM templates WHERE owner_id = ?1", {id}), 3);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM folders WHERE owner_id = ?1 AND name = 'Notas'", {id}), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM audit_events"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM audit_events WHERE action = 'account.created' AND detail = 'embedded'"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM auth_sessions WHERE user_id = ?1", {id}), 2);
}

TEST(EmbeddedSession, AnUnknownConfiguredZoneGivesUtc) {
  testsupport::TempDir dir;
  Config config = testsupport::default_config(dir.path());
  config.timezone = "Not/AZone";
  TestApp app(config);
  ASSERT_TRUE(auth::embedded_session(*app));
  EXPECT_EQ(count(*app, "SELECT count(*) FROM users WHERE timezone = 'UTC'"), 1);
  // No password can sign the local user in.
  EXPECT_FALSE(auth::login(*app, std::string(auth::LOCAL_USER_EMAIL), "", "local"));
}

// A flood of logins from the addresses of one IPv6 /64 is one client: its thirty tries of ten
// minutes are spent by the whole /64; of those, as many wait for the hashing lane (held by the
// test) as one client may have waiting (half the room, here 5 of 10), and the rest are answered
// at once with the server's busy sentence. A client of another /64 still takes its place.
TEST(Login, AFloodFromOneSlash64WaitsAsOneClient) {
  TestApp app;
  constexpr int kFlood = 100;
  std::vector<std::promise<ErrorKind>> answers(kFlood);
  std::atomic<int> answered = 0;
  // The fibers end (the runtime waits for them) before what they fill goes.
  Runtime runtime;
  app->context.hold_hashing_within(40);
  lanes::Lane& lane = app->context.hashing();
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(runtime.spawn_fiber([&app, &answers, &answered, i] {
      const std::string key = http::client_key({}, fmt::format("2001:db8:7:7::{:x}", i + 1), {});
      auto r = auth::login(*app, fmt::format("junk{}@example.com", i), "not it", key);
      answers[i].set_value(r ? ErrorKind::Internal : r.error().kind());
      ++answered;
    }));
  }
  ASSERT_TRUE(
      testsupport::eventually([&] { return lane.waiting() + answered == kFlood; }, "every login to wait or be answered",
                              [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), answered.load()); }));
  const std::size_t one_client = 5;
  EXPECT_EQ(lane.waiting(), one_client);
  ASSERT_TRUE(runtime.spawn_fiber(
      [&app] { (void)auth::login(*app, "other@example.com", "not it", http::client_key({}, "2001:db8:7:8::1", {})); }));
  EXPECT_TRUE(testsupport::eventually([&] { return lane.waiting() == one_client + 1; },
                                      "another /64's login to wait for its turn"));
  held.release();
  std::map<ErrorKind, int> kinds;
  for (auto& a : answers) ++kinds[a.get_future().get()];
  EXPECT_EQ(kinds[ErrorKind::Invalid], 5);
  EXPECT_EQ(kinds[ErrorKind::Busy], 30 - 5);
  EXPECT_EQ(kinds[ErrorKind::TooManyRequests], kFlood - 30);
}

// Floods of free accounts' device cookies, two tries of a wrong password to its own e-mail from
// each, while the hashing lane (of one thread, so that the order in which it starts them is the
// order of their checks) is held; then one more login:
// - a new person's: the class ahead takes turns with the others, so hers is the second checked;
// - in the next flood of the same cookies, a returning person's: each cookie's tries went ahead
//   only until its first wrong password, so hers is the one try ahead, and the first checked
//   (what still waits after it is let go).
TEST(LoginTurns, FloodsOfFreeAccountsCookiesLeaveOthersLoginsAnsweredWithinAFewTurns) {
  TestApp app({}, Context::With::NoRuntime, Context::Sizes{.lane_threads = 1});
  constexpr int kAccounts = 16;
  constexpr int kTries = 2;
  std::vector<std::string> cookies;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string email = fmt::format("free{}@example.com", i);
    ASSERT_TRUE(auth::signup(*app, email, "Free", kPassword, "UTC"));
    const std::string client = fmt::format("198.51.100.{}", i);
    auto in = auth::login(*app, email, kPassword, auth::Caller{.client = client});
    ASSERT_TRUE(in) << in.error().display();
    cookies.push_back(in->device);
  }
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  const std::string anas = auth::login(*app, "ana@example.com", kPassword, auth::Caller{.client = "192.0.2.1"})->device;
  const std::string ana_id = user_id(*app, "ana@example.com");
  lanes::Lane& lane = app->context.hashing();

  struct Answered {
    std::optional<std::size_t> place;  // where its check started, once the lane went on
    std::optional<ErrorKind> kind;     // none: it went through
  };
  auto flood_then = [&](const std::function<Result<auth::SignedIn>()>& last, std::string_view key, bool let_go_after) {
    std::atomic<int> flood_answered = 0;
    std::promise<std::optional<ErrorKind>> answered;
    Runtime runtime;  // its fibers end before what they touch goes
    testsupport::HeldLane held(lane);
    EXPECT_TRUE(held.held());
    testsupport::LaneSteps steps(lane);  // after the held pieces started: only those that follow
    for (int i = 0; i < kAccounts; ++i)
      for (int t = 0; t < kTries; ++t)
        EXPECT_TRUE(runtime.spawn_fiber([&, i] {
          // A caller holds views: the client's text lives beside it.
          const std::string client = fmt::format("203.0.113.{}", i);
          const auth::Caller caller{.client = client, .device = cookies[i]};
          (void)auth::login(*app, fmt::format("free{}@example.com", i), "not the password", caller);
          ++flood_answered;
        }));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return lane.waiting() + flood_answered == kAccounts * kTries; }, "the flood to wait or be answered",
        [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), flood_answered.load()); }));
    EXPECT_EQ(lane.waiting(), static_cast<std::size_t>(kAccounts * kTries)) << "the whole flood waits";
    const std::size_t flood_waiting = lane.waiting();
    EXPECT_TRUE(runtime.spawn_fiber([&] {
      auto r = last();
      answered.set_value(r ? std::nullopt : std::optional(r.error().kind()));
    }));
    EXPECT_TRUE(testsupport::eventually([&] { return lane.waiting() == flood_waiting + 1; }, "it to wait its turn"));
    held.release();
    Answered out;
    out.kind = answered.get_future().get();
    out.place = steps.place_of(key);
    if (let_go_after) lane.drop_waiting();
    return out;
  };

  const Answered newcomer =
      flood_then([&] { return auth::login(*app, "new@example.com", "not it", auth::Caller{.client = "192.0.2.77"}); },
                 "192.0.2.77", false);
  EXPECT_EQ(newcomer.kind, ErrorKind::Invalid) << "a new person's login is checked";
  EXPECT_EQ(newcomer.place, 1u) << "flood logins checked before the new person's";

  const Answered returning = flood_then(
      [&] {
        return auth::login(*app, "ana@example.com", kPassword, auth::Caller{.client = "192.0.2.1", .device = anas});
      },
      ana_id, true);
  EXPECT_EQ(returning.kind, std::nullopt) << "her login goes through";
  EXPECT_EQ(returning.place, 0u) << "flood logins checked before the returning person's";
}

// A login's caller from an address, as a request from it would name it (http::client_of): its
// client key and its networks. Views into what it keeps.
struct From {
  explicit From(const std::string& address, std::optional<std::string> device = std::nullopt)
      : client(http::client_of({}, address, {})), cookie(std::move(device)) {}
  auth::Caller caller() const {
    return auth::Caller{client.key, client.via, client.groups,
                        cookie ? std::optional<std::string_view>(*cookie) : std::nullopt};
  }
  http::Client client;
  std::optional<std::string> cookie;
};

// A churn of junk logins from 70 IPv6 /48s (six more than the hashing room's places), each /48
// sending its next (a new e-mail, from a fresh /64) as soon as its last is answered, on a lane of
// one thread that starts one check at a time as the test lets it, each time once the /48 answered
// has sent its next: a new person who logs in among them is checked within one round of the /48s
// and signed in; nobody is told the server is busy.
TEST(LoginTurns, AChurnFromSeventyNetworksLeavesANewPersonsLoginChecked) {
  TestApp app({}, Context::With::NoRuntime, Context::Sizes{.lane_threads = 1});
  ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
  lanes::Lane& lane = app->context.hashing();
  constexpr int kNetworks = 70;
  std::atomic<bool> churning = true;
  std::atomic<int> busy = 0;
  std::promise<Result<auth::SignedIn>> hers;
  const From her("2001:db8:ffff:1::1");
  Runtime runtime;  // its fibers end before what they touch goes
  testsupport::LaneSteps steps(lane, testsupport::LaneSteps::Stepping);
  // The churn ends and its last logins are let go (before the runtime waits for its fibers), also
  // when a check fails on the way.
  struct Stop {
    std::atomic<bool>& churning;
    testsupport::LaneSteps& steps;
    lanes::Lane& lane;
    ~Stop() {
      churning = false;
      steps.go();
      lane.drop_waiting();
    }
  } stop{churning, steps, lane};
  for (int n = 0; n < kNetworks; ++n)
    ASSERT_TRUE(runtime.spawn_fiber([&, n] {
      for (int i = 0; churning; ++i) {
        const From from(fmt::format("2001:db8:{:x}:{:x}::1", n + 1, i));
        auto r = auth::login(*app, fmt::format("junk{}-{}@example.com", n, i), "not it", from.caller());
        if (!r && r.error().kind() == ErrorKind::Busy) ++busy;
      }
    }));
  ASSERT_TRUE(steps.wait_started(1));
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kNetworks - 1; }, "every /48 to wait its turn",
                                      [&] { return fmt::format("{} waiting", lane.waiting()); }));
  const std::size_t before = steps.count();
  ASSERT_TRUE(
      runtime.spawn_fiber([&] { hers.set_value(auth::login(*app, "ana@example.com", kPassword, her.caller())); }));
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kNetworks; }, "hers to wait her turn"));
  // Each step: the check at the hook goes on, its /48 sends its next, and the lane starts the next.
  while (!steps.place_of(her.client.key)) {
    ASSERT_LE(steps.count() - before, static_cast<std::size_t>(kNetworks)) << "checks started before hers";
    const std::size_t started = steps.count();
    steps.step();
    ASSERT_TRUE(steps.wait_started(started + 1));
    // All but the one at the hook wait.
    ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kNetworks; },
                                        "the /48 answered to send its next",
                                        [&] { return fmt::format("{} waiting", lane.waiting()); }));
  }
  churning = false;
  steps.go();
  auto signed_in = hers.get_future().get();
  EXPECT_TRUE(signed_in) << signed_in.error().display();
  EXPECT_EQ(busy, 0) << "junk logins let go while they waited";
}

// Floods whose holders have many keys, the hashing lane held (one thread, so that the order in
// which it starts the checks is the order they are checked in); then a new person (from a /24 of
// her own) or a returning person (with her device cookie) logs in. The flood's networks and
// accounts each take their turns as one holder, in the class ahead as in the other, so once the
// lane goes on, hers is checked within one round of the holders waiting then (both classes):
// - 2,700 /64s of one /48, one junk login each: one holder, in the others' class;
// - 40 free accounts' device cookies, two wrong passwords each to its own e-mail, from 64
//   addresses in two /24s: two holders in the class ahead.
TEST(LoginTurns, NetworksAndAccountsTakeTheirTurnsAsOneHolder) {
  struct Flood {
    const char* why;
    std::size_t logins;
    std::size_t holders;  // waiting once the flood has come
  } floods[] = {{"2,700 /64s of one /48", 2700, 1}, {"40 accounts' cookies from two /24s", 80, 2}};
  constexpr int kAccounts = 40;
  auto cookie_address = [](std::size_t i) {
    return fmt::format("{}.{}", i % 64 < 32 ? "198.51.100" : "203.0.113", i % 32 + 1);
  };
  for (const Flood& flood : floods) {
    for (const bool returning : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {} person", flood.why, returning ? "a returning" : "a new"));
      TestApp app({}, Context::With::NoRuntime, Context::Sizes{.lane_threads = 1});
      ASSERT_TRUE(auth::signup(*app, "ana@example.com", "Ana", kPassword, "UTC"));
      auto earlier = auth::login(*app, "ana@example.com", kPassword, From("192.0.2.1").caller());
      ASSERT_TRUE(earlier);
      std::vector<std::string> cookies;
      if (flood.logins == 80)
        for (int a = 0; a < kAccounts; ++a) {
          const std::string email = fmt::format("free{}@example.com", a);
          ASSERT_TRUE(auth::signup(*app, email, "Free", kPassword, "UTC"));
          auto in = auth::login(*app, email, kPassword, From(cookie_address(2 * static_cast<std::size_t>(a))).caller());
          ASSERT_TRUE(in) << in.error().display();
          cookies.push_back(in->device);
        }
      lanes::Lane& lane = app->context.hashing();
      std::atomic<std::size_t> answered = 0;
      std::promise<Result<auth::SignedIn>> hers;
      const From her(returning ? "192.0.2.1" : "192.0.2.77", returning ? std::optional(earlier->device) : std::nullopt);
      Runtime runtime;  // its fibers end before what they touch goes
      testsupport::HeldLane held(lane);
      ASSERT_TRUE(held.held());
      testsupport::LaneSteps steps(lane);
      for (std::size_t i = 0; i < flood.logins; ++i)
        ASSERT_TRUE(runtime.spawn_fiber([&, i] {
          if (flood.logins == 80) {
            const From from(cookie_address(i), cookies[i / 2]);
            (void)auth::login(*app, fmt::format("free{}@example.com", i / 2), "not it", from.caller());
          } else {
            const From from(fmt::format("2001:db8:7:{:x}::1", i));
            (void)auth::login(*app, fmt::format("junk{}@example.com", i), "not it", from.caller());
          }
          ++answered;
        }));
      ASSERT_TRUE(testsupport::eventually(
          [&] { return lane.waiting() + answered == flood.logins; }, "the flood to wait or be answered",
          [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), answered.load()); }));
      const std::size_t flood_waiting = lane.waiting();
      ASSERT_TRUE(runtime.spawn_fiber([&] {
        hers.set_value(returning ? auth::login(*app, "ana@example.com", kPassword, her.caller())
                                 : auth::login(*app, "new@example.com", "not it", her.caller()));
      }));
      // Hers waits, or took the place of a flood login's, which was answered.
      ASSERT_TRUE(
          testsupport::eventually([&] { return lane.waiting() + answered == flood.logins + 1; }, "hers to wait"));
      held.release();
      auto result = hers.get_future().get();
      if (returning) {
        EXPECT_TRUE(result) << result.error().display();
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::Invalid) << "her password was checked";
      }
      const auto place = steps.place_of(returning ? user_id(*app, "ana@example.com") : her.client.key);
      ASSERT_TRUE(place);
      EXPECT_LE(*place, flood.holders) << "checks started before hers, of " << flood_waiting << " waiting";
      lane.drop_waiting();
    }
  }
}

// Junk logins from the many addresses of a few networks, each address within its own limits, while
// the hashing lane is held: the addresses of one network wait as one group, with a share of the
// room (a /48 half of it, each of its /56s a quarter; an IPv4 /24 half), and a client with nothing
// waiting takes the place of the fullest group's newest. So a new person from elsewhere still
// waits for her turn, and her login is checked once the lane goes on.
TEST(Login, JunkLoginsFromTheAddressesOfAFewNetworksLeaveANewPersonsLoginChecked) {
  constexpr int kFlood = 2000;
  struct Case {
    const char* why;
    std::string (*address)(int);
    std::string newcomer;
  } cases[] = {
      {"2,000 /64s of one /48", [](int i) { return fmt::format("2001:db8:7:{:x}::1", i); }, "2001:db8:99:1::1"},
      {"2,000 IPv4 addresses of eight /24s", [](int i) { return fmt::format("10.77.{}.{}", 1 + i / 250, 1 + i % 250); },
       "10.77.210.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestApp app;
    std::atomic<int> answered = 0;
    std::promise<ErrorKind> hers;
    Runtime runtime;  // its fibers end before what they touch goes
    lanes::Lane& lane = app->context.hashing();
    testsupport::HeldLane held(lane);
    ASSERT_TRUE(held.held());
    auto login_from = [&app](const std::string& address, const std::string& email) {
      const http::Client client = http::client_of({}, address, {});
      auto r = auth::login(*app, email, "not it", auth::Caller{client.key, client.via, client.groups});
      return r ? ErrorKind::Internal : r.error().kind();
    };
    for (int i = 0; i < kFlood; ++i)
      ASSERT_TRUE(runtime.spawn_fiber([&, i] {
        (void)login_from(c.address(i), fmt::format("junk{}@example.com", i));
        ++answered;
      }));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return lane.waiting() + answered == kFlood; }, "every junk login to wait or be answered",
        [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), answered.load()); }));
    EXPECT_LE(lane.waiting(), app->context.hashing_room());
    ASSERT_TRUE(runtime.spawn_fiber([&] {
      hers.set_value(login_from(c.newcomer, "new@example.com"));
      ++answered;
    }));
    // Hers waits, or took another's place, who was answered.
    ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() + answered == kFlood + 1; }, "hers to be settled"));
    held.release();
    EXPECT_EQ(hers.get_future().get(), ErrorKind::Invalid) << "her password was checked";
  }
}

// ---- against the real server ----

const std::regex kCookie("tr_session=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
// A device cookie: its nonce, the Unix second its time is over, and the signature.
const std::regex kDeviceCookie(
    "tr_device=[A-Za-z0-9_-]{22}\\.[0-9]+\\.[0-9a-f]{64}; Path=/login; HttpOnly; SameSite=Strict; Max-Age=7776000");

std::string signup_body(const std::string& email, const std::string& name = "Ana",
                        const std::string& password = kPassword) {
  return form_body({{"email", email}, {"name", name}, {"password", password}, {"timezone", "America/Sao_Paulo"}});
}

std::string login_body(const std::string& email, const std::string& password, const std::string& next = "") {
  return form_body({{"next", next}, {"email", email}, {"password", password}});
}

testsupport::HeaderList cookie(const std::string& token) { return {{"Cookie", "tr_session=" + token}}; }

// The CSRF token of the signed-in frame (the logout form of the navigation).
std::string csrf_of(const std::string& html) {
  std::smatch m;
  static const std::regex field(R"re(name="csrf" value="([^"]+)")re");
  return std::regex_search(html, m, field) ? m[1].str() : "";
}

TEST(AccountRoutes, SignupSetsTheExactCookieAndCreatesTheDefaults) {
  ServerProcess server;
  auto r = http_post_form(server.url(), "/signup", signup_body("Ana@Example.com"));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("location"), "/");
  const auto cookies = r.all("set-cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(std::regex_match(cookies[0], kCookie)) << cookies[0];
  EXPECT_TRUE(std::regex_match(cookies[1], kDeviceCookie)) << cookies[1];

  auto c = db::open(server.database());
  ASSERT_TRUE(c);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM users WHERE email = 'ana@example.com'"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM templates"), 3);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM folders WHERE name = 'Notas'"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM auth_sessions"), 1);

  // Signed in: the sign-up and login pages send the visitor home.
  auto token = *r.cookie("tr_session");
  EXPECT_EQ(http_get(server.url(), "/signup", cookie(token)).header("location"), "/");
  EXPECT_EQ(http_get(server.url(), "/login?next=/x", cookie(token)).header("location"), "/");
  EXPECT_EQ(http_get(server.url(), "/signup").status, 200);
}

TEST(AccountRoutes, CookiesAreSecureWithAnHttpsPublicUrl) {
  ServerProcess server(Env{{"TALLYROOM_PUBLIC_URL", "https://notes.example/"}});
  auto r = http_post_form(server.url(), "/signup", signup_body("ana@example.com"));
  ASSERT_EQ(r.status, 303) << r.body;
  std::string set = r.header("set-cookie").value_or("");
  EXPECT_TRUE(set.ends_with("; Max-Age=43200; Secure")) << set;
  auto login = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword));
  EXPECT_TRUE(login.header("set-cookie").value_or("").ends_with("; Secure"));
  auto out = http_post_form(server.url(), "/logout", "");
  EXPECT_EQ(out.header("set-cookie"), "tr_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

TEST(AccountRoutes, SignupRefusalsRefillTheForm) {
  ServerProcess server;
  ASSERT_EQ(http_post_form(server.url(), "/signup", signup_body("ana@example.com")).status, 303);
  struct Case {
    std::string name, body;
    long status;
    std::string text;
  } cases[] = {
      {"duplicate in capitals", signup_body("ANA@example.com", "Outra Ana"), 409,
       "Já existe uma conta com esse e-mail. Entre com ela."},
      {".local address", signup_body("me@studio.local", "Outra Ana"), 422, "Use um e-mail válido."},
      {"short password", signup_body("new@example.com", "Outra Ana", "short"), 422,
       "Use uma senha com pelo menos 12 caracteres."},
  };
  for (const auto& c : cases) {
    auto r = http_post_form(server.url(), "/signup", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("set-cookie"), std::nullopt) << c.name;
    EXPECT_NE(r.body.find("role=\"alert\"><span aria-hidden=\"true\">!</span> " + c.text + "</p>"), std::string::npos)
        << c.name;
    EXPECT_NE(r.body.find("value=\"Outra Ana\""), std::string::npos) << c.name;
    EXPECT_NE(r.body.find("name=\"timezone\" value=\"America/Sao_Paulo\""), std::string::npos);
  }
  auto c = db::open(server.database());
  EXPECT_EQ(count(*c, "SELECT count(*) FROM users"), 1);
}

// Sign-ups from one address are one client's, whatever X-Forwarded-For says: with no proxy named,
// the header is never believed. The refusal keeps the form filled.
TEST(AccountRoutes, SignupsUnderChangingForwardedHeadersFromOnePeerAreOneClient) {
  ServerProcess server;
  auto post = [&](const std::string& xff, const std::string& email, const std::string& from = "127.0.0.1") {
    return http_call(server.url(), testsupport::HttpRequest{"POST",
                                                            "/signup",
                                                            {{"Content-Type", "application/x-www-form-urlencoded"},
                                                             {"X-Forwarded-For", xff}},
                                                            signup_body(email),
                                                            from});
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post(fmt::format("198.51.100.{}", i), "bad").status, 422) << i;
  auto limited = post("192.0.2.77", "refill@example.com");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find("Muitas tentativas. Espere um pouco e tente de novo."), std::string::npos);
  EXPECT_NE(limited.body.find("value=\"refill@example.com\""), std::string::npos);
  EXPECT_NE(limited.body.find(R"(name="name" value="Ana" required maxlength="80" autocomplete="name" autofocus )"
                              R"(aria-invalid="true" aria-describedby="form-error"></label>)"),
            std::string::npos)
      << "a refusal that names no field marks the first";
  EXPECT_EQ(post("192.0.2.77", "bad", "127.0.0.2").status, 422) << "another address has its own window";
}

// Behind a proxy the operator named, each forwarded client has its own window, and what a client
// writes in front of the address the proxy appended changes nothing.
TEST(AccountRoutes, ATrustedProxysForwardedClientsAreLimitedEachAlone) {
  ServerProcess server(Env{{"TALLYROOM_TRUSTED_PROXIES", "127.0.0.1"}});
  auto post = [&](const std::string& xff, const std::string& email) {
    return http_post_form(server.url(), "/signup", signup_body(email), {{"X-Forwarded-For", xff}});
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post(fmt::format("198.51.100.{}, 203.0.113.5", i), "bad").status, 422) << i;
  EXPECT_EQ(post("192.0.2.77, 203.0.113.5", "bad").status, 429) << "the same client behind the proxy";
  EXPECT_EQ(post("203.0.113.6", "bad").status, 422) << "another client behind the proxy";
}

// Thirty junk logins from one address without the header use up that address's window only: a
// person at another address logs in.
TEST(AccountRoutes, JunkLoginsWithoutAHeaderLeaveAnotherDirectClientsLoginOpen) {
  ServerProcess server;
  ASSERT_EQ(http_call(server.url(), testsupport::HttpRequest{"POST",
                                                             "/signup",
                                                             {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                             signup_body("ana@example.com"),
                                                             "127.0.0.2"})
                .status,
            303);
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(http_post_form(server.url(), "/login", login_body(fmt::format("junk{}@example.com", i), "not it")).status,
              422)
        << i;
  EXPECT_EQ(http_post_form(server.url(), "/login", login_body("other@example.com", "not it")).status, 429)
      << "the flood's own address is limited";
  auto ana = http_call(server.url(), testsupport::HttpRequest{"POST",
                                                              "/login",
                                                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                              login_body("ana@example.com", kPassword),
                                                              "127.0.0.2"});
  EXPECT_EQ(ana.status, 303) << ana.body;
}

TEST(AccountRoutes, LoginWrongPasswordRateLimitAndSafeNext) {
  ServerProcess server;
  // The sign-up counts no try: it signs its new account in itself.
  ASSERT_EQ(http_post_form(server.url(), "/signup", signup_body("ana@example.com")).status, 303);

  auto evil = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword, "//evil.example"));
  EXPECT_EQ(evil.status, 303);  // attempt 1
  EXPECT_EQ(evil.header("location"), "/");
  EXPECT_TRUE(std::regex_match(evil.header("set-cookie").value_or(""), kCookie));

  auto local = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword, "/meetings/x?ok=1"));
  EXPECT_EQ(local.header("location"), "/meetings/x?ok=1");  // attempt 2

  for (int attempt = 3; attempt <= 8; ++attempt) {
    auto wrong = http_post_form(server.url(), "/login", login_body(" ANA@example.com", "wrong password!", "/a\"b&c"));
    EXPECT_EQ(wrong.status, 422) << attempt;
    EXPECT_EQ(wrong.header("set-cookie"), std::nullopt);
    EXPECT_NE(wrong.body.find("E-mail ou senha não conferem."), std::string::npos);
    EXPECT_NE(wrong.body.find("value=\" ANA@example.com\""), std::string::npos) << "the e-mail as typed";
    EXPECT_NE(wrong.body.find(R"(name="next" value="/a&quot;b&amp;c")"), std::string::npos);
    EXPECT_EQ(wrong.body.find("wrong password!"), std::string::npos) << "never prefilled";
    EXPECT_NE(wrong.body.find(R"(autocomplete="current-password" required maxlength="200" autofocus )"
                              R"(aria-invalid="true" aria-describedby="form-error"></label><p class="field-error")"),
              std::string::npos)
        << "the password, typed again, is the field the reason describes";
  }
  auto ninth = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.header("set-cookie"), std::nullopt);
  EXPECT_NE(ninth.body.find("Muitas tentativas. Espere um pouco e tente de novo."), std::string::npos);
}

TEST(AccountRoutes, LoginPageShowsTheExpiryWarningAndKeepsASafeNext) {
  ServerProcess server;
  auto plain = http_get(server.url(), "/login");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("Sua sessão expirou"), std::string::npos);
  EXPECT_NE(plain.body.find(R"(name="next" value="/")"), std::string::npos);
  auto expired = http_get(server.url(), "/login?expired=&next=%2Fmeetings%2Fabc");
  EXPECT_NE(expired.body.find("Sua sessão expirou. Entre de novo para continuar de onde parou."), std::string::npos);
  EXPECT_NE(expired.body.find(R"(name="next" value="/meetings/abc")"), std::string::npos);
  auto evil = http_get(server.url(), "/login?next=https%3A%2F%2Fevil.example");
  EXPECT_NE(evil.body.find(R"(name="next" value="/")"), std::string::npos);
}

TEST(AccountRoutes, ForeignOriginCannotSignInOrUp) {
  ServerProcess server;
  testsupport::HeaderList foreign{{"Origin", "https://evil.example"}};
  auto up = http_post_form(server.url(), "/signup", signup_body("ana@example.com"), foreign);
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(up.header("set-cookie"), std::nullopt);
  EXPECT_NE(up.body.find("Este formulário expirou. Recarregue a página e tente de novo."), std::string::npos);

  testsupport::HeaderList own{{"Origin", server.url()}};
  ASSERT_EQ(http_post_form(server.url(), "/signup", signup_body("ana@example.com"), own).status, 303);
  auto in = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword), foreign);
  EXPECT_EQ(in.status, 403);
  EXPECT_EQ(in.header("set-cookie"), std::nullopt);
  EXPECT_EQ(http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword), own).status, 303);
  EXPECT_EQ(http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword)).status, 303);
}

TEST(AccountRoutes, LogoutNeedsTheTokenAndTheOwnOrigin) {
  ServerProcess server;
  auto up = http_post_form(server.url(), "/signup", signup_body("ana@example.com"));
  std::string token = *up.cookie("tr_session");
  auto page = http_get(server.url(), "/nope", cookie(token));  // the signed-in frame
  EXPECT_EQ(page.status, 404);
  std::string csrf = csrf_of(page.body);
  ASSERT_EQ(csrf.size(), 32u);
  EXPECT_NE(page.body.find("<a href=\"/settings\">Ajustes</a>"), std::string::npos);

  const std::string cleared = "tr_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  struct Refused {
    std::string name;
    testsupport::HeaderList headers;
    std::string body;
  } refused[] = {
      {"wrong token", cookie(token), form_body({{"csrf", csrf.substr(0, 31) + (csrf.back() == 'x' ? "y" : "x")}})},
      {"no token field", cookie(token), ""},
      {"foreign origin",
       {{"Cookie", "tr_session=" + token}, {"Origin", "https://evil.example"}},
       form_body({{"csrf", csrf}})},
  };
  for (const auto& c : refused) {
    auto r = http_post_form(server.url(), "/logout", c.body, c.headers);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_NE(r.body.find("<p>Este formulário expirou.</p>"), std::string::npos) << c.name;
    EXPECT_EQ(r.header("set-cookie"), std::nullopt) << c.name;
    EXPECT_EQ(http_get(server.url(), "/login", cookie(token)).status, 303) << c.name << ": the session is kept";
  }

  auto out = http_post_form(server.url(), "/logout", form_body({{"csrf", csrf}}), cookie(token));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("location"), "/login");
  EXPECT_EQ(out.header("set-cookie"), cleared);
  EXPECT_EQ(http_get(server.url(), "/login", cookie(token)).status, 200) << "the session is gone";

  auto anonymous = http_post_form(server.url(), "/logout", "");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("set-cookie"), cleared);
}

TEST(AccountRoutes, AnExpiredSessionIsNotASession) {
  ServerProcess server;
  auto up = http_post_form(server.url(), "/signup", signup_body("ana@example.com"));
  std::string token = *up.cookie("tr_session");
  {
    auto c = db::open(server.database());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("UPDATE auth_sessions SET expires_at = '2020-01-01T00:00:00.000Z'"));
  }
  EXPECT_EQ(http_get(server.url(), "/login", cookie(token)).status, 200);
  auto page = http_get(server.url(), "/nope", cookie(token));
  EXPECT_EQ(page.body.find("action=\"/logout\""), std::string::npos) << "no signed-in frame";
}

TEST(AccountRoutes, EmbeddedStartIsNotFoundWithoutAConfiguredToken) {
  ServerProcess server(Env{{"TALLYROOM_EMBED_TOKEN", "too-short-to-count"}});
  for (int i = 0; i < 31; ++i) {
    auto r = http_get(server.url(), "/embed/start?token=too-short-to-count");
    ASSERT_EQ(r.status, 404) << i << ": the limit is never touched";
    EXPECT_NE(r.body.find("<h1>Não encontrado</h1>"), std::string::npos);
  }
}

TEST(AccountRoutes, EmbeddedStartChecksTheTokenAndSignsInTheLocalUser) {
  const std::string token = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ServerProcess server(Env{{"TALLYROOM_EMBED_TOKEN", token}, {"TALLYROOM_TIMEZONE", "Europe/Lisbon"}});
  int starts = 0;
  for (std::string wrong :
       {std::string(), token.substr(0, token.size() - 1), token.substr(0, token.size() - 1) + "E", token + "x"}) {
    auto r = http_get(server.url(), "/embed/start?token=" + wrong);
    ++starts;
    EXPECT_EQ(r.status, 404) << wrong;
    EXPECT_EQ(r.header("set-cookie"), std::nullopt);
  }
  EXPECT_EQ(http_get(server.url(), "/embed/start").status, 404);
  ++starts;

  auto ok = http_get(server.url(), "/embed/start?token=" + token);
  ++starts;
  ASSERT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(ok.header("location"), "/");
  EXPECT_TRUE(std::regex_match(ok.header("set-cookie").value_or(""), kCookie));
  auto session = *ok.cookie("tr_session");
  auto page = http_get(server.url(), "/nope", cookie(session));
  EXPECT_NE(page.body.find("<a href=\"/settings\">Ajustes</a>"), std::string::npos) << "signed in";
  EXPECT_EQ(page.body.find("action=\"/logout\""), std::string::npos) << "the local user cannot sign out";
  EXPECT_NE(page.body.find("id=\"shortcuts\""), std::string::npos);

  EXPECT_EQ(http_get(server.url(), "/embed/start?token=" + token).status, 303);
  ++starts;
  {
    auto c = db::open(server.database());
    ASSERT_TRUE(c);
    EXPECT_EQ(count(*c, "SELECT count(*) FROM users WHERE email = ?1 AND timezone = 'Europe/Lisbon'",
                    {auth::LOCAL_USER_EMAIL}),
              1);
    EXPECT_EQ(count(*c, "SELECT count(*) FROM audit_events WHERE action = 'account.created' AND detail = 'embedded'"),
              1);
    EXPECT_EQ(count(*c, "SELECT count(*) FROM auth_sessions"), 2);
  }
  // Nobody can sign up as, or next to, the local user.
  EXPECT_EQ(http_post_form(server.url(), "/signup", signup_body(std::string(auth::LOCAL_USER_EMAIL))).status, 422);

  // 30 starts a minute from all clients together, wrong guesses included.
  for (; starts < 30; ++starts) http_get(server.url(), "/embed/start?token=guess", {{"X-Forwarded-For", "10.0.0.1"}});
  auto limited = http_get(server.url(), "/embed/start?token=" + token);
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find("<p>Muitas tentativas.</p>"), std::string::npos);
  EXPECT_NE(limited.body.find("<h1>Devagar</h1>"), std::string::npos);
  EXPECT_EQ(limited.header("set-cookie"), std::nullopt);
}

// A form posted from `from`, the address of the request's connection.
testsupport::HttpResponse form_from(testsupport::RouteClient& client, const std::string& path, const std::string& body,
                                    const std::string& from) {
  return testsupport::http_call(
      client,
      testsupport::HttpRequest{"POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}}, body, from});
}

// Clients with many addresses flood the sign-up form with junk, more new keys than the limiter
// has room for one kind: the e-mail locked out of logging in stays locked out.
TEST(AccountRoutes, ALoginLockoutOutlastsAFloodOfSignupsFromNewAddresses) {
  testsupport::RouteClient server;
  ASSERT_EQ(testsupport::http_post_form(server, "/signup", signup_body("ana@example.com")).status, 303);
  for (int attempt = 1; attempt <= 8; ++attempt)
    ASSERT_EQ(testsupport::http_post_form(server, "/login", login_body("ana@example.com", "wrong password!")).status,
              422)
        << attempt;
  ASSERT_EQ(testsupport::http_post_form(server, "/login", login_body("ana@example.com", kPassword)).status, 429);

  const std::string junk = form_body({{"email", "x"}});
  struct Quiet {  // no request line for each of the junk sign-ups
    Quiet() { logging::set_filter(*logging::Filter::parse("warn")); }
    ~Quiet() { logging::init(); }
  } quiet;
  for (std::size_t i = 0; i < Limiter::kMaxKeysPerKind + 1000; ++i) {
    const std::string address = fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    auto r = form_from(server, "/signup", junk, address);
    ASSERT_EQ(r.status, 422) << "sign-up from " << address;
  }
  auto after = testsupport::http_post_form(server, "/login", login_body("ana@example.com", "wrong password!"));
  EXPECT_EQ(after.status, 429) << "the wrong password was checked again";
}

// Clients with many addresses have used up their login and sign-up windows, as many as the
// limiter has room for of each kind: a new client still logs in with the right password and signs
// up, while the e-mail locked out of logging in stays locked out.
TEST(AccountRoutes, AFloodOfRefusingClientWindowsShutsNoNewcomerOutAndKeepsTheEmailLockout) {
  testsupport::RouteClient server;
  ASSERT_EQ(testsupport::http_post_form(server, "/signup", signup_body("ana@example.com")).status, 303);
  ASSERT_EQ(form_from(server, "/signup", signup_body("bia@example.com", "Bia"), "203.0.113.9").status, 303);
  for (int attempt = 1; attempt <= 8; ++attempt)
    (void)form_from(server, "/login", login_body("bia@example.com", "wrong password!"), "203.0.113.9");

  // The flood, as the limiter saw it: each junk client's windows spent at the routes' limits.
  Limiter& limiter = server.app().limiter;
  for (std::size_t i = 0; i < Limiter::kMaxKeysPerKind; ++i) {
    const std::string address = fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    for (int call = 0; call <= 30; ++call) (void)limiter.check("login-client:" + address, 30, 600, server.app().now());
    for (int call = 0; call <= 10; ++call) (void)limiter.check("signup:" + address, 10, 3600, server.app().now());
  }
  ASSERT_FALSE(limiter.check("login-client:10.0.0.0", 30, 600, server.app().now())) << "a junk client is refused";

  auto ana = form_from(server, "/login", login_body("ana@example.com", kPassword), "198.51.100.20");
  EXPECT_EQ(ana.status, 303) << ana.body;
  EXPECT_TRUE(std::regex_match(ana.header("set-cookie").value_or(""), kCookie));
  auto carla = form_from(server, "/signup", signup_body("carla@example.com", "Carla"), "198.51.100.21");
  EXPECT_EQ(carla.status, 303) << carla.body;
  auto bia = form_from(server, "/login", login_body("bia@example.com", kPassword), "198.51.100.22");
  EXPECT_EQ(bia.status, 429) << "the e-mail lockout holds for a new client too";
}

// Through the forms: the device cookie that sign-up left lets its holder's right password in
// while guesses from elsewhere keep the e-mail locked for everyone else.
TEST(AccountRoutes, TheDeviceCookieOfASignupLetsItsHolderInPastALockout) {
  testsupport::RouteClient server;
  auto up = form_from(server, "/signup", signup_body("ana@example.com"), "198.51.100.7");
  ASSERT_EQ(up.status, 303);
  const auto device = up.cookie("tr_device");
  ASSERT_TRUE(device && !device->empty());
  for (int attempt = 1; attempt <= 8; ++attempt)
    (void)form_from(server, "/login", login_body("ana@example.com", "wrong password!"),
                    fmt::format("10.9.0.{}", attempt));
  EXPECT_EQ(form_from(server, "/login", login_body("ana@example.com", kPassword), "198.51.100.7").status, 429);

  auto in =
      testsupport::http_call(server, testsupport::HttpRequest{"POST",
                                                              "/login",
                                                              {{"Content-Type", "application/x-www-form-urlencoded"},
                                                               {"Cookie", "tr_device=" + *device}},
                                                              login_body("ana@example.com", kPassword),
                                                              "198.51.100.8"});
  EXPECT_EQ(in.status, 303) << in.body;
  const auto cookies = in.all("set-cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(std::regex_match(cookies[0], kCookie)) << cookies[0];
  EXPECT_TRUE(std::regex_match(cookies[1], kDeviceCookie)) << cookies[1];
}

// A person signs up from an address whose logins of the window are spent (thirty, as the limiter
// saw them: an office behind one NAT, say): the account is made and she is signed in, with her
// session and device cookies. The sign-up's answer is what happened: it counts no login, and is
// never a refusal after the account was made.
TEST(AccountRoutes, ASignupFromAClientWhoseLoginsAreSpentIsSignedIn) {
  testsupport::RouteClient server;
  const std::string from = "198.51.100.30";
  for (int call = 0; call <= 30; ++call)
    (void)server.app().limiter.check("login-client:" + from, 30, 600, server.app().now());
  ASSERT_EQ(form_from(server, "/login", login_body("x@example.com", "not it"), from).status, 429);

  auto up = form_from(server, "/signup", signup_body("nova@example.com", "Nova"), from);
  ASSERT_EQ(up.status, 303) << up.body;
  const auto cookies = up.all("set-cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(std::regex_match(cookies[0], kCookie)) << cookies[0];
  EXPECT_TRUE(std::regex_match(cookies[1], kDeviceCookie)) << cookies[1];
  auto session = auth::session(server.app(), up.cookie("tr_session").value_or(""));
  ASSERT_TRUE(session) << "the cookie's session resolves";
  EXPECT_EQ(session->email, "nova@example.com");
  EXPECT_EQ(count(server.app(), "SELECT count(*) FROM audit_events WHERE action = 'session.created'"), 1);
}

}  // namespace
