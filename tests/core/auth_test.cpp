// Accounts in process: sessions, login, logout, sign-up and the embedded session, with a manual
// clock or through the route table (the same against the real server: routes/accounts_test.cpp).
//
// Covers src/core/auth.cpp.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/auth.hpp"
#include "routes/helpers.hpp"
#include "runtime/context.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "support/account_rows.hpp"
#include "support/held_lane.hpp"
#include "support/login_caller.hpp"
#include "support/route_client.hpp"
#include "support/support.hpp"
#include "web/http.hpp"

using base::ErrorKind;
using base::Result;
using runtime::Context;
using runtime::Runtime;

namespace {

using namespace std::chrono_literals;
using testsupport::count;
using testsupport::From;
using testsupport::kPassword;
using testsupport::TestApp;

std::string user_id(app::App& app, const std::string& email) {
  auto c = app.conn();
  auto row = c->query_one("SELECT id FROM users WHERE email = ?1", {email});
  return row ? row->text(0) : "";
}

// ---- in process ----

TEST(Session, ValidUntilOneMillisecondBeforeItsExpiry) {
  TestApp app;
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  auto token = auth::login(app->accounts(), "ana@example.com", kPassword, "local");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  auto s = auth::session(app->store(), *token);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->email, "ana@example.com");
  EXPECT_EQ(s->display_name, "Ana");
  EXPECT_EQ(s->csrf.size(), 32u);
  EXPECT_TRUE(s->delete_audio_after_transcript);
  EXPECT_EQ(s->retention_days, std::nullopt);

  app.clock->advance(std::chrono::hours(12) - 1ms);
  EXPECT_TRUE(auth::session(app->store(), *token));
  app.clock->advance(1ms);
  EXPECT_EQ(auth::session(app->store(), *token).error().kind(), ErrorKind::SessionExpired);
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

  EXPECT_EQ(auth::session(app->store(), "not-a-token").error().kind(), ErrorKind::Unauthenticated);
  auto current = http::current(*app, http::Headers{});
  EXPECT_EQ(current.error().kind(), ErrorKind::Unauthenticated);
}

// A session is kept once read (a person's pages do not each ask the database), and what ends it
// ends it at once all the same: the logout of its token, or the deletion of its account's row,
// each committed the moment before the next page; another token of the account still holds.
TEST(Session, OneThatEndsIsNoSessionAtOnceThoughJustRead) {
  TestApp app;
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  const std::string first = *auth::login(app->accounts(), "ana@example.com", kPassword, "local");
  const std::string second = *auth::login(app->accounts(), "ana@example.com", kPassword, "local");
  ASSERT_TRUE(auth::session(app->store(), first));
  ASSERT_TRUE(auth::session(app->store(), second));
  ASSERT_TRUE(auth::logout(app->store(), first));
  EXPECT_EQ(auth::session(app->store(), first).error().kind(), ErrorKind::Unauthenticated);
  EXPECT_TRUE(auth::session(app->store(), second));
  {
    auto c = app->conn();
    ASSERT_TRUE(c->execute("DELETE FROM auth_sessions"));
  }
  EXPECT_EQ(auth::session(app->store(), second).error().kind(), ErrorKind::Unauthenticated);
}

TEST(Session, AnExpiryThatDoesNotParseIsExpired) {
  TestApp app;
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  auto token = *auth::login(app->accounts(), "ana@example.com", kPassword, "local");
  {
    auto c = app->conn();
    ASSERT_TRUE(c->execute("UPDATE auth_sessions SET expires_at = 'tomorrow'"));
  }
  EXPECT_EQ(auth::session(app->store(), token).error().kind(), ErrorKind::SessionExpired);
}

