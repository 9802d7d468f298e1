// Accounts against the real server: sign-up, login and logout, the session and device cookies,
// the embedded start, as a browser meets them (the same in process: core/auth_test.cpp).
//
// Covers src/routes/accounts.cpp and src/core/auth.cpp.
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
#include "support/route_client.hpp"
#include "support/support.hpp"
#include "web/http.hpp"

using core::Limiter;

namespace {

using namespace std::chrono_literals;
using testsupport::count;
using testsupport::form_body;
using testsupport::http_call;
using testsupport::http_get;
using testsupport::http_post_form;
using testsupport::kPassword;
using testsupport::ServerProcess;
using Env = std::map<std::string, std::string>;

// regex_match needs the whole header value to fit, so this pattern also fails on an added
// attribute such as "; Secure". It therefore suits the servers started without an https public
// URL. The token is 43 base64url characters, the unpadded length of 32 bytes, and Max-Age=43200 is
// twelve hours.
const std::regex kCookie("tr_session=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
// A device cookie: its nonce, the Unix second its time is over, and the signature.
const std::regex kDeviceCookie(
    "tr_device=[A-Za-z0-9_-]{22}\\.[0-9]+\\.[0-9a-f]{64}; Path=/login; HttpOnly; SameSite=Strict; Max-Age=7776000");

// The fixed time zone matters: the refusal test looks for it again in the refilled form. A test
// that wants a refusal overrides just the field it is about, as with "short" for the password.
std::string signup_body(const std::string& email, const std::string& name = "Ana",
                        const std::string& password = kPassword) {
  return form_body({{"email", email}, {"name", name}, {"password", password}, {"timezone", "America/Sao_Paulo"}});
}

// An empty next stands for a login that asked for no particular page.
std::string login_body(const std::string& email, const std::string& password, const std::string& next = "") {
  return form_body({{"next", next}, {"email", email}, {"password", password}});
}

// Carries the session alone, without a device cookie, so what a page shows in return depends on
// the session.
testsupport::HeaderList cookie(const std::string& token) { return {{"Cookie", "tr_session=" + token}}; }

// The CSRF token of the signed-in frame (the logout form of the navigation).
std::string csrf_of(const std::string& html) {
  // Gives the first csrf value in the page, or an empty string when the page has no such field,
  // which the caller's check of the length then catches. The static pattern is compiled once.
  std::smatch m;
  static const std::regex field(R"re(name="csrf" value="([^"]+)")re");
  return std::regex_search(html, m, field) ? m[1].str() : "";
}

// Follows one sign-up from the answer's headers to the rows it left, then back through the pages
// that treat a signed-in visitor differently.
TEST(AccountRoutes, SignupSetsTheExactCookieAndCreatesTheDefaults) {
  ServerProcess server;
  auto r = http_post_form(server.url(), "/signup", signup_body("Ana@Example.com"));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("location"), "/");
  const auto cookies = r.all("set-cookie");
  // The order counts too: the session cookie comes first and the device cookie second. The size is
  // asserted because the next lines index both.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(std::regex_match(cookies[0], kCookie)) << cookies[0];
  EXPECT_TRUE(std::regex_match(cookies[1], kDeviceCookie)) << cookies[1];

  // Opens the server's own database file beside the running server, so the rows are checked as
  // stored and not as a page reports them.
  auto c = db::open(server.database());
  ASSERT_TRUE(c);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM users WHERE email = 'ana@example.com'"), 1);
  // No filter by user is needed: the database is new and Ana's is the one account, so whatever is
  // counted here came from her sign-up.
  EXPECT_EQ(count(*c, "SELECT count(*) FROM templates"), 3);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM folders WHERE name = 'Notas'"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM auth_sessions"), 1);

  // Signed in: the sign-up and login pages send the visitor home.
  auto token = *r.cookie("tr_session");
  // The Location header tells the two states apart: with the session both pages redirect to "/",
  // even when next names another page, while the same address without a cookie gets the form with
  // a 200.
  EXPECT_EQ(http_get(server.url(), "/signup", cookie(token)).header("location"), "/");
  EXPECT_EQ(http_get(server.url(), "/login?next=/x", cookie(token)).header("location"), "/");
  EXPECT_EQ(http_get(server.url(), "/signup").status, 200);
}

// The https scheme of the configured public URL is what turns Secure on. The cookies that set a
// session and the one that clears it must agree on it.
TEST(AccountRoutes, CookiesAreSecureWithAnHttpsPublicUrl) {
  ServerProcess server(Env{{"TALLYROOM_PUBLIC_URL", "https://notes.example/"}});
  auto r = http_post_form(server.url(), "/signup", signup_body("ana@example.com"));
  ASSERT_EQ(r.status, 303) << r.body;
  std::string set = r.header("set-cookie").value_or("");
  // Checks the end of the value instead of kCookie, which would reject the extra attribute.
  // Max-Age=43200 also shows that this header is the session cookie and not the device one.
  EXPECT_TRUE(set.ends_with("; Max-Age=43200; Secure")) << set;
  auto login = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword));
  EXPECT_TRUE(login.header("set-cookie").value_or("").ends_with("; Secure"));
  // Posted without a session or a token: the answer still clears the cookie, so its attributes can
  // be checked without signing in first.
  auto out = http_post_form(server.url(), "/logout", "");
  EXPECT_EQ(out.header("set-cookie"), "tr_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

// Each refusal must explain itself, set no cookie, keep what was typed and leave the database as
// it was.
TEST(AccountRoutes, SignupRefusalsRefillTheForm) {
  ServerProcess server;
  ASSERT_EQ(http_post_form(server.url(), "/signup", signup_body("ana@example.com")).status, 303);
  struct Case {
    std::string name, body;
    long status;
    // The name typed here differs from the registered "Ana", so finding "Outra Ana" in the answer
    // proves it came from the posted form and not from the stored account. The duplicate answers
    // 409, the invalid fields 422.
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
    // Matches the alert's markup together with the text, so the sentence appearing elsewhere in
    // the page would not pass.
    EXPECT_NE(r.body.find("role=\"alert\"><span aria-hidden=\"true\">!</span> " + c.text + "</p>"), std::string::npos)
        << c.name;
    EXPECT_NE(r.body.find("value=\"Outra Ana\""), std::string::npos) << c.name;
    EXPECT_NE(r.body.find("name=\"timezone\" value=\"America/Sao_Paulo\""), std::string::npos);
  }
  // Still the one account made at the start: none of the three refused forms wrote a user.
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
  // "bad" is no e-mail, so these ten are refused with 422 and create nothing, yet they count: ten
  // tries fill the sign-up window and the eleventh gets 429. Were the header believed, ten
  // different addresses would have used one try each.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post(fmt::format("198.51.100.{}", i), "bad").status, 422) << i;
  // The eleventh try has a valid form and one more new forwarded address, so nothing but the limit
  // can refuse it.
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
  // Naming the address the test connects from makes the server read X-Forwarded-For, the reverse
  // of the test before.
  ServerProcess server(Env{{"TALLYROOM_TRUSTED_PROXIES", "127.0.0.1"}});
  auto post = [&](const std::string& xff, const std::string& email) {
    return http_post_form(server.url(), "/signup", signup_body(email), {{"X-Forwarded-For", xff}});
  };
  // The last entry is the one the proxy appended, so all ten tries count for 203.0.113.5. The
  // changing first entry is what a client could write itself; if it were used, the eleventh post
  // below would start a new window and answer 422.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post(fmt::format("198.51.100.{}, 203.0.113.5", i), "bad").status, 422) << i;
  EXPECT_EQ(post("192.0.2.77, 203.0.113.5", "bad").status, 429) << "the same client behind the proxy";
  // Same connection address, another last entry: the 422 shows that the proxy's own address is not
  // what is counted.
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
  // A different e-mail for each try keeps the limit of eight per e-mail out of play. What fills up
  // is the address's window of thirty logins.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(http_post_form(server.url(), "/login", login_body(fmt::format("junk{}@example.com", i), "not it")).status,
              422)
        << i;
  // The thirty-first login, with an e-mail not tried before, so the 429 can come from the
  // address's window alone.
  EXPECT_EQ(http_post_form(server.url(), "/login", login_body("other@example.com", "not it")).status, 429)
      << "the flood's own address is limited";
  auto ana = http_call(server.url(), testsupport::HttpRequest{"POST",
                                                              "/login",
                                                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                              login_body("ana@example.com", kPassword),
                                                              "127.0.0.2"});
  EXPECT_EQ(ana.status, 303) << ana.body;
}

