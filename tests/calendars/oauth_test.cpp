// Google and Microsoft connections in process against a scripted stub on 127.0.0.1: the token
// call, the sign-in round trip, the refresh of access tokens and the paged event fetches.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "calendars/calendars.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "runtime/lanes.hpp"
#include "support/held_lane.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"
#include "web/router.hpp"

using base::ErrorKind;
using core::Session;

namespace {

using namespace std::chrono_literals;
using calendars::Kind;
using domain::time::stamp;
using providers::calendar::FetchWindow;

// The instant at which the tests expect the App's clock to stand; the constant does not set it.
// The stamps written out below are reckoned from it, such as 13:00 for a token that lasts 3600
// seconds.
constexpr std::string_view kNow = "2025-03-04T12:00:00.000Z";

// The rest is pasted into the object as it is, so it must be empty or begin with a comma. The
// doubled braces are fmt's way to write a single one.
std::string token_json(std::string_view access, std::string_view rest = "") {
  return fmt::format(R"({{"access_token":"{}","token_type":"Bearer"{}}})", access, rest);
}

teststub::Answer json(std::string body, int status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The query pairs of an address or a form body, decoded.
std::map<std::string, std::string> pairs_of(std::string_view text) {
  // A repeated name keeps its last value and the order is lost; names_of is there for tests that
  // care about either.
  std::map<std::string, std::string> out;
  for (auto& [k, v] : router::form_pairs(text)) out[k] = v;
  return out;
}
std::vector<std::string> names_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto& [k, v] : router::form_pairs(text)) out.push_back(k);
  return out;
}

// The base sets up an App first, then the stub starts, and only then can the constructor make the
// App again with the stub's addresses. The stub hands out pushed answers in order, one to each
// request, so a test pushes exactly as many as it expects to be asked for.
struct OAuth : ::testing::Test, testsupport::AppFixture {
  teststub::StubServer stub;
  Session ana = user("u-ana");

  OAuth() { on_stub(); }

  // The App again with both providers on the stub, and then what `more` changes of its calendars.
  void on_stub(const std::function<void(providers::calendar::CalendarSettings&)>& more = {}) {
    // The stub settings are written first on every call, so changes do not pile up: a secret
    // removed by one call is back after the next. The database outlives the new App, and tests go
    // on using rows they wrote before.
    t.remake([&](app::AppParts& parts) {
      stub_settings(parts.calendar);
      if (more) more(parts.calendar);
    });
  }

  void stub_settings(providers::calendar::CalendarSettings& settings) {
    auto& google = settings.google;
    google.auth_url = stub.url("/google/o/oauth2/v2/auth");
    google.token_url = stub.url("/google/token");
    // This base ends in a slash and the one of Graph does not. The expected paths have single
    // slashes in either case, so the joining has to cope with both.
    google.api_base = stub.url("/google/calendar/v3/");
    google.redirect_uri = "https://notes.example/oauth/google/callback";
    google.client_id = "g-id";
    google.client_secret = "g-secret";
    google.timeout = 60s;  // the stub answers at once; a loaded machine may still take seconds
    auto& microsoft = settings.microsoft;
    microsoft.authority = stub.url("/microsoft/common/oauth2/v2.0");
    microsoft.graph_base = stub.url("/microsoft/v1.0");
    microsoft.redirect_uri = "https://notes.example/oauth/microsoft/callback";
    microsoft.client_id = "m-id";
    // Microsoft works without a secret, and its token form then has no such pair. Google without a
    // secret counts as not configured.
    microsoft.client_secret.reset();
    microsoft.timeout = 60s;
  }

  // A connection of the kind with the tokens sealed for it.
  std::string connection(Kind kind, std::optional<std::string> access, std::optional<std::string> refresh,
                         std::optional<std::string> expires_at, std::optional<std::string> account = std::nullopt) {
    std::string id = app::new_id();
    auto sealed = [&](std::string_view field, const std::optional<std::string>& v) -> db::Value {
      if (!v) return db::Value();
      return calendars::seal(app().store(), id, field, *v).value();
    };
    // The rows belong to Ana and are created at the App's present time. Without an account the
    // column is NULL, which the sign-in treats as an account-less connection.
    run("INSERT INTO calendar_connections (id, owner_id, kind, label, color, account, access_cipher, refresh_cipher, "
        "expires_at, created_at) VALUES (?1, ?2, ?3, 'Agenda', 1, ?4, ?5, ?6, ?7, ?8)",
        {id, ana.id, calendars::kind_text(kind), account, sealed("access", access), sealed("refresh", refresh),
         expires_at, app().now_stamp()});
    return id;
  }

  std::optional<std::string> opened(const std::string& id, std::string_view field) {
    // A column name cannot be bound as a parameter, so it is formatted into the statement; the
    // field must be a plain name from the test, such as "access".
    db::Row r = row(fmt::format("SELECT {}_cipher FROM calendar_connections WHERE id = ?1", field), {id});
    if (r.is_null(0)) return std::nullopt;
    // Opening with this id and field is a check in itself: value() throws if the token was sealed
    // for another row or column.
    return calendars::unseal(app().store(), id, field, r.blob(0)).value();
  }

  std::string expiry(const std::string& id) {
    return row("SELECT expires_at FROM calendar_connections WHERE id = ?1", {id}).text(0);
  }