TEST(Login, NormalisesTheEmailAndCountsEveryAttempt) {
  TestApp app;
  ASSERT_TRUE(auth::signup(app->accounts(), "Ana@Example.com", "Ana", kPassword, "UTC"));
  EXPECT_TRUE(auth::login(app->accounts(), "  ANA@example.COM ", kPassword, "a"));
  for (int i = 2; i <= 8; ++i) {
    auto r = auth::login(app->accounts(), i % 2 ? "ana@example.com" : " Ana@Example.Com", "wrong password!", "a");
    EXPECT_EQ(r.error(), base::AppError::invalid("E-mail ou senha não conferem.")) << i;
  }
  auto ninth = auth::login(app->accounts(), "ana@example.com", kPassword, "b");
  EXPECT_EQ(ninth.error().kind(), ErrorKind::TooManyRequests);
  app.clock->advance(601s);
  EXPECT_TRUE(auth::login(app->accounts(), "ana@example.com", kPassword, "b")) << "a new window";
}

TEST(Login, ThirtyAttemptsPerClientAcrossEmails) {
  TestApp app;
  for (int i = 1; i <= 30; ++i) {
    auto r = auth::login(app->accounts(), "nobody" + std::to_string(i) + "@example.com", "x", "client-1");
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << i;
  }
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(auth::login(app->accounts(), "other@example.com", "x", "client-1").error().kind(),
              ErrorKind::TooManyRequests);
  // A client over its limit adds nothing to the e-mail's count (nor new e-mails to the limiter).
  EXPECT_EQ(auth::login(app->accounts(), "other@example.com", "x", "client-2").error().kind(), ErrorKind::Invalid);
}

// Twelve posts of a person's e-mail with wrong guesses, each from an address of its own, wait for
// the hashing lane (every thread of which the test holds); their clients all leave before their
// turn. None of them counted a try of the e-mail, so her right password, posted next, is checked
// and signs her in.
TEST(Login, PostsWhoseClientsLeftBeforeTheirCheckCountNoTryOfTheEmail) {
  TestApp app;
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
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
              auth::login(app->accounts(), "ana@example.com", fmt::format("guess {}", i), fmt::format("10.0.0.{}", i)));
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
  auto token = auth::login(app->accounts(), "ana@example.com", kPassword, "10.1.1.1");
  EXPECT_TRUE(token) << token.error().display();
}

// A returning person's device cookie keeps her in when others' guesses have locked her e-mail out:
// her right password goes through, while the lockout holds for every client without the cookie.
// A cookie of another e-mail, a forged one, or one whose time is over counts as none. The
// device's own tries count against the device alone.
TEST(Login, ADeviceCookieOutlastsALockoutThatOthersCaused) {
  TestApp app;
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  ASSERT_TRUE(auth::signup(app->accounts(), "bia@example.com", "Bia", kPassword, "UTC"));
  const auth::Caller someone{.client = "198.51.100.1"};
  auto first = auth::login(app->accounts(), " ANA@example.com", kPassword, someone);  // ana's try 1
  ASSERT_TRUE(first) << first.error().display();
  const std::string device = first->device;
  const std::string bias_device = auth::login(app->accounts(), "bia@example.com", kPassword, someone)->device;
  auto with = [](const std::string& cookie) { return auth::Caller{.client = "203.0.113.50", .device = cookie}; };
  auto lock_out = [&] {
    for (int i = 2; i <= 9; ++i)
      (void)auth::login(app->accounts(), "ana@example.com", "a guess", fmt::format("10.9.0.{}", i));
  };
  lock_out();
  EXPECT_EQ(auth::login(app->accounts(), "ana@example.com", kPassword, someone).error().kind(),
            ErrorKind::TooManyRequests);

  auto back = auth::login(app->accounts(), "ana@example.com", kPassword, with(device));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->device.substr(0, back->device.find('.')), device.substr(0, device.find('.')))
      << "the device keeps its nonce";
  EXPECT_EQ(auth::login(app->accounts(), "ana@example.com", kPassword, with(bias_device)).error().kind(),
            ErrorKind::TooManyRequests)
      << "another account's cookie is none";

  // A new window: the device's wrong guesses are the device's, not the e-mail's.
  app.clock->advance(601s);
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(auth::login(app->accounts(), "ana@example.com", "a guess", with(device)).error().kind(),
              ErrorKind::Invalid)
        << i;
  EXPECT_EQ(auth::login(app->accounts(), "ana@example.com", kPassword, with(device)).error().kind(),
            ErrorKind::TooManyRequests)
      << "the device is locked out";
  EXPECT_TRUE(auth::login(app->accounts(), "ana@example.com", kPassword, someone)) << "the e-mail is not";

  // Its time over, the cookie is none.
  app.clock->advance(std::chrono::seconds(auth::DEVICE_SECONDS));
  lock_out();
  EXPECT_EQ(auth::login(app->accounts(), "ana@example.com", kPassword, with(device)).error().kind(),
            ErrorKind::TooManyRequests);
}