// The order of the posts is the test: an e-mail has eight tries, right passwords included. Two
// good logins and six wrong ones use them up, and the ninth is refused although its password is
// right. A login added in between would shift the count.
TEST(AccountRoutes, LoginWrongPasswordRateLimitAndSafeNext) {
  ServerProcess server;
  // The sign-up counts no try: it signs its new account in itself.
  ASSERT_EQ(http_post_form(server.url(), "/signup", signup_body("ana@example.com")).status, 303);

  // A browser reads "//evil.example" as another host, though it starts with a slash like a local
  // path. The login itself succeeds and the target falls back to "/".
  auto evil = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword, "//evil.example"));
  EXPECT_EQ(evil.status, 303);  // attempt 1
  EXPECT_EQ(evil.header("location"), "/");
  EXPECT_TRUE(std::regex_match(evil.header("set-cookie").value_or(""), kCookie));

  // A path on this site is kept whole, its query included.
  auto local = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword, "/meetings/x?ok=1"));
  EXPECT_EQ(local.header("location"), "/meetings/x?ok=1");  // attempt 2

  for (int attempt = 3; attempt <= 8; ++attempt) {
    auto wrong = http_post_form(server.url(), "/login", login_body(" ANA@example.com", "wrong password!", "/a\"b&c"));
    EXPECT_EQ(wrong.status, 422) << attempt;
    EXPECT_EQ(wrong.header("set-cookie"), std::nullopt);
    EXPECT_NE(wrong.body.find("E-mail ou senha não conferem."), std::string::npos);
    EXPECT_NE(wrong.body.find("value=\" ANA@example.com\""), std::string::npos) << "the e-mail as typed";
    // The posted /a"b&c comes back escaped, so the quote cannot end the value attribute early.
    EXPECT_NE(wrong.body.find(R"(name="next" value="/a&quot;b&amp;c")"), std::string::npos);
    EXPECT_EQ(wrong.body.find("wrong password!"), std::string::npos) << "never prefilled";
    EXPECT_NE(wrong.body.find(R"(autocomplete="current-password" required maxlength="200" autofocus )"
                              R"(aria-invalid="true" aria-describedby="form-error"></label><p class="field-error")"),
              std::string::npos)
        << "the password, typed again, is the field the reason describes";
  }
  // The right password gets the same 429 and no cookie, so a locked e-mail does not reveal whether
  // a guess was correct.
  auto ninth = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.header("set-cookie"), std::nullopt);
  EXPECT_NE(ninth.body.find("Muitas tentativas. Espere um pouco e tente de novo."), std::string::npos);
}