  // Starts a sign-in and returns the pairs of the sign-in address.
  std::map<std::string, std::string> start(const Session& s, std::string_view provider) {
    // This also writes a row to oauth_states. The state in the returned pairs is the only readable
    // copy, since the table keeps just its hash, so tests hand it on to the callback.
    auto address = calendars::oauth_start(app().calendars(), s, provider);
    EXPECT_TRUE(address) << (address ? "" : address.error().display());
    std::string text = address.value_or("");
    // When the start failed the text is empty: find gives npos, adding one wraps to 0, and the
    // result is an empty map. The test is marked failed but does not crash.
    return pairs_of(text.substr(text.find('?') + 1));
  }
};

// ---- the token call ----

TEST_F(OAuth, TokenLifetimeIsHeldBetweenAMinuteAndADay) {
  struct Case {
    std::string rest;
    std::optional<std::int64_t> seconds;  // nothing: an unexpected token
  };
  // The lifetime is clamped to 60 to 86400 seconds, so 30 and -5 become 60 and 100000 becomes
  // 86400. Absent or null means an hour. A fraction or a text is refused even if its value would
  // fit, and so is a refresh token that is not text.
  const Case cases[] = {
      {R"(,"expires_in":30)", 60},
      {R"(,"expires_in":-5)", 60},
      {R"(,"expires_in":100000)", 86400},
      {"", 3600},
      {R"(,"expires_in":null)", 3600},
      {R"(,"expires_in":3599,"scope":"x")", 3599},
      {R"(,"expires_in":3600.0)", std::nullopt},
      {R"(,"expires_in":"3600")", std::nullopt},
      {R"(,"refresh_token":7)", std::nullopt},
  };
  // Taken once and passed in, so that the difference checked below is exactly the lifetime.
  const auto now = app().now();
  for (const Case& c : cases) {
    stub.push(json(token_json("A", c.rest)));
    auto grant = app().calendar.google.request_token({{"grant_type", "x"}}, now);
    if (!c.seconds) {
      ASSERT_FALSE(grant) << c.rest;
      EXPECT_EQ(grant.error().message, "O Google devolveu um token inesperado.") << c.rest;
      // The call itself was answered with 200, so there is no status to report.
      EXPECT_FALSE(grant.error().status);
      continue;
    }
    ASSERT_TRUE(grant) << c.rest;
    EXPECT_EQ(grant->access_token, "A");
    EXPECT_EQ(grant->expires_at - now, std::chrono::seconds(*c.seconds)) << c.rest;
  }
}