// A device cookie is good for the account it was issued to, and no other: with ana's e-mail locked
// out by others' guesses, her right password goes through with her own cookie, and with none of
// these, each of which counts as no cookie. An account whose e-mail may hold ':' after its '@'
// ("ana@example.com:x") must not lend its cookies to "ana@example.com".
TEST(Login, ADeviceCookieIsGoodForTheAccountItWasIssuedToAlone) {
  TestApp app;
  for (const char* email : {"ana@example.com", "bia@example.com", "ana@example.com:x"})
    ASSERT_TRUE(auth::signup(app->accounts(), email, "Pessoa", kPassword, "UTC")) << email;
  const auth::Caller someone{.client = "198.51.100.1"};
  auto cookie_of = [&](const char* email) {
    auto in = auth::login(app->accounts(), email, kPassword, someone);
    return in ? in->device : std::string("(" + in.error().display() + ")");
  };
  const std::string own = cookie_of("ana@example.com");  // ana's try 1
  // The same database under another data key, whose device key differs; then under its own again.
  app.remake([](app::AppParts& parts) { parts.key[0] ^= 0x5a; });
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
  for (int i = 3; i <= 10; ++i)
    (void)auth::login(app->accounts(), "ana@example.com", "a guess", fmt::format("10.9.0.{}", i));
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
    EXPECT_EQ(auth::login(app->accounts(), "ana@example.com", kPassword, with(c.cookie)).error().kind(),
              ErrorKind::TooManyRequests)
        << c.why << ": " << c.cookie;
  auto in = auth::login(app->accounts(), "ana@example.com", kPassword, with(own));
  EXPECT_TRUE(in) << "her own cookie: " << in.error().display();

  // Her account deleted and the e-mail signed up again: the old cookie is not the new account's.
  {
    auto c = app->conn();
    ASSERT_TRUE(c->execute("DELETE FROM users WHERE email = 'ana@example.com'"));
  }
  app.clock->advance(601s);
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana de novo", kPassword, "UTC"));
  for (int i = 1; i <= 8; ++i)
    (void)auth::login(app->accounts(), "ana@example.com", "a guess", fmt::format("10.9.1.{}", i));
  EXPECT_EQ(auth::login(app->accounts(), "ana@example.com", kPassword, with(own)).error().kind(),
            ErrorKind::TooManyRequests)
      << "a cookie of the deleted account";
}

TEST(Login, PurgesSessionsExpiredMoreThanSevenDaysAgoAndKeepsOthers) {
  TestApp app;
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  auto old_token = *auth::login(app->accounts(), "ana@example.com", kPassword, "local");
  app.clock->advance(std::chrono::hours(12) + std::chrono::days(6));
  auto recent_token = *auth::login(app->accounts(), "ana@example.com", kPassword, "local");  // old expired 6 days ago
  EXPECT_EQ(count(*app, "SELECT count(*) FROM auth_sessions"), 2);
  app.clock->advance(std::chrono::days(2));  // old expired 8 days ago, recent 1.5 days ago
  auto third = *auth::login(app->accounts(), "ana@example.com", kPassword, "local");
  EXPECT_EQ(count(*app, "SELECT count(*) FROM auth_sessions WHERE token_hash = ?1", {crypto::sha256_hex(old_token)}),
            0);
  EXPECT_EQ(count(*app, "SELECT count(*) FROM auth_sessions WHERE token_hash = ?1", {crypto::sha256_hex(recent_token)}),
            1);
  EXPECT_EQ(count(*app, "SELECT count(*) FROM audit_events WHERE action = 'session.created' AND detail = ''"), 3);

  // Logging out of one session leaves the others.
  auto fourth = *auth::login(app->accounts(), "ana@example.com", kPassword, "local");
  EXPECT_NE(auth::session(app->store(), third)->csrf, auth::session(app->store(), fourth)->csrf);
  ASSERT_TRUE(auth::logout(app->store(), third));
  EXPECT_EQ(auth::session(app->store(), third).error().kind(), ErrorKind::Unauthenticated);
  EXPECT_TRUE(auth::session(app->store(), fourth));
  EXPECT_TRUE(auth::logout(app->store(), "never-issued"));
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
    auto r = auth::signup(app->accounts(), c.email, c.display, c.password, c.zone);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(r.error().field(), c.field) << c.name;
  }
  EXPECT_EQ(count(*app, "SELECT count(*) FROM users"), 0);
}