// The page is asked for in three ways: plain, after an expired session, and with a foreign target.
// The value of the hidden next field shows what the login would later be sent.
TEST(AccountRoutes, LoginPageShowsTheExpiryWarningAndKeepsASafeNext) {
  ServerProcess server;
  auto plain = http_get(server.url(), "/login");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("Sua sessão expirou"), std::string::npos);
  EXPECT_NE(plain.body.find(R"(name="next" value="/")"), std::string::npos);
  // `expired` has no value: its presence is enough to show the warning. The encoded slashes of
  // next are decoded before they reach the form.
  auto expired = http_get(server.url(), "/login?expired=&next=%2Fmeetings%2Fabc");
  EXPECT_NE(expired.body.find("Sua sessão expirou. Entre de novo para continuar de onde parou."), std::string::npos);
  EXPECT_NE(expired.body.find(R"(name="next" value="/meetings/abc")"), std::string::npos);
  // An absolute address of another site is replaced by "/" when the page is drawn, before any
  // login is posted.
  auto evil = http_get(server.url(), "/login?next=https%3A%2F%2Fevil.example");
  EXPECT_NE(evil.body.find(R"(name="next" value="/")"), std::string::npos);
}

// Both forms are tried with another site's Origin and with the server's own; login is also tried
// with none, which is accepted.
TEST(AccountRoutes, ForeignOriginCannotSignInOrUp) {
  ServerProcess server;
  testsupport::HeaderList foreign{{"Origin", "https://evil.example"}};
  auto up = http_post_form(server.url(), "/signup", signup_body("ana@example.com"), foreign);
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(up.header("set-cookie"), std::nullopt);
  EXPECT_NE(up.body.find("Este formulário expirou. Recarregue a página e tente de novo."), std::string::npos);

  testsupport::HeaderList own{{"Origin", server.url()}};
  // The same e-mail as in the refused post: a 303 here, and not the 409 of a duplicate, shows that
  // the refused one created no account.
  ASSERT_EQ(http_post_form(server.url(), "/signup", signup_body("ana@example.com"), own).status, 303);
  auto in = http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword), foreign);
  EXPECT_EQ(in.status, 403);
  EXPECT_EQ(in.header("set-cookie"), std::nullopt);
  EXPECT_EQ(http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword), own).status, 303);
  EXPECT_EQ(http_post_form(server.url(), "/login", login_body("ana@example.com", kPassword)).status, 303);
}