TEST_F(OAuth, TokenCallFormAndRefusals) {
  stub.push(json(token_json("A", R"(,"refresh_token":"R")")));
  // The space in the code shows the form encoding: it has to arrive as a plus sign.
  auto grant =
      app().calendar.microsoft.request_token({{"grant_type", "authorization_code"}, {"code", "c d"}}, app().now());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->refresh_token, "R");
  auto seen = stub.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path(), "/microsoft/common/oauth2/v2.0/token");
  EXPECT_EQ(seen.header("content-type"), "application/x-www-form-urlencoded");
  // The caller's pairs come first and the client's own follow, with the scope added for Microsoft.
  // The text is compared whole, so a new pair or another order fails here.
  EXPECT_EQ(seen.body,
            "grant_type=authorization_code&code=c+d&client_id=m-id&scope=offline_access+Calendars.Read+User.Read")
      << "no secret when none is set";

  // Only the status reaches the message; the provider's own error code from the body is not
  // repeated.
  stub.push(json(R"({"error":"invalid_grant"})", 400));
  auto refused = app().calendar.google.request_token({}, app().now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().safe_message(), "O Google recusou a chamada. (HTTP 400)");

  // The answer is well-formed JSON with status 200 and is refused for its size alone.
  stub.push(json(token_json(std::string(64'000, 'a'))));
  EXPECT_EQ(app().calendar.google.request_token({}, app().now()).error().message,
            "A resposta do provedor passou do limite.");

  on_stub([](auto& settings) { settings.google.client_secret.reset(); });
  EXPECT_EQ(app().calendar.google.request_token({}, app().now()).error().message,
            "O Google Calendar não está configurado.");
  // Starting from the stub settings again gives Google its secret back, so Microsoft's missing
  // client id is the only gap now.
  on_stub([](auto& settings) { settings.microsoft.client_id.reset(); });
  EXPECT_EQ(app().calendar.microsoft.request_token({}, app().now()).error().message,
            "O Microsoft 365 não está configurado.");
  // One request for each of the three answers pushed above; the two calls without a configuration
  // ended before reaching the network.
  EXPECT_EQ(stub.count(), 3u);
}

// ---- access tokens ----

TEST_F(OAuth, StoredTokenServesWhileItHasMoreThanAMinute) {
  // 61 seconds are left, one more than the minute at which a token counts as due.
  const std::string fresh = connection(Kind::Google, "old", "R", "2025-03-04T12:01:01.000Z");
  EXPECT_EQ(calendars::access_token(app().calendars(), fresh, Kind::Google).value(), "old");
  EXPECT_EQ(stub.count(), 0u);

  struct Case {
    std::optional<std::string> access;
    std::optional<std::string> expires_at;
  };
  // A token is due with exactly 60 seconds left, and also when its expiry is missing or cannot be
  // read. In the last case the expiry is a day away, but there is no access token to go with it.
  const Case due[] = {
      {"old", "2025-03-04T12:01:00.000Z"},  // exactly a minute left
      {"old", std::nullopt},
      {"old", "soon"},
      {std::nullopt, "2025-03-05T12:00:00.000Z"},
  };
  for (const Case& c : due) {
    const std::string id = connection(Kind::Google, c.access, "R", c.expires_at);
    stub.push(json(token_json("new", R"(,"expires_in":3600)")));
    EXPECT_EQ(calendars::access_token(app().calendars(), id, Kind::Google).value(), "new")
        << c.expires_at.value_or("null");
    EXPECT_EQ(opened(id, "access"), "new");
    EXPECT_EQ(opened(id, "refresh"), "R") << "kept when the answer has none";
    // The expiry is the time of the call plus the answer's lifetime: 12:00 plus 3600 seconds.
    EXPECT_EQ(expiry(id), "2025-03-04T13:00:00.000Z");
  }
  // The fresh connection asked for nothing, so request 0 is the refresh of the first due case.
  auto form = pairs_of(stub.requests().at(0).body);
  EXPECT_EQ(names_of(stub.requests().at(0).body),
            (std::vector<std::string>{"grant_type", "refresh_token", "client_id", "client_secret"}));
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "R");
  EXPECT_EQ(form["client_secret"], "g-secret");
}

// The provider may hand out a new refresh token with any refresh. It has to be stored in place of
// R1, or the next refresh would go out with the old one. The row has no access token, which forces
// the refresh.
TEST_F(OAuth, RefreshAnswerWithARefreshTokenReplacesIt) {
  const std::string id = connection(Kind::Microsoft, std::nullopt, "R1", std::nullopt);
  stub.push(json(token_json("new", R"(,"refresh_token":"R2")")));
  EXPECT_EQ(calendars::access_token(app().calendars(), id, Kind::Microsoft).value(), "new");
  EXPECT_EQ(opened(id, "refresh"), "R2");
  EXPECT_EQ(stub.requests().at(0).path(), "/microsoft/common/oauth2/v2.0/token");
  EXPECT_EQ(pairs_of(stub.requests().at(0).body)["scope"], "offline_access Calendars.Read User.Read");
}

TEST_F(OAuth, AccessTokenFailuresWriteNothing) {
  // Expired and without a refresh token, so nothing can be asked for. The 401 in the message is
  // the App's own; the request count at the end shows that no provider sent it.
  const std::string expired = connection(Kind::Google, "old", std::nullopt, "2025-03-04T11:00:00.000Z");
  auto none = calendars::access_token(app().calendars(), expired, Kind::Google);
  EXPECT_EQ(none.error().safe_message(), "A conexão expirou. Conecte de novo. (HTTP 401)");

  // An access token sealed for another connection does not open: no refresh is tried.
  const std::string moved = connection(Kind::Google, std::nullopt, "R", std::nullopt);
  run("UPDATE calendar_connections SET access_cipher = ?1 WHERE id = ?2",
      {calendars::seal(app().store(), "other", "access", "x").value(), moved});
  EXPECT_EQ(calendars::access_token(app().calendars(), moved, Kind::Google).error().message,
            "Não consegui abrir os dados da conexão.");

  EXPECT_EQ(calendars::access_token(app().calendars(), "no-such-id", Kind::Google).error().message,
            "Conexão não encontrada.");

  // This row has all it needs to refresh, so the first failure is the provider's refusal and the
  // second the missing configuration.
  const std::string id = connection(Kind::Google, "old", "R", "2025-03-04T11:00:00.000Z");
  stub.push(json("{}", 401));
  auto refused = calendars::access_token(app().calendars(), id, Kind::Google);
  EXPECT_EQ(refused.error().safe_message(), "O Google recusou a chamada. (HTTP 401)");
  on_stub([](auto& settings) { settings.google.client_secret.reset(); });
  EXPECT_EQ(calendars::access_token(app().calendars(), id, Kind::Google).error().message,
            "O Google Calendar não está configurado.");
  // After both failures the row must hold what it was inserted with, so that a later attempt can
  // still refresh it.
  EXPECT_EQ(opened(id, "access"), "old");
  EXPECT_EQ(expiry(id), "2025-03-04T11:00:00.000Z");
  EXPECT_EQ(stub.count(), 1u);
}

// ---- the sign-in round trip ----

TEST_F(OAuth, StartStoresTheHashAndTheSealedVerifier) {
  auto q = start(ana, "google");
  ASSERT_EQ(q["state"].size(), 32u);
  db::Row r = row("SELECT state_hash, owner_id, provider, created_at, expires_at FROM oauth_states");
  // The table holds the hash of the state and not the state itself, so a look at the rows does not
  // give a value that the callback would accept.
  EXPECT_EQ(r.text(0), crypto::sha256_hex(q["state"]));
  EXPECT_EQ(r.text(1), ana.id);
  EXPECT_EQ(r.text(2), "google");
  EXPECT_EQ(r.text(3), kNow);
  // A sign-in has ten minutes, counted from its start.
  EXPECT_EQ(r.text(4), "2025-03-04T12:10:00.000Z");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // The challenge is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits, and at
  // 6 bits a character that makes 43.
  EXPECT_EQ(q["code_challenge"].size(), 43u);

  // An unknown provider name is NotFound, while a known one without its settings gets a text that
  // names other ways to connect.
  EXPECT_EQ(calendars::oauth_start(app().calendars(), ana, "outlook").error().kind(), ErrorKind::NotFound);
  on_stub([](auto& settings) { settings.google.client_secret.reset(); });
  EXPECT_EQ(calendars::oauth_start(app().calendars(), ana, "google").error().display(),
            "O login direto com o Google não está configurado neste servidor. Use o Orlim Quorla ou o endereço iCal.");
  on_stub([](auto& settings) { settings.microsoft.client_id.reset(); });
  EXPECT_EQ(calendars::oauth_start(app().calendars(), ana, "microsoft").error().display(),
            "O login direto com a Microsoft não está configurado neste servidor. Use o Orlim Quorla ou o link ICS do "
            "Outlook.");
}

TEST_F(OAuth, StartPurgesExpiredRowsAndStopsAtTwentyConnections) {
  Session bia = user("u-bia");
  // The first row expired a millisecond ago and the second expires at this very instant. The purge
  // spares the second, although a callback at the instant of expiry is already refused.
  run("INSERT INTO oauth_states (state_hash, owner_id, provider, created_at, expires_at) VALUES "
      "('gone', 'u-bia', 'google', 'x', '2025-03-04T11:59:59.999Z'), ('kept', 'u-bia', 'google', 'x', ?1)",
      {std::string(kNow)});
  // Ana's start clears away Bia's expired row: the purge does not look at the owner.
  start(ana, "microsoft");
  EXPECT_EQ(count("SELECT count(*) FROM oauth_states WHERE state_hash = 'gone'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM oauth_states WHERE state_hash = 'kept'"), 1);

  for (int i = 0; i < 19; ++i) connection(Kind::Google, "a", "r", std::nullopt, fmt::format("p{}@x.example", i));
  start(ana, "google");  // 19 may start
  connection(Kind::Google, "a", "r", std::nullopt, "p19@x.example");
  // Counted just before the refused start, to show that the limit is checked without leaving a new
  // state behind.
  const auto before = count("SELECT count(*) FROM oauth_states");
  auto refused = calendars::oauth_start(app().calendars(), ana, "google");
  EXPECT_EQ(refused.error().display(), "Você chegou a 20 calendários. Remova um antes de adicionar outro.");
  EXPECT_EQ(count("SELECT count(*) FROM oauth_states"), before);
}

TEST_F(OAuth, GoogleCallbackStoresOneConnectionPerAccount) {
  auto q = start(ana, "google");
  // The callback makes two calls, first for the token and then for the account, and the answers
  // have to be pushed in that order.
  stub.push(json(token_json("A1", R"(,"refresh_token":"R1","expires_in":3600)")));
  stub.push(json(R"({"id":"ana@example.com","summary":"Ana"})", 404));  // the status is not looked at
  // The code carries spaces and a line break around it; the form checked below must hold the
  // cleaned "4/code".
  auto id = calendars::oauth_callback(app().calendars(), ana, "google", "  4/code\n", q["state"]);
  ASSERT_TRUE(id) << id.error().display();

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto form = pairs_of(seen[0].body);
  EXPECT_EQ(names_of(seen[0].body), (std::vector<std::string>{"grant_type", "code", "redirect_uri", "code_verifier",
                                                              "client_id", "client_secret"}));
  EXPECT_EQ(form["code"], "4/code");
  EXPECT_EQ(form["redirect_uri"], "https://notes.example/oauth/google/callback");
  // This ties the two halves of the sign-in together: the verifier sent with the code has to hash
  // to the challenge that was in the address, which means it survived being sealed in the state
  // row.
  EXPECT_EQ(providers::calendar::pkce_challenge(form["code_verifier"]), q["code_challenge"]);
  EXPECT_EQ(seen[1].target, "/google/calendar/v3/calendars/primary");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer A1");

  db::Row r =
      row("SELECT kind, label, account, expires_at, synced_at, created_at, visible, last_error "
          "FROM calendar_connections WHERE id = ?1",
          {*id});
  EXPECT_EQ(r.text(0), "google");
  // A new connection is named after its account.
  EXPECT_EQ(r.text(1), "ana@example.com");
  EXPECT_EQ(r.text(2), "ana@example.com");
  EXPECT_EQ(r.text(3), "2025-03-04T13:00:00.000Z");
  EXPECT_EQ(r.text(4), kNow);
  EXPECT_EQ(r.text(5), kNow);
  EXPECT_EQ(r.i64(6), 1);
  EXPECT_TRUE(r.is_null(7));
  EXPECT_EQ(opened(*id, "access"), "A1");
  EXPECT_EQ(opened(*id, "refresh"), "R1");
  // The state serves one callback and is gone afterwards.
  EXPECT_EQ(count("SELECT count(*) FROM oauth_states"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE action = 'calendar.connected' AND detail = 'google'"), 1);

  // The same account again: the same row, new tokens, the refresh token kept, the error cleared.
  run("UPDATE calendar_connections SET last_error = 'x', label = 'Minha' WHERE id = ?1", {*id});
  // The first state is used up, so connecting again needs a start of its own.
  q = start(ana, "google");
  stub.push(json(token_json("A2")));
  stub.push(json(R"({"id":"ana@example.com"})"));
  EXPECT_EQ(calendars::oauth_callback(app().calendars(), ana, "google", "c2", q["state"]).value(), *id);
  EXPECT_EQ(count("SELECT count(*) FROM calendar_connections WHERE kind = 'google'"), 1);
  EXPECT_EQ(opened(*id, "access"), "A2");
  EXPECT_EQ(opened(*id, "refresh"), "R1");
  db::Row again = row("SELECT label, last_error FROM calendar_connections WHERE id = ?1", {*id});
  // The name the owner gave the connection is kept; a reconnection does not set it back to the
  // account.
  EXPECT_EQ(again.text(0), "Minha");
  EXPECT_TRUE(again.is_null(1));
}

// A reconnection clears the connection's last error; a read begun before it, with the old token,
// that ends after it writes its failure no more over the reconnection's state.
TEST_F(OAuth, AReadBegunBeforeAReconnectionWritesNothingOverIt) {
  // The old token lasts another day, so the read uses it at once and makes no refresh call that
  // would take one of the pushed answers.
  const std::string id = connection(Kind::Google, "OLD", "R1", "2025-03-05T12:00:00.000Z", "ana@example.com");
  run("UPDATE calendar_connections SET last_error = 'A conexão expirou. Conecte de novo.' WHERE id = ?1", {id});
  auto listed = calendars::list(app().calendars(), ana);
  ASSERT_TRUE(listed);
  auto it = std::ranges::find(*listed, id, &calendars::Connection::id);
  ASSERT_NE(it, listed->end());
  // A copy from before the reconnection, with the old error in it, as a read that began earlier
  // would hold.
  const calendars::Connection before = *it;
  auto last_error = [&] { return row("SELECT last_error FROM calendar_connections WHERE id = ?1", {id}).opt_text(0); };

  // The stub keeps this answer back until release(), which leaves the read in the middle of its
  // call while the reconnection runs from start to end.
  stub.push({.status = 401, .held = true});  // the old token's page of events
  // The read blocks on the held answer, so it needs its own thread; the test's thread carries out
  // the reconnection.
  auto older = std::async(std::launch::async, [&] {
    return calendars::sync_task(app().calendars(), ana, before, 0, calendars::Date(2024, 5, 1),
                                calendars::Date(2024, 5, 7));
  });
  // The read must have sent its request before anything else happens. Otherwise it could pick up
  // the new token, or the sign-in could be given the held 401.
  ASSERT_TRUE(testsupport::eventually([&] { return stub.count() == 1; }, "the read to ask for its events"));
  auto q = start(ana, "google");
  stub.push(json(token_json("NEW", R"(,"expires_in":3600)")));
  stub.push(json(R"({"id":"ana@example.com"})"));
  auto reconnected = calendars::oauth_callback(app().calendars(), ana, "google", "c2", q["state"]);
  ASSERT_TRUE(reconnected) << reconnected.error().display();
  EXPECT_EQ(*reconnected, id);
  EXPECT_EQ(last_error(), std::nullopt);

  // Only now does the read get its 401 and try to record the failure, after the reconnection has
  // cleared the error.
  stub.release();
  EXPECT_FALSE(older.get().outcome) << "the old token was refused";
  EXPECT_EQ(last_error(), std::nullopt) << "the read begun before the reconnection wrote its failure over it";
}

TEST_F(OAuth, StatesThatDoNotMatchAreRefusedAndDeleted) {
  const std::string google_refusal = "O retorno do Google não confere com esta sessão. Comece a conexão de novo.";
  // The same state is presented twice below: the first attempt, at the wrong provider, already
  // uses it up, so the second fails at the right one too.
  auto q = start(ana, "google");

  // Presented at Microsoft: refused with that name, and the Google row is gone too.
  auto at_microsoft = calendars::oauth_callback(app().calendars(), ana, "microsoft", "c", q["state"]);
  EXPECT_EQ(at_microsoft.error().display(),
            "O retorno da Microsoft não confere com esta sessão. Comece a conexão de novo.");
  EXPECT_EQ(calendars::oauth_callback(app().calendars(), ana, "google", "c", q["state"]).error().display(),
            google_refusal);

  Session bia = user("u-bia");
  q = start(bia, "google");
  // The state is genuine and in time; only the session differs from the one that started it.
  auto foreign = calendars::oauth_callback(app().calendars(), ana, "google", "c", q["state"]);
  EXPECT_EQ(foreign.error().kind(), ErrorKind::Forbidden);
  EXPECT_EQ(count("SELECT count(*) FROM oauth_states"), 0) << "another person's state is deleted";

  q = start(ana, "google");
  t.clock->advance(600s);  // the expiry itself is too late
  EXPECT_EQ(calendars::oauth_callback(app().calendars(), ana, "google", "c", q["state"]).error().display(),
            google_refusal);
  EXPECT_EQ(count("SELECT count(*) FROM oauth_states"), 0);
  // An empty state gets the same refusal as an unknown one, while an unknown provider is NotFound.
  EXPECT_EQ(calendars::oauth_callback(app().calendars(), ana, "google", "c", "").error().display(), google_refusal);
  EXPECT_EQ(calendars::oauth_callback(app().calendars(), ana, "yahoo", "c", "s").error().kind(), ErrorKind::NotFound);
  // In none of these cases was the code sent on to a provider.
  EXPECT_EQ(stub.count(), 0u);
}

// Each provider's name takes its own article: "o Google", "a Microsoft".
TEST_F(OAuth, CallbackTextsNameEachProviderWithItsArticle) {
  struct Case {
    std::string provider, stale, no_code;
  };
  const Case cases[] = {
      {"google", "O retorno do Google não confere com esta sessão. Comece a conexão de novo.",
       "O Google não devolveu um código válido."},
      {"microsoft", "O retorno da Microsoft não confere com esta sessão. Comece a conexão de novo.",
       "A Microsoft não devolveu um código válido."},
  };
  for (const Case& c : cases) {
    // The state is unknown here. The second call needs a genuine one from start(), so that only
    // the empty code is left to refuse.
    EXPECT_EQ(calendars::oauth_callback(app().calendars(), ana, c.provider, "c", "unknown").error().display(), c.stale);
    auto q = start(ana, c.provider);
    EXPECT_EQ(calendars::oauth_callback(app().calendars(), ana, c.provider, "", q["state"]).error().display(),
              c.no_code);
  }
  EXPECT_EQ(stub.count(), 0u);
}

TEST_F(OAuth, CodesAreOneLineOfAtMost2048Bytes) {
  struct Case {
    std::string code;
    bool accepted;
  };
  // The length is tested on both sides of the limit, 2048 and 2049. The code made of blanks is not
  // empty as sent but is once cleaned.
  const Case cases[] = {
      {" \t\n ", false}, {"", false}, {std::string(2049, 'c'), false}, {std::string(2048, 'c'), true}};
  for (const Case& c : cases) {
    // A callback uses up its state even when it refuses the code, so each case starts its own
    // sign-in.
    auto q = start(ana, "google");
    // Answers are pushed only where calls are expected; one left unread would be handed to a later
    // request. The account answer is an empty object, and the connection is made all the same.
    if (c.accepted) {
      stub.push(json(token_json("A")));
      stub.push(json("{}"));
    }
    auto r = calendars::oauth_callback(app().calendars(), ana, "google", c.code, q["state"]);
    if (c.accepted) {
      EXPECT_TRUE(r) << c.code.size();
    } else {
      EXPECT_EQ(r.error().display(), "O Google não devolveu um código válido.") << c.code.size();
      EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    }
  }
}

TEST_F(OAuth, ExchangeRefusedIsAConflictAndSavesNothing) {
  auto q = start(ana, "google");
  stub.push(json(R"({"error":"invalid_grant"})", 400));
  auto r = calendars::oauth_callback(app().calendars(), ana, "google", "c", q["state"]);
  EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
  // Two texts are joined: what the callback was doing, then the provider's refusal with its
  // status.
  EXPECT_EQ(r.error().display(), "O Google recusou a conexão: O Google recusou a chamada. (HTTP 400)");
  EXPECT_EQ(count("SELECT count(*) FROM calendar_connections WHERE kind = 'google'"), 0);
  // The state is spent although nothing was saved, so the user has to begin a new sign-in.
  EXPECT_EQ(count("SELECT count(*) FROM oauth_states"), 0);
}

TEST_F(OAuth, MicrosoftAccountFromTheProfile) {
  struct Case {
    std::string profile;
    int status;
    std::optional<std::string> account;
  };
  const std::string long_name = std::string(90, 'x') + "@example.com";
  // The mail address wins over the principal name, which steps in when mail is null. A value
  // without an @ sign, a repeated key or an error page gives no account, and the connection is
  // made anyway.
  const Case cases[] = {
      {R"({"mail":null,"userPrincipalName":"upn@contoso.example"})", 200, "upn@contoso.example"},
      {R"({"mail":"mail@contoso.example","userPrincipalName":"upn@contoso.example"})", 200, "mail@contoso.example"},
      {fmt::format(R"({{"mail":"{}"}})", long_name), 200, long_name},
      {R"({"mail":"sem-arroba"})", 200, std::nullopt},
      {R"({"mail":"a@x","mail":"b@x"})", 200, std::nullopt},
      {"<html>", 500, std::nullopt},
  };
  for (const Case& c : cases) {
    // Without this, a later case without an account would renew the row of an earlier one.
    run("DELETE FROM calendar_connections");
    auto q = start(ana, "microsoft");
    stub.push(json(token_json("A")));
    stub.push(json(c.profile, c.status));
    auto id = calendars::oauth_callback(app().calendars(), ana, "microsoft", "c", q["state"]);
    ASSERT_TRUE(id) << c.profile;
    db::Row r = row("SELECT label, account FROM calendar_connections WHERE id = ?1", {*id});
    EXPECT_EQ(r.opt_text(1), c.account) << c.profile;
    // The long address has 90 + 12 = 102 characters. The account keeps them all, while the label
    // is cut to the 80 that fit. Without an account a fixed name is used.
    std::string label = c.account ? c.account->substr(0, 80) : "Microsoft 365 / Outlook";
    EXPECT_EQ(r.text(0), label) << c.profile;
    EXPECT_EQ(stub.requests().back().target, "/microsoft/v1.0/me");
  }
  // A later callback without an account renews the account-less connection.
  auto q = start(ana, "microsoft");
  // The last case of the loop left one connection without an account, so a count of one below
  // means it was renewed and not joined by a second.
  stub.push(json(token_json("A2")));
  stub.push(json("{}"));
  ASSERT_TRUE(calendars::oauth_callback(app().calendars(), ana, "microsoft", "c", q["state"]));
  EXPECT_EQ(count("SELECT count(*) FROM calendar_connections WHERE kind = 'microsoft'"), 1);
}

TEST_F(OAuth, MicrosoftStateWithoutVerifierStartsAgain) {
  // Written directly because a normal start stores a verifier. The hash, the owner and the expiry
  // are all in order, so the missing verifier is the only thing to object to.
  run("INSERT INTO oauth_states (state_hash, owner_id, provider, created_at, expires_at) VALUES (?1, ?2, "
      "'microsoft', ?3, '2025-03-04T12:10:00.000Z')",
      {crypto::sha256_hex(std::string_view("old-state")), ana.id, std::string(kNow)});
  auto r = calendars::oauth_callback(app().calendars(), ana, "microsoft", "c", "old-state");
  EXPECT_EQ(r.error().kind(), ErrorKind::Forbidden);
  EXPECT_EQ(r.error().display(), "Comece a conexão de novo.");
  // Without the verifier the exchange is not even tried.
  EXPECT_EQ(stub.count(), 0u);
}

// ---- fetching events ----

struct Fetch : OAuth {
  // 03:00 UTC is midnight in São Paulo, three hours behind. The window runs from the start of 1
  // May to the start of 8 May there, so the last whole day is 7 May, as the two dates say.
  const FetchWindow window{domain::time::parse_rfc3339("2024-05-01T03:00:00Z").value(),
                           domain::time::parse_rfc3339("2024-05-08T03:00:00Z").value(), calendars::Date(2024, 5, 1),
                           calendars::Date(2024, 5, 7), domain::time::find_zone("America/Sao_Paulo").value()};

  providers::calendar::FetchOutcome fetch(Kind kind) {
    calendars::Connection c;
    // The token is good for another day, so no refresh adds to the stub's count. The tokens are
    // read from the row by id, while the Connection is filled in by hand with just the id, kind
    // and label.
    c.id = connection(kind, "T", "R", "2025-03-05T12:00:00.000Z");
    c.kind = kind;
    c.label = "Agenda";
    return calendars::fetch_connection(app().calendars(), ana.id, c, app().now(), window);
  }

  // Ids are numbered from `first`, so pages can be told apart when a test wants that. No next
  // token leaves the field out, which is not the same as an empty one; the paging limits test
  // both.
  static std::string google_page(int events, std::optional<std::string> next, int first = 0) {
    std::string body = R"({"items":[)";
    for (int i = 0; i < events; ++i)
      body += fmt::format(R"({}{{"id":"g{}","summary":"E","start":{{"dateTime":"2024-05-02T12:00:00Z"}}}})",
                          i ? "," : "", first + i);
    body += "]";
    if (next) body += fmt::format(R"(,"nextPageToken":"{}")", *next);
    return body + "}";
  }

  // The ids begin at m0 again on every page, so the totals in the tests also show that events with
  // equal ids are not merged. The times carry no zone; the request asks for UTC.
  static std::string graph_page(int events, std::optional<std::string> next) {
    std::string body = R"({"value":[)";
    for (int i = 0; i < events; ++i)
      body += fmt::format(
          R"({}{{"id":"m{}","start":{{"dateTime":"2024-05-02T12:00:00.0000000"}},"end":{{"dateTime":"2024-05-02T13:00:00.0000000"}}}})",
          i ? "," : "", i);
    body += "]";
    if (next) body += fmt::format(R"(,"@odata.nextLink":"{}")", *next);
    return body + "}";
  }
};

TEST_F(Fetch, GoogleAsksForTheWindowPageByPage) {
  stub.push(json(google_page(2, "p2")));
  stub.push(json(google_page(1, std::nullopt, 2)));
  auto out = fetch(Kind::Google);
  ASSERT_TRUE(out) << out.error().sentence();
  ASSERT_EQ(out->events.size(), 3u);
  EXPECT_EQ(out->events[2].id, "g2");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The colons and the plus sign of the offset are percent-encoded; a bare plus in a query would
  // be read as a space.
  EXPECT_EQ(seen[0].target,
            "/google/calendar/v3/calendars/primary/events?timeMin=2024-05-01T03%3A00%3A00%2B00%3A00"
            "&timeMax=2024-05-08T03%3A00%3A00%2B00%3A00&singleEvents=true&orderBy=startTime&maxResults=250");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer T");
  // The next page repeats the whole query, with the page token added at the end.
  EXPECT_TRUE(seen[1].target.ends_with("&maxResults=250&pageToken=p2")) << seen[1].target;
}

TEST_F(Fetch, GooglePagingLimits) {
  struct Case {
    std::vector<int> pages;  // events of each page; every page names a next one
    std::size_t requests;
    std::size_t events;
    std::string token = "next";
  };
  // Reading stops after four pages or at 1000 events, whichever comes first: five pages of 100
  // give 400 from four requests, while 999 and 1 reach 1000 after two. An empty page does not stop
  // it, and an empty next token does.
  const Case cases[] = {
      {{250, 250, 250, 250, 250}, 4, 1000},
      {{100, 100, 100, 100, 100}, 4, 400},
      {{250, 250, 250, 0}, 4, 750},
      {{999, 1, 1}, 2, 1000},
      {{1000, 1}, 1, 1000},
      {{10, 10}, 1, 10, ""},
  };
  for (const Case& c : cases) {
    // Each case has its own stub, because pages left unread by one case would otherwise answer the
    // next.
    teststub::StubServer pages;
    on_stub([&](auto& settings) { settings.google.api_base = pages.url("/google/calendar/v3"); });
    for (int n : c.pages) pages.push(json(google_page(n, c.token)));
    auto out = fetch(Kind::Google);
    ASSERT_TRUE(out) << out.error().sentence();
    EXPECT_EQ(pages.count(), c.requests) << c.pages[0];
    EXPECT_EQ(out->events.size(), c.events) << c.pages[0];
  }
}

TEST_F(Fetch, AFailingThirdPageDropsTheFirstTwo) {
  // Two good pages are not returned as a partial list, which would look like a complete calendar
  // with events missing.
  stub.push(json(google_page(250, "p2")));
  stub.push(json(google_page(250, "p3")));
  stub.push(json("{}", 500));
  EXPECT_EQ(fetch(Kind::Google).error().sentence(), "O Google Calendar recusou a chamada. (HTTP 500)");

  const std::string base = stub.url("/microsoft/v1.0");
  stub.push(json(graph_page(10, base + "/me/calendarView?$skiptoken=2")));
  stub.push(json(graph_page(10, base + "/me/calendarView?$skiptoken=3")));
  // Status 200 with a null list counts as a wrong format and not as a page without events.
  stub.push(json(R"({"value":null})"));
  EXPECT_EQ(fetch(Kind::Microsoft).error().sentence(), "O Microsoft 365 devolveu um formato inesperado.");
}

TEST_F(Fetch, GraphAsksInUtcAndFollowsLinksUnderItsBaseOnly) {
  const std::string base = stub.url("/microsoft/v1.0");
  // The link holds an encoded plus sign. Decoding and encoding it again could change the token, so
  // the link has to be sent on unchanged.
  stub.push(json(graph_page(2, base + "/me/calendarView?$skiptoken=a%2Bb")));
  teststub::StubServer elsewhere;
  stub.push(json(graph_page(1, elsewhere.url("/microsoft/v1.0/me/calendarView?$skiptoken=c"))));
  auto out = fetch(Kind::Microsoft);
  ASSERT_TRUE(out) << out.error().sentence();
  // A link that is not followed ends the list without an error: two events of the first page and
  // one of the second.
  EXPECT_EQ(out->events.size(), 3u);
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target,
            "/microsoft/v1.0/me/calendarView?startDateTime=2024-05-01T03%3A00%3A00Z"
            "&endDateTime=2024-05-08T03%3A00%3A00Z&%24top=250&%24orderby=start%2FdateTime"
            "&%24select=id%2Csubject%2CbodyPreview%2Cstart%2Cend%2CisAllDay%2CisCancelled%2Clocation%2Cattendees"
            "%2ConlineMeeting%2ConlineMeetingUrl");
  // Graph gives times without a zone; this header makes them UTC, which is how they can be read.
  EXPECT_EQ(seen[0].header("prefer"), "outlook.timezone=\"UTC\"");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer T");
  EXPECT_EQ(seen[1].target, "/microsoft/v1.0/me/calendarView?$skiptoken=a%2Bb") << "the link as sent";
  EXPECT_EQ(elsewhere.count(), 0u) << "the token never goes to another host";

  // The same host under another base path is not followed either.
  stub.push(json(graph_page(1, stub.url("/microsoft/beta/me/calendarView"))));
  ASSERT_TRUE(fetch(Kind::Microsoft));
  EXPECT_EQ(stub.count(), 3u);
}

TEST_F(Fetch, GraphPagingLimits) {
  struct Case {
    std::vector<int> pages;
    std::size_t requests;
    std::size_t events;
  };
  // Graph may go to five pages where Google stops at four: six pages of 10 give 50 from five
  // requests. The cap of 1000 events is the same.
  const Case cases[] = {
      {{250, 250, 250, 250}, 4, 1000},
      {{10, 10, 10, 10, 10, 10}, 5, 50},
      {{999, 1, 1}, 2, 1000},
  };
  for (const Case& c : cases) {
    teststub::StubServer pages;
    on_stub([&](auto& settings) { settings.microsoft.graph_base = pages.url("/microsoft/v1.0"); });
    // Every page names the same next address, under the base so that it is followed; only the
    // limits bring the reading to an end.
    for (int n : c.pages) pages.push(json(graph_page(n, pages.url("/microsoft/v1.0/me/calendarView?next"))));
    auto out = fetch(Kind::Microsoft);
    ASSERT_TRUE(out) << out.error().sentence();
    EXPECT_EQ(pages.count(), c.requests) << c.pages[0];
    EXPECT_EQ(out->events.size(), c.events) << c.pages[0];
  }
}

// Google and Microsoft pages are read on the reading lane, in the owner's turn, as feeds and CalDAV
// answers are: while the test holds every thread of the lane, a fetch has asked for its page and
// waits for the lane to read it, holding no thread of the pool; once the lane is free, the page
// gives its events.
TEST_F(Fetch, PagesAreReadOnTheReadingLane) {
  lanes::Lane& lane = app().context.reading();
  for (Kind kind : {Kind::Google, Kind::Microsoft}) {
    stub.push(json(kind == Kind::Google ? google_page(2, std::nullopt) : graph_page(2, std::nullopt)));
    // The stub counts over the whole test, so the second round has to compare with the count at
    // its own start.
    const std::size_t asked = stub.count();
    testsupport::HeldLane held(lane);
    // If a thread of the lane were still free, the page could be read at once and the wait below
    // would show nothing.
    ASSERT_TRUE(held.held());
    auto fetched = std::async(std::launch::async, [this, kind] { return fetch(kind); });
    // Both conditions are needed: the request has gone out, and the reading of its answer is
    // queued at the lane.
    ASSERT_TRUE(
        testsupport::eventually([&] { return stub.count() == asked + 1 && lane.waiting() == 1; },
                                "the page to be asked for and its reading to wait for the lane",
                                [&] { return fmt::format("{} asked, {} waiting", stub.count(), lane.waiting()); }));
    EXPECT_EQ(fetched.wait_for(0s), std::future_status::timeout) << "the page was read without the lane";
    // The release must come before get(), which would otherwise wait forever for a page that no
    // thread can read.
    held.release();
    auto out = fetched.get();
    ASSERT_TRUE(out) << out.error().sentence();
    EXPECT_EQ(out->events.size(), 2u);
  }
}

TEST_F(Fetch, TokenFailuresBecomeTheConnectionsMessage) {
  calendars::Connection c;
  // There is neither an access nor a refresh token, so the fetch fails before it asks for events,
  // and the token's error is passed on with its own text.
  c.id = connection(Kind::Google, std::nullopt, std::nullopt, std::nullopt);
  c.kind = Kind::Google;
  EXPECT_EQ(calendars::fetch_connection(app().calendars(), ana.id, c, app().now(), window).error().sentence(),
            "A conexão expirou. Conecte de novo. (HTTP 401)");
  EXPECT_EQ(stub.count(), 0u);
}

}  // namespace
