// The Google and Microsoft sign-in through the real server, with a scripted stub standing in for
// both providers.
//
// The test seam: TALLYROOM_CALENDAR_STUB_URL, an http address on a loopback IP (no user, query or
// fragment), replaces the providers' fixed addresses with
//   {stub}/google/o/oauth2/v2/auth, {stub}/google/token, {stub}/google/calendar/v3,
//   {stub}/microsoft/{tenant}/oauth2/v2.0 (the authority) and {stub}/microsoft/v1.0.
// The configuration refuses it in production and refuses any other address. It is not a setting
// for people and appears in no settings table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "providers/calendar/events.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "web/router.hpp"

namespace {

using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::ServerDb;
using testsupport::ServerProcess;
using Env = std::map<std::string, std::string>;

using testsupport::has;

// The status defaults to 200, so a test passes one only when the provider should fail, such as the
// 400 for a refused token exchange.
teststub::Answer json(std::string body, int status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Reads the query of a redirect address with the same form parser the tests use on request bodies.
// An address without "?" yields the pairs of an empty query, so a missing location header, turned
// into "" by the callers, ends in a failed comparison rather than an exception from substr. A
// fragment would not be cut off.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& address) {
  auto q = address.find('?');
  return router::form_pairs(q == std::string::npos ? "" : std::string_view(address).substr(q + 1));
}

// The first match wins when a name repeats. An absent name and an empty value both give "", so a
// check that must tell them apart has to look at the pairs themselves.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return "";
}

// An event of the Google stub that is on now: it began a minute ago and ends in half an hour.
std::string events_now(std::string_view title, std::string_view link) {
  // The times are taken from the clock on each call, because the home page has to find the event
  // in progress when it loads; fixed dates would go stale.
  auto now = std::chrono::system_clock::now();
  // The title and link go into the JSON without escaping, so they must hold no quote or backslash.
  // The doubled braces are how fmt writes a literal brace.
  return fmt::format(
      R"({{"items":[{{"id":"ev1","summary":"{}","hangoutLink":"{}","start":{{"dateTime":"{}"}},"end":{{"dateTime":"{}"}}}}]}})",
      title, link, domain::time::stamp(now - std::chrono::minutes(1)),
      domain::time::stamp(now + std::chrono::minutes(30)));
}

// GoogleTest builds a new fixture for each test, so each one starts with its own stub, with no
// leftover answers or recorded requests. The server process is a local of the test body and is
// therefore destroyed before the stub it calls.
struct SignIn : ::testing::Test {
  teststub::StubServer stub;