// Three requests that each lack one thing must leave the session working; the complete one then
// ends it.
TEST(AccountRoutes, LogoutNeedsTheTokenAndTheOwnOrigin) {
  ServerProcess server;
  auto up = http_post_form(server.url(), "/signup", signup_body("ana@example.com"));
  std::string token = *up.cookie("tr_session");
  // A page that does not exist still draws the navigation, which makes it a simple source for the
  // token of this session.
  auto page = http_get(server.url(), "/nope", cookie(token));  // the signed-in frame
  EXPECT_EQ(page.status, 404);
  std::string csrf = csrf_of(page.body);
  // Asserted because the first case below cuts off the last of the 32 characters, and an empty
  // token would make that substr throw.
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
    // /login redirects a signed-in visitor and shows the form to others, so 303 means the session
    // survived the refusal. The same request answers 200 once the logout has gone through.
    EXPECT_EQ(http_get(server.url(), "/login", cookie(token)).status, 303) << c.name << ": the session is kept";
  }

  auto out = http_post_form(server.url(), "/logout", form_body({{"csrf", csrf}}), cookie(token));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("location"), "/login");
  EXPECT_EQ(out.header("set-cookie"), cleared);
  EXPECT_EQ(http_get(server.url(), "/login", cookie(token)).status, 200) << "the session is gone";

  // With no session there is nothing to end, so no token is asked for and the browser's cookie is
  // cleared all the same.
  auto anonymous = http_post_form(server.url(), "/logout", "");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("set-cookie"), cleared);
}

TEST(AccountRoutes, AnExpiredSessionIsNotASession) {
  ServerProcess server;
  auto up = http_post_form(server.url(), "/signup", signup_body("ana@example.com"));
  std::string token = *up.cookie("tr_session");
  {
    // The inner scope closes this connection before the next requests are made.
    auto c = db::open(server.database());
    ASSERT_TRUE(c);
    // Moves the expiry into the past instead of waiting twelve hours. The row stays in the table,
    // so what is tested is the check of its time, not its absence.
    ASSERT_TRUE(c->execute("UPDATE auth_sessions SET expires_at = '2020-01-01T00:00:00.000Z'"));
  }
  EXPECT_EQ(http_get(server.url(), "/login", cookie(token)).status, 200);
  auto page = http_get(server.url(), "/nope", cookie(token));
  EXPECT_EQ(page.body.find("action=\"/logout\""), std::string::npos) << "no signed-in frame";
}