TEST(Signup, StoresTheNormalisedAccountWithItsDefaults) {
  TestApp app;
  auto id = auth::signup(app->accounts(), "  Ana.Souza@Example.COM ", "  Ana   Souza ", "áéíóúâêôãõçà",
                         "  America/Sao_Paulo ");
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
  EXPECT_TRUE(auth::signup(app->accounts(), "a@example.com", "A", "abcdefghijkl", ""));
  EXPECT_TRUE(auth::signup(app->accounts(), "b@example.com", "B", std::string(200, 'p'), "UTC"));
  auto c = app->conn();
  EXPECT_EQ(count(*c, "SELECT count(*) FROM users WHERE email = 'a@example.com' AND timezone = 'UTC'"), 1);
}

TEST(Signup, ASecondAccountWithTheSameAddressInOtherCapitalsConflicts) {
  TestApp app;
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  auto again = auth::signup(app->accounts(), "ANA@example.com", "Ana", kPassword, "UTC");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            base::AppError::conflict("Já existe uma conta com esse e-mail. Entre com ela.").about("email"));
  EXPECT_EQ(count(*app, "SELECT count(*) FROM users"), 1);
  EXPECT_EQ(count(*app, "SELECT count(*) FROM templates"), 3);
}

TEST(EmbeddedSession, CreatesTheLocalUserOnceThenOnlySessions) {
  testsupport::TempDir dir;
  core::Config config = testsupport::default_config(dir.path());
  config.timezone = "  Europe/Lisbon ";
  TestApp app(config);
  auto first = auth::embedded_session(app->accounts());
  ASSERT_TRUE(first) << first.error().detail();
  auto second = auth::embedded_session(app->accounts());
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
  core::Config config = testsupport::default_config(dir.path());
  config.timezone = "Not/AZone";
  TestApp app(config);
  ASSERT_TRUE(auth::embedded_session(app->accounts()));
  EXPECT_EQ(count(*app, "SELECT count(*) FROM users WHERE timezone = 'UTC'"), 1);
  // No password can sign the local user in.
  EXPECT_FALSE(auth::login(app->accounts(), std::string(auth::LOCAL_USER_EMAIL), "", "local"));
}