  Env env(Env extra = {}) {
    Env e{{"TALLYROOM_CALENDAR_STUB_URL", stub.url("/")},
          {"TALLYROOM_PUBLIC_URL", "https://notes.example/"},
          {"TALLYROOM_GOOGLE_CLIENT_ID", "g-id"},
          {"TALLYROOM_GOOGLE_CLIENT_SECRET", "g-secret"},
          {"TALLYROOM_MICROSOFT_CLIENT_ID", "m-id"}};
    // Assignment rather than insert, so that an extra entry replaces a default. StartRefusals
    // relies on this to blank the Google secret.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The start's redirect for the person.
  static HttpResponse start(const ServerProcess& server, const Person& p, const std::string& provider) {
    return testsupport::post_as(server, p, "/calendar/connections/oauth/" + provider, {});
  }

  // Plays the browser coming back from the provider, with the person's own headers. The query is
  // sent as given, so the caller must percent-encode values such as the slash in a code.
  static HttpResponse callback(const ServerProcess& server, const Person& p, const std::string& provider,
                               const std::string& query) {
    return testsupport::http_get(server.url(), "/oauth/" + provider + "/callback?" + query, p.headers());
  }
};

// Bound to port 0 without TALLYROOM_PUBLIC_URL: the providers are told the port the server got.
TEST_F(SignIn, RedirectUrisOfTheDefaultPublicUrlNameTheBoundPort) {
  Env e = env();
  e.erase("TALLYROOM_PUBLIC_URL");
  ServerProcess server(e);
  // Without this check a server that reported port 0 would satisfy the comparisons below, since
  // they are built from the same url().
  ASSERT_FALSE(server.url().ends_with(":0")) << server.url();
  const Person ana = testsupport::sign_up(server, "ana@example.com", "UTC");
  for (std::string provider : {"google", "microsoft"}) {
    HttpResponse started = start(server, ana, provider);
    ASSERT_EQ(started.status, 303) << started.body;
    EXPECT_EQ(value_of(query_pairs(started.header("location").value_or("")), "redirect_uri"),
              server.url() + "/oauth/" + provider + "/callback");
  }
}

// Follows one connection from start to callback, stored row, connections page and agenda, then
// repeats the sign-in with the same account. The stub's answers are queued ahead of the calls that
// use them, so their order has to match the order of the server's requests.
TEST_F(SignIn, GoogleRoundTripToTheAgenda) {
  ServerProcess server(env());
  const Person ana = testsupport::sign_up(server, "ana@example.com", "UTC");

  HttpResponse started = start(server, ana, "google");
  ASSERT_EQ(started.status, 303) << started.body;
  const std::string location = started.header("location").value_or("");
  EXPECT_TRUE(location.starts_with(stub.url("/google/o/oauth2/v2/auth?"))) << location;
  auto pairs = query_pairs(location);
  std::vector<std::string> names;
  for (const auto& [k, v] : pairs) names.push_back(k);
  // Comparing the whole list pins the order as well as the names, so an added, dropped or moved
  // parameter fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "access_type",
                                             "prompt", "state", "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(value_of(pairs, "client_id"), "g-id");
  EXPECT_EQ(value_of(pairs, "redirect_uri"), "https://notes.example/oauth/google/callback");
  EXPECT_EQ(value_of(pairs, "scope"), "https://www.googleapis.com/auth/calendar.events.readonly");
  EXPECT_EQ(value_of(pairs, "code_challenge_method"), "S256");
  const std::string state = value_of(pairs, "state");
  ASSERT_EQ(state.size(), 32u);

  // The first answer is for the token exchange and the second for the primary calendar, whose id
  // becomes the label and account of the connection.
  stub.push(json(R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"token_type":"Bearer"})"));
  stub.push(json(R"({"id":"ana.calendar@example.com"})"));
  // The code is sent encoded as 4%2Fcode-1 and must reach the token endpoint as 4/code-1, neither
  // left encoded nor encoded twice. The extra scope parameter must not disturb the callback.
  HttpResponse back = callback(server, ana, "google", "state=" + state + "&code=4%2Fcode-1&scope=x");
  ASSERT_EQ(back.status, 303) << back.body;
  EXPECT_EQ(back.header("location"), "/calendar/connections?ok=calendar");

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/google/token");
  auto form = router::form_pairs(seen[0].body);
  EXPECT_EQ(value_of(form, "code"), "4/code-1");
  EXPECT_EQ(value_of(form, "redirect_uri"), "https://notes.example/oauth/google/callback");
  // Ties the two halves of PKCE together: hashing the verifier sent with the code must give the
  // challenge sent in the redirect.
  EXPECT_EQ(providers::calendar::pkce_challenge(value_of(form, "code_verifier")), value_of(pairs, "code_challenge"));
  EXPECT_EQ(seen[1].target, "/google/calendar/v3/calendars/primary");

  ServerDb db(server);
  db::Row row = db.row("SELECT label, account, refresh_cipher FROM calendar_connections WHERE kind = 'google'");
  EXPECT_EQ(row.text(0), "ana.calendar@example.com");
  EXPECT_EQ(row.text(1), "ana.calendar@example.com");
  // Kept as stored bytes, to be compared after the second sign-in.
  const auto refresh = row.blob(2);

  HttpResponse page = testsupport::http_get(server.url(), "/calendar/connections?ok=calendar", ana.headers());
  EXPECT_TRUE(has(page.body, "Calendário conectado.")) << page.body;
  EXPECT_TRUE(has(page.body, "ana.calendar@example.com"));

  stub.push(json(events_now("Planejamento trimestral", "https://meet.google.com/abc-defg-hij")));
  HttpResponse home = testsupport::http_get(server.url(), "/", ana.headers());
  EXPECT_TRUE(has(home.body, "Planejamento trimestral")) << home.body;
  EXPECT_TRUE(has(home.body, "Entrar no Google Meet"));
  // Two calls from the callback plus one for the events make three. The access token was issued
  // for 3600 seconds, so loading the agenda must use at-1 directly, without a refresh call in
  // between.
  ASSERT_EQ(stub.count(), 3u);
  EXPECT_EQ(stub.requests()[2].path(), "/google/calendar/v3/calendars/primary/events");
  EXPECT_EQ(stub.requests()[2].header("authorization"), "Bearer at-1");

  // The same account again: still one connection, with its refresh token.
  pairs = query_pairs(start(server, ana, "google").header("location").value_or(""));
  // This answer carries no refresh token, so the server has to keep the one already stored instead
  // of overwriting it with nothing.
  stub.push(json(R"({"access_token":"at-2"})"));
  stub.push(json(R"({"id":"ana.calendar@example.com"})"));
  EXPECT_EQ(callback(server, ana, "google", "code=c2&state=" + value_of(pairs, "state")).status, 303);
  EXPECT_EQ(db.row("SELECT count(*) FROM calendar_connections WHERE kind = 'google'").i64(0), 1);
  EXPECT_EQ(db.row("SELECT refresh_cipher FROM calendar_connections WHERE kind = 'google'").blob(0), refresh);

  // Codes, states, verifiers and tokens reach no log line.
  std::string log;
  for (const std::string& line : server.lines()) log += line + "\n";
  log += server.err();
  const std::string verifier = value_of(form, "code_verifier");
  // The code is searched for as "code-1" because that part reads the same in 4/code-1 and
  // 4%2Fcode-1, so either form in the log would be caught.
  for (std::string_view secret : {std::string_view(state), std::string_view("code-1"), std::string_view("at-1"),
                                  std::string_view("rt-1"), std::string_view(verifier)})
    EXPECT_FALSE(has(log, secret)) << secret;
  // Also proves that the log was captured at all; with an empty log the checks above would pass
  // without testing anything.
  EXPECT_TRUE(has(log, "/oauth/google/callback")) << "the request log keeps the path";
}

TEST_F(SignIn, CallbackRefusalsShowOnTheConnectionsPage) {
  ServerProcess server(env());
  const Person ana = testsupport::sign_up(server, "ana@example.com");
  const Person bia = testsupport::sign_up(server, "bia.bia@example.com");
  const std::string refusal = "O retorno do Google não confere com esta sessão. Comece a conexão de novo.";
  // Each call makes a real start request and so issues a new state tied to that person.
  auto state_of = [&](const Person& p) {
    return value_of(query_pairs(start(server, p, "google").header("location").value_or("")), "state");
  };

  // Cancelled at the provider: nothing saved, the state left alone.
  std::string state = state_of(ana);
  HttpResponse cancelled = callback(server, ana, "google", "error=access_denied&state=" + state);
  EXPECT_EQ(cancelled.status, 400);
  EXPECT_TRUE(has(cancelled.body, "A conexão foi cancelada. Nada foi salvo.")) << cancelled.body;
  EXPECT_TRUE(has(cancelled.body, "/calendar/connections/oauth/google")) << "the connections page";

  // The token endpoint refuses: 409 with the reason.
  stub.push(json(R"({"error":"invalid_grant"})", 400));
  // Uses the state from the cancelled attempt, which proves that cancelling did not consume it.
  HttpResponse refused = callback(server, ana, "google", "code=c&state=" + state);
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(has(refused.body, "O Google recusou a conexão: O Google recusou a chamada. (HTTP 400)")) << refused.body;

  // The same state a second time, and another person's state.
  HttpResponse again = callback(server, ana, "google", "code=c&state=" + state);
  EXPECT_EQ(again.status, 403);
  EXPECT_TRUE(has(again.body, refusal)) << again.body;
  HttpResponse foreign = callback(server, ana, "google", "code=c&state=" + state_of(bia));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(has(foreign.body, refusal));
  EXPECT_EQ(callback(server, ana, "google", "code=c").status, 403);

  // A fresh state gets past the session check, so the 422 comes from the missing code alone.
  HttpResponse empty_code = callback(server, ana, "google", "state=" + state_of(ana));
  EXPECT_EQ(empty_code.status, 422);
  EXPECT_TRUE(has(empty_code.body, "O Google não devolveu um código válido."));

  EXPECT_EQ(callback(server, ana, "outlook", "error=x").status, 404);
  HttpResponse signed_out = testsupport::http_get(server.url(), "/oauth/google/callback?code=c&state=s");
  EXPECT_EQ(signed_out.status, 303);
  EXPECT_TRUE(signed_out.header("location").value_or("").starts_with("/login"))
      << signed_out.header("location").value_or("");
  // Only the exchange answered with 400 reached the provider; the other refusals were decided
  // before any outgoing call.
  EXPECT_EQ(stub.count(), 1u);
  EXPECT_EQ(ServerDb(server).row("SELECT count(*) FROM calendar_connections WHERE kind = 'google'").i64(0), 0);
}

TEST_F(SignIn, MicrosoftNeedsOnlyItsClientId) {
  ServerProcess server(env({{"TALLYROOM_MICROSOFT_TENANT", "contoso.example"}}));
  const Person ana = testsupport::sign_up(server, "ana@example.com");
  HttpResponse started = start(server, ana, "microsoft");
  ASSERT_EQ(started.status, 303) << started.body;
  const std::string location = started.header("location").value_or("");
  EXPECT_TRUE(location.starts_with(stub.url("/microsoft/contoso.example/oauth2/v2.0/authorize?client_id=m-id&")))
      << location;
  EXPECT_TRUE(has(location, "&scope=offline_access+Calendars.Read+User.Read&prompt=select_account&")) << location;

  stub.push(json(R"({"access_token":"m-at","refresh_token":"m-rt"})"));
  // With mail null, the label has to come from userPrincipalName.
  stub.push(json(R"({"mail":null,"userPrincipalName":"ana@contoso.example"})"));
  HttpResponse back =
      callback(server, ana, "microsoft", "code=m-code&state=" + value_of(query_pairs(location), "state"));
  ASSERT_EQ(back.status, 303) << back.body;
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/microsoft/contoso.example/oauth2/v2.0/token");
  // No secret is configured, so the field must be left out of the token request altogether, not
  // sent empty.
  EXPECT_FALSE(has(seen[0].body, "client_secret"));
  EXPECT_EQ(seen[1].target, "/microsoft/v1.0/me");
  EXPECT_EQ(ServerDb(server).row("SELECT label FROM calendar_connections WHERE kind = 'microsoft'").text(0),
            "ana@contoso.example");
}

TEST_F(SignIn, StartRefusals) {
  // The client id stays set, so this shows that an empty secret is enough to make Google count as
  // unconfigured.
  ServerProcess server(env({{"TALLYROOM_GOOGLE_CLIENT_SECRET", ""}}));
  const Person ana = testsupport::sign_up(server, "ana@example.com");

  HttpResponse unconfigured = start(server, ana, "google");
  EXPECT_EQ(unconfigured.status, 409);
  EXPECT_TRUE(has(unconfigured.body,
                  "O login direto com o Google não está configurado neste servidor. Use o Orlim "
                  "Quorla ou o endereço iCal."))
      << unconfigured.body;

  // Same person and headers but a plain form post with an empty body, unlike post_as, so the CSRF
  // check is what turns it away.
  HttpResponse no_csrf =
      testsupport::http_post_form(server.url(), "/calendar/connections/oauth/microsoft", "", ana.headers());
  EXPECT_EQ(no_csrf.status, 403);

  // The capital letter is deliberate: provider names in the path are matched by case.
  EXPECT_EQ(start(server, ana, "Google").status, 404) << "an unknown provider counts toward the limit";
  // The unconfigured start, the unknown provider and these eight make ten, which is why the next
  // one is called the eleventh; the post refused for CSRF is not in that count.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(start(server, ana, "microsoft").status, 303) << i;
  HttpResponse eleventh = start(server, ana, "microsoft");
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_TRUE(has(eleventh.body, "Muitas tentativas. Espere um pouco e tente de novo.")) << eleventh.body;
  // Only the eight accepted starts left a state behind; the refused ones stored nothing.
  EXPECT_EQ(ServerDb(server).row("SELECT count(*) FROM oauth_states").i64(0), 8);
  EXPECT_EQ(stub.count(), 0u);
}

}  // namespace