// The configured value has 18 characters and the request repeats it exactly, so a 404 means that
// the short token does not count as configured.
TEST(AccountRoutes, EmbeddedStartIsNotFoundWithoutAConfiguredToken) {
  ServerProcess server(Env{{"TALLYROOM_EMBED_TOKEN", "too-short-to-count"}});
  // One more than the thirty starts that the limit allows: if these requests were counted, the
  // last would answer 429.
  for (int i = 0; i < 31; ++i) {
    auto r = http_get(server.url(), "/embed/start?token=too-short-to-count");
    ASSERT_EQ(r.status, 404) << i << ": the limit is never touched";
    EXPECT_NE(r.body.find("<h1>Não encontrado</h1>"), std::string::npos);
  }
}

TEST(AccountRoutes, EmbeddedStartChecksTheTokenAndSignsInTheLocalUser) {
  // Forty characters, long enough to count. The guesses below stay close to it: empty, one short,
  // the last character changed from D to E, and one too long.
  const std::string token = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ServerProcess server(Env{{"TALLYROOM_EMBED_TOKEN", token}, {"TALLYROOM_TIMEZONE", "Europe/Lisbon"}});
  // Counts the requests to the start address, since right and wrong ones share one limit. Seven
  // are made before the final loop, which adds 23 to reach thirty; a start added in between needs
  // its own increment.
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

  // A second start must find the local user again: the rows below show one user and one
  // 'account.created' event, but two sessions.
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
  // The thirty-first start has the right token and is refused all the same, without a cookie.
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
  // Eight wrong passwords fill the e-mail's window; the right password answering 429 then proves
  // the lockout before the flood begins.
  for (int attempt = 1; attempt <= 8; ++attempt)
    ASSERT_EQ(testsupport::http_post_form(server, "/login", login_body("ana@example.com", "wrong password!")).status,
              422)
        << attempt;
  ASSERT_EQ(testsupport::http_post_form(server, "/login", login_body("ana@example.com", kPassword)).status, 429);

  // Lacks most fields, so the form is refused with 422 and makes no account, but its address still
  // takes up a key in the limiter.
  const std::string junk = form_body({{"email", "x"}});
  struct Quiet {  // no request line for each of the junk sign-ups
    Quiet() { logging::set_filter(*logging::Filter::parse("warn")); }
    // A destructor does this because a failing ASSERT returns from the test at once, and logging
    // must be set up again for the tests that follow.
    ~Quiet() { logging::init(); }
  } quiet;
  for (std::size_t i = 0; i < Limiter::kMaxKeysPerKind + 1000; ++i) {
    // Spreads i over three bytes, so each number gives another address: 70000 becomes 10.1.17.112.
    // That holds below 2^24.
    const std::string address = fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    auto r = form_from(server, "/signup", junk, address);
    ASSERT_EQ(r.status, 422) << "sign-up from " << address;
  }
  // This address has made ten logins in all, well under its thirty, so the 429 comes from the
  // e-mail's window. A 422 would mean that the flood had pushed that window out.
  auto after = testsupport::http_post_form(server, "/login", login_body("ana@example.com", "wrong password!"));
  EXPECT_EQ(after.status, 429) << "the wrong password was checked again";
}