// A flood of logins from the addresses of one IPv6 /64 is one client: its thirty tries of ten
// minutes are spent by the whole /64, and nothing else caps what it holds of the hashing lane
// (held by the test): its logins wait as long as the room has places (here 10), and the rest are
// answered at once with the server's busy sentence, the /64 being the heaviest there is. A login
// from another /64 of the same /48 takes the place of the flood's newest, which is told the same.
TEST(Login, AFloodFromOneSlash64FillsTheRoomAndGivesWayToAnother) {
  TestApp app;
  constexpr int kFlood = 100;
  std::vector<std::promise<ErrorKind>> answers(kFlood);
  std::atomic<int> answered = 0;
  // The fibers end (the runtime waits for them) before what they fill goes.
  Runtime runtime;
  app->context.hold_hashing_within(40);
  const std::size_t room = app->context.hashing_room();
  ASSERT_EQ(room, 10u);
  lanes::Lane& lane = app->context.hashing();
  testsupport::HeldLane held(lane);
  ASSERT_TRUE(held.held());
  auto login_from = [&app](const std::string& address, const std::string& email) {
    const http::Client client = http::client_of({}, address, {});
    auto r = auth::login(app->accounts(), email, "not it", auth::Caller{client.key, client.via, client.path});
    return r ? ErrorKind::Internal : r.error().kind();
  };
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(runtime.spawn_fiber([&, i] {
      answers[i].set_value(login_from(fmt::format("2001:db8:7:7::{:x}", i + 1), fmt::format("junk{}@example.com", i)));
      ++answered;
    }));
  }
  ASSERT_TRUE(
      testsupport::eventually([&] { return lane.waiting() + answered == kFlood; }, "every login to wait or be answered",
                              [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), answered.load()); }));
  EXPECT_EQ(lane.waiting(), room) << "the flood waits as long as the room has places";
  std::promise<ErrorKind> other;
  ASSERT_TRUE(runtime.spawn_fiber([&] { other.set_value(login_from("2001:db8:7:8::1", "other@example.com")); }));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return lane.waiting() + answered == kFlood + 1; }, "another /64's login to take a place",
      [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), answered.load()); }));
  EXPECT_EQ(lane.waiting(), room);
  held.release();
  EXPECT_EQ(other.get_future().get(), ErrorKind::Invalid) << "its password was checked";
  std::map<ErrorKind, int> kinds;
  for (auto& a : answers) ++kinds[a.get_future().get()];
  EXPECT_EQ(kinds[ErrorKind::Invalid], static_cast<int>(room) - 1);
  EXPECT_EQ(kinds[ErrorKind::Busy], 30 - static_cast<int>(room) + 1);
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
    ASSERT_TRUE(auth::signup(app->accounts(), email, "Free", kPassword, "UTC"));
    const std::string client = fmt::format("198.51.100.{}", i);
    auto in = auth::login(app->accounts(), email, kPassword, auth::Caller{.client = client});
    ASSERT_TRUE(in) << in.error().display();
    cookies.push_back(in->device);
  }
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
  const std::string anas =
      auth::login(app->accounts(), "ana@example.com", kPassword, auth::Caller{.client = "192.0.2.1"})->device;
  const std::string ana_id = user_id(*app, "ana@example.com");
  lanes::Lane& lane = app->context.hashing();

  struct Answered {
    std::optional<std::size_t> place;  // where its check started, once the lane went on
    std::optional<ErrorKind> kind;     // none: it went through
    std::vector<std::string> started;  // the keys of the checks in the order they started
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
          (void)auth::login(app->accounts(), fmt::format("free{}@example.com", i), "not the password", caller);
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
    out.started = steps.started();
    if (let_go_after) lane.drop_waiting();
    return out;
  };

  const Answered newcomer = flood_then(
      [&] { return auth::login(app->accounts(), "new@example.com", "not it", auth::Caller{.client = "192.0.2.77"}); },
      "192.0.2.77", false);
  EXPECT_EQ(newcomer.kind, ErrorKind::Invalid) << "a new person's login is checked";
  EXPECT_EQ(newcomer.place, 1u) << "flood logins checked before the new person's: "
                                << fmt::format("{}", fmt::join(newcomer.started, " "));

  const Answered returning = flood_then(
      [&] {
        return auth::login(app->accounts(), "ana@example.com", kPassword,
                           auth::Caller{.client = "192.0.2.1", .device = anas});
      },
      ana_id, true);
  EXPECT_EQ(returning.kind, std::nullopt) << "her login goes through";
  EXPECT_EQ(returning.place, 0u) << "flood logins checked before the returning person's: "
                                 << fmt::format("{}", fmt::join(returning.started, " "));
}