// Clients with many addresses have used up their login and sign-up windows, as many as the
// limiter has room for of each kind: a new client still logs in with the right password and signs
// up, while the e-mail locked out of logging in stays locked out.
TEST(AccountRoutes, AFloodOfRefusingClientWindowsShutsNoNewcomerOutAndKeepsTheEmailLockout) {
  testsupport::RouteClient server;
  ASSERT_EQ(testsupport::http_post_form(server, "/signup", signup_body("ana@example.com")).status, 303);
  // Bia signs up and is locked out from an address of her own, which leaves Ana's e-mail with no
  // tries spent.
  ASSERT_EQ(form_from(server, "/signup", signup_body("bia@example.com", "Bia"), "203.0.113.9").status, 303);
  for (int attempt = 1; attempt <= 8; ++attempt)
    (void)form_from(server, "/login", login_body("bia@example.com", "wrong password!"), "203.0.113.9");

  // The flood, as the limiter saw it: each junk client's windows spent at the routes' limits.
  Limiter& limiter = server.app().limiter;
  for (std::size_t i = 0; i < Limiter::kMaxKeysPerKind; ++i) {
    const std::string address = fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    // 0 to 30 makes 31 calls against a limit of 30, so the last one is refused and the window is
    // spent. The sign-up line does the same with eleven calls against ten.
    for (int call = 0; call <= 30; ++call) (void)limiter.check("login-client:" + address, 30, 600, server.app().now());
    for (int call = 0; call <= 10; ++call) (void)limiter.check("signup:" + address, 10, 3600, server.app().now());
  }
  ASSERT_FALSE(limiter.check("login-client:10.0.0.0", 30, 600, server.app().now())) << "a junk client is refused";

  auto ana = form_from(server, "/login", login_body("ana@example.com", kPassword), "198.51.100.20");
  EXPECT_EQ(ana.status, 303) << ana.body;
  EXPECT_TRUE(std::regex_match(ana.header("set-cookie").value_or(""), kCookie));
  auto carla = form_from(server, "/signup", signup_body("carla@example.com", "Carla"), "198.51.100.21");
  EXPECT_EQ(carla.status, 303) << carla.body;
  // The password is right and the address is new, so only the e-mail's window can refuse her.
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
  // Asserted before use: the later login dereferences this value.
  ASSERT_TRUE(device && !device->empty());
  // Eight guesses from eight addresses spend one try in each address's window but all eight of the
  // e-mail's.
  for (int attempt = 1; attempt <= 8; ++attempt)
    (void)form_from(server, "/login", login_body("ana@example.com", "wrong password!"),
                    fmt::format("10.9.0.{}", attempt));
  // Without the cookie even the sign-up's own address is refused, so the address earns no
  // exception.
  EXPECT_EQ(form_from(server, "/login", login_body("ana@example.com", kPassword), "198.51.100.7").status, 429);

  // Sent from an address not seen before, with the same password as the refused login: the device
  // cookie is what makes the difference.
  auto in =
      testsupport::http_call(server, testsupport::HttpRequest{"POST",
                                                              "/login",
                                                              {{"Content-Type", "application/x-www-form-urlencoded"},
                                                               {"Cookie", "tr_device=" + *device}},
                                                              login_body("ana@example.com", kPassword),
                                                              "198.51.100.8"});
  EXPECT_EQ(in.status, 303) << in.body;
  const auto cookies = in.all("set-cookie");
  // A login with the device cookie answers with a session and a device cookie again, in the order
  // that sign-up uses.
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
  // 31 calls against the limit of 30 spend the window under the key that the login route uses for
  // this address.
  for (int call = 0; call <= 30; ++call)
    (void)server.app().limiter.check("login-client:" + from, 30, 600, server.app().now());
  // Proves the starting point: this e-mail has no tries behind it, so the 429 comes from the
  // address's window.
  ASSERT_EQ(form_from(server, "/login", login_body("x@example.com", "not it"), from).status, 429);

  auto up = form_from(server, "/signup", signup_body("nova@example.com", "Nova"), from);
  ASSERT_EQ(up.status, 303) << up.body;
  const auto cookies = up.all("set-cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(std::regex_match(cookies[0], kCookie)) << cookies[0];
  EXPECT_TRUE(std::regex_match(cookies[1], kDeviceCookie)) << cookies[1];
  // Looks the token up in the store itself, so the cookie is shown to name a real session of this
  // account and not just to have the right form.
  auto session = auth::session(server.app().store(), up.cookie("tr_session").value_or(""));
  ASSERT_TRUE(session) << "the cookie's session resolves";
  EXPECT_EQ(session->email, "nova@example.com");
  // Exactly one: the refused login above recorded no session, and the sign-up recorded its own
  // once.
  EXPECT_EQ(count(server.app(), "SELECT count(*) FROM audit_events WHERE action = 'session.created'"), 1);
}

}  // namespace