// A churn of junk logins from 70 IPv6 /48s (six more than the hashing room's places), each /48
// sending its next (a new e-mail, from a fresh /64) as soon as its last is answered, on a lane of
// one thread that starts one check at a time as the test lets it, each time once the /48 answered
// has sent its next: a new person who logs in among them is checked within one round of the /48s
// and signed in; nobody is told the server is busy.
TEST(LoginTurns, AChurnFromSeventyNetworksLeavesANewPersonsLoginChecked) {
  TestApp app({}, Context::With::NoRuntime, Context::Sizes{.lane_threads = 1});
  ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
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
        auto r = auth::login(app->accounts(), fmt::format("junk{}-{}@example.com", n, i), "not it", from.caller());
        if (!r && r.error().kind() == ErrorKind::Busy) ++busy;
      }
    }));
  ASSERT_TRUE(steps.wait_started(1));
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kNetworks - 1; }, "every /48 to wait its turn",
                                      [&] { return fmt::format("{} waiting", lane.waiting()); }));
  const std::size_t before = steps.count();
  std::atomic<bool> answered = false;  // hers: she does not ask again
  ASSERT_TRUE(runtime.spawn_fiber([&] {
    hers.set_value(auth::login(app->accounts(), "ana@example.com", kPassword, her.caller()));
    answered = true;
  }));
  ASSERT_TRUE(testsupport::eventually([&] { return lane.waiting() == kNetworks; }, "hers to wait her turn"));
  // Each step: the check at the hook goes on, its /48 sends its next, and the lane starts the next.
  while (!steps.place_of(her.client.key)) {
    ASSERT_LE(steps.count() - before, static_cast<std::size_t>(kNetworks)) << "checks started before hers";
    const std::size_t started = steps.count();
    steps.step();
    ASSERT_TRUE(steps.wait_started(started + 1));
    // All but the one at the hook wait.
    ASSERT_TRUE(
        testsupport::eventually([&] { return lane.waiting() == kNetworks; }, "the /48 answered to send its next",
                                [&] {
                                  return fmt::format("{} waiting, {} junk logins let go, hers {}", lane.waiting(),
                                                     busy.load(), answered.load() ? "answered" : "not answered");
                                }));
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
      ASSERT_TRUE(auth::signup(app->accounts(), "ana@example.com", "Ana", kPassword, "UTC"));
      auto earlier = auth::login(app->accounts(), "ana@example.com", kPassword, From("192.0.2.1").caller());
      ASSERT_TRUE(earlier);
      std::vector<std::string> cookies;
      if (flood.logins == 80)
        for (int a = 0; a < kAccounts; ++a) {
          const std::string email = fmt::format("free{}@example.com", a);
          ASSERT_TRUE(auth::signup(app->accounts(), email, "Free", kPassword, "UTC"));
          auto in = auth::login(app->accounts(), email, kPassword,
                                From(cookie_address(2 * static_cast<std::size_t>(a))).caller());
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
            (void)auth::login(app->accounts(), fmt::format("free{}@example.com", i / 2), "not it", from.caller());
          } else {
            const From from(fmt::format("2001:db8:7:{:x}::1", i));
            (void)auth::login(app->accounts(), fmt::format("junk{}@example.com", i), "not it", from.caller());
          }
          ++answered;
        }));
      ASSERT_TRUE(testsupport::eventually(
          [&] { return lane.waiting() + answered == flood.logins; }, "the flood to wait or be answered",
          [&] { return fmt::format("{} waiting, {} answered", lane.waiting(), answered.load()); }));
      const std::size_t flood_waiting = lane.waiting();
      ASSERT_TRUE(runtime.spawn_fiber([&] {
        hers.set_value(returning ? auth::login(app->accounts(), "ana@example.com", kPassword, her.caller())
                                 : auth::login(app->accounts(), "new@example.com", "not it", her.caller()));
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
// the hashing lane is held: they fill its room, and a new person from elsewhere (another /48 of
// the flood's /32; another /24 of the flood's /16) takes the place of the newest of the network
// that holds more than hers. So she still waits for her turn, and her login is checked once the
// lane goes on.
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
      auto r = auth::login(app->accounts(), email, "not it", auth::Caller{client.key, client.via, client.path});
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
    lane.drop_waiting();  // the flood's checks left would only take the test's time
  }
}

}  // namespace
