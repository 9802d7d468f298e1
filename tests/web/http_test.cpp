// The request functions route bodies share: session cookie, CSRF check, client key, the error
// answer, flash keys and the middleware.
//
// Covers src/web/http.cpp, src/routes/helpers.cpp, src/routes/assets.cpp and src/ui/assets.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "routes/areas.hpp"
#include "support/support.hpp"
#include "web/http.hpp"

using base::AppError;
using base::ErrorKind;

namespace {

// Lines are added, not set, so a name given twice would stay as two header lines in the order
// written.
http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> lines) {
  http::Headers h;
  for (const auto& [k, v] : lines) h.add(k, v);
  return h;
}

// The cases fix the search order: lines in turn, pieces between semicolons in turn, spaces around
// a piece dropped, the name compared exactly. The first piece named tr_session with an equals sign
// settles the answer even when its value is refused, so "tr_session=; tr_session=abc" gives no
// token. A piece without an equals sign is passed over, and the value runs on past any later
// equals sign.
TEST(TokenFrom, FindsTheFirstSessionPieceOverAllCookieLines) {
  // One length on each side of the limit: 199 bytes is the longest value accepted, 200 gives no
  // token.
  const std::string v199(199, 'a'), v200(200, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // Empty means no session token at all, which is also the answer when a value was found but
    // refused.
    std::optional<std::string> token;
  } cases[] = {
      {"among others", {"a=1; tr_session=abc; b=2"}, "abc"},
      {"spaces around the pair", {"   tr_session=abc   ;x=1"}, "abc"},
      {"space before the equals sign", {"tr_session =abc"}, std::nullopt},
      {"name in capitals", {"TR_SESSION=abc"}, std::nullopt},
      {"second line", {"x=1", "tr_session=abc"}, "abc"},
      {"first match empty", {"tr_session=; tr_session=abc"}, std::nullopt},
      {"199 bytes", {"tr_session=" + v199}, v199},
      {"200 bytes", {"tr_session=" + v200}, std::nullopt},
      {"equals sign in the value", {"tr_session=a=b"}, "a=b"},
      {"a byte 0x80 spoils its line only", {"tr_session=abc\x80", "tr_session=def"}, "def"},
      {"piece without equals", {"tr_session; tr_session=x"}, "x"},
      {"no cookie", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // Each string becomes a Cookie line of its own. Joined into one, the 0x80 byte would spoil the
    // good pair too, and the case of the second line would test nothing new.
    for (const auto& l : c.lines) h.add("Cookie", l);
    EXPECT_EQ(http::token_from(h), c.token) << c.name;
  }
}

// The client is the connection's address unless it is a proxy the operator named; through one,
// the right-most forwarded address that is no trusted proxy's. An IPv6 client counts by its /64.
TEST(ClientKey, ForwardedAddressesAreBelievedOnlyFromATrustedProxy) {
  const auto trusted = *domain::address::parse_networks("10.0.0.1, 10.0.9.0/24, fd00::/64");
  // An empty peer stands for a call outside a connection and gets the key "local". The field via
  // stays empty unless the peer lies in a named network; then it holds the proxy's own key, which
  // for IPv6 is the /64.
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> lines;
    std::string key;
    std::string via;
  } cases[] = {
      {"outside a connection", "", {}, "local", ""},
      {"a direct client", "203.0.113.9", {}, "203.0.113.9", ""},
      {"a direct client writing the header is still itself", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9", ""},
      {"loopback is not trusted unless named", "127.0.0.1", {"198.51.100.1"}, "127.0.0.1", ""},
      {"a direct IPv6 client by its /64", "2001:db8:5:6::99", {}, "2001:db8:5:6::/64", ""},
      {"an IPv4-mapped peer", "::ffff:203.0.113.9", {}, "203.0.113.9", ""},
      {"through a proxy: the address it appended", "10.0.0.1", {"198.51.100.1"}, "198.51.100.1", "10.0.0.1"},
      // A client can write anything in front; the proxy appends the address it saw.
      {"what the client wrote in front is ignored",
       "10.0.0.1",
       {"192.0.2.77, 198.51.100.1"},
       "198.51.100.1",
       "10.0.0.1"},
      {"through two proxies", "10.0.0.1", {"198.51.100.1, 10.0.9.5"}, "198.51.100.1", "10.0.0.1"},
      {"several lines: read from the last", "10.0.0.1", {"192.0.2.1", "10.0.9.5"}, "192.0.2.1", "10.0.0.1"},
      {"a forwarded IPv6 client by its /64", "10.0.0.1", {"2001:db8::7"}, "2001:db8::/64", "10.0.0.1"},
      {"a forwarded address with its port", "10.0.0.1", {"198.51.100.1:5000"}, "198.51.100.1", "10.0.0.1"},
      {"a bracketed IPv6 address with its port", "10.0.0.1", {"[2001:db8::7]:443"}, "2001:db8::/64", "10.0.0.1"},
      {"a trusted IPv6 proxy", "fd00::5", {"198.51.100.1"}, "198.51.100.1", "fd00::/64"},
      {"no header: the proxy itself", "10.0.0.1", {}, "10.0.0.1", "10.0.0.1"},
      {"no address in it: the proxy itself", "10.0.0.1", {"unknown"}, "10.0.0.1", "10.0.0.1"},
      {"spaces only", "10.0.0.1", {"   "}, "10.0.0.1", "10.0.0.1"},
      {"not visible ASCII", "10.0.0.1", {"198.51.100.1\x01"}, "10.0.0.1", "10.0.0.1"},
      {"only proxies in it: the left-most", "10.0.0.1", {"10.0.9.7, 10.0.9.5"}, "10.0.9.7", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // Several lines count as one list in their order, so the last line added is the first one
    // read.
    for (const auto& l : c.lines) h.add("X-Forwarded-For", l);
    const http::Client client = http::client_of(h, c.peer, trusted);
    EXPECT_EQ(client.key, c.key) << c.name;
    EXPECT_EQ(client.via, c.via) << c.name;
  }
  // With no proxy named, the header never counts.
  EXPECT_EQ(http::client_key(headers({{"X-Forwarded-For", "198.51.100.1"}}), "10.0.0.1", {}), "10.0.0.1");
  // A client stands in the networks of its own address, in place of its proxy.
  EXPECT_EQ(http::client_of(headers({{"X-Forwarded-For", "2001:db8:5:6::7"}}), "10.0.0.1", trusted).path,
            (std::vector<std::string>{"2001:db8::/32", "2001:db8:5::/48", "2001:db8:5::/56", "2001:db8:5:6::/64",
                                      "2001:db8:5:6::7"}));
  // Paths run from the widest network to the address itself: /16, /24 and address for IPv4, and
  // /32, /48, /56, /64 and address for IPv6. The key keeps one level of this, the address for IPv4
  // and the /64 for IPv6.
  EXPECT_EQ(http::client_of({}, "10.0.0.1", trusted).path,
            (std::vector<std::string>{"10.0.0.0/16", "10.0.0.0/24", "10.0.0.1"}))
      << "the proxy's own, when it names no client";
}

core::Config config_with_public_url(const testsupport::TempDir& dir, std::string url) {
  core::Config c = testsupport::default_config(dir.path());
  c.public_url = std::move(url);
  return c;
}

TEST(SessionCookie, SecureOnlyForAnExactHttpsPublicUrl) {
  struct Case {
    std::string url, suffix;
  } cases[] = {
      {"http://127.0.0.1:8788", ""},
      {"https://notes.example/", "; Secure"},
      {"HTTPS://notes.example", ""},
  };
  for (const auto& c : cases) {
    // The URL is part of the configuration an app is built with, so every case needs its own app.
    // The directory is declared first and so is destroyed after the app that was configured with
    // its path.
    testsupport::TempDir dir;
    testsupport::TestApp app(config_with_public_url(dir, c.url));
    EXPECT_EQ(http::session_cookie(*app, "tok", 43200),
              "tr_session=tok; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200" + c.suffix)
        << c.url;
  }
}

// Two checks must both pass. An Origin, when present and readable, must be http or https followed
// by the Host, or the public URL without its final slash; a request without one goes straight to
// the token. The token then comes from the form field, or from x-csrf-token when the form has no
// such field.
TEST(CheckCsrf, OriginThenTokenWithoutEarlyExit) {
  testsupport::TempDir dir;
  testsupport::TestApp app(config_with_public_url(dir, "https://notes.example/"));
  core::Session s;
  // 32 characters, ending in 5. The case that puts 6 there keeps the length, so only a comparison
  // that reaches the last character refuses it; the one with an added "x" differs in length alone.
  s.csrf = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string right = s.csrf;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> lines;
    // Absent and empty differ: absent falls back to the header, while an empty field counts as the
    // form's token and fails even beside a right header.
    std::optional<std::string> form;
    bool ok;
  } cases[] = {
      {"no origin, right form token", {}, right, true},
      {"origin of the host", {{"Origin", "http://127.0.0.1:9"}, {"Host", "127.0.0.1:9"}}, right, true},
      {"https origin of the host", {{"Origin", "https://a.example"}, {"Host", "a.example"}}, right, true},
      {"public URL without its slash", {{"Origin", "https://notes.example"}, {"Host", "other"}}, right, true},
      {"foreign origin", {{"Origin", "https://evil.example"}, {"Host", "a.example"}}, right, false},
      {"origin null", {{"Origin", "null"}, {"Host", "a.example"}}, right, false},
      {"origin not visible ASCII is ignored", {{"Origin", "https://evil\x80"}}, right, true},
      {"empty form token beats a right header", {{"x-csrf-token", right}}, "", false},
      {"no form field: the header", {{"x-csrf-token", right}}, std::nullopt, true},
      {"no form field, no header", {}, std::nullopt, false},
      {"last character differs", {}, right.substr(0, right.size() - 1) + "6", false},
      {"one character more", {}, right + "x", false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.lines) h.add(k, v);
    auto r = http::check_csrf(*app, h, s, c.form);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // A wrong origin and a wrong token get the same kind and the same sentence, so the answer does
    // not tell which check failed.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Forbidden);
      EXPECT_EQ(r.error().display(), "Este formulário expirou. Recarregue a página e tente de novo.");
    }
  }
}

// The target is split at its first question mark: "/meetings/abc?ok=saved" gives the path
// "/meetings/abc" and the query "ok=saved". Without one, the path is the whole target and the
// query keeps its default. The target is copied, not moved, because it is still read below.
http::Request request(std::string method, std::string target, http::Headers h = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers = std::move(h);
  return r;
}

// Accept is weighed before the kind of error: a client that asks for JSON gets JSON with the
// error's status. Otherwise a missing or expired session becomes a redirect to the login, and
// other errors become the HTML page. The first argument is null throughout, so none of these
// answers may depend on it.
TEST(Fail, AnswersJsonRedirectOrTheErrorPage) {
  // JSON needs only to be among the accepted types, not to be the whole header.
  auto json = request("GET", "/x", headers({{"Accept", "application/json, text/plain"}}));
  auto r = http::fail(nullptr, json, AppError::not_found());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Não encontrado."})");
  EXPECT_EQ(r.headers.first("content-type"), "application/json");

  r = http::fail(nullptr, request("GET", "/x", headers({{"Accept", "text/html"}})), AppError::not_found());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.first("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<h1>Não encontrado</h1>"), std::string::npos);

  // The whole target, query included, is percent-encoded into next. Left bare, its question mark
  // and equals sign would mix with the login page's own query.
  r = http::fail(nullptr, request("GET", "/meetings/abc?ok=saved"), AppError::unauthenticated());
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers.first("location"), "/login?next=%2Fmeetings%2Fabc%3Fok%3Dsaved");
  EXPECT_EQ(r.body, "");

  // The same error and path as above, but a redirect to a login form is of no use to a JSON
  // client, so it gets the plain 401.
  auto json_login = request("GET", "/meetings/abc", headers({{"Accept", "application/json"}}));
  r = http::fail(nullptr, json_login, AppError::unauthenticated());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"Entre para continuar."})");

  // A browser reads a target that begins with two slashes as another host, so next falls back to
  // "/" and the login cannot send the user off the site. An expired session also adds expired=1.
  r = http::fail(nullptr, request("GET", "//evil.example/x"), AppError::session_expired());
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers.first("location"), "/login?expired=1&next=%2F");

  r = http::fail(nullptr, request("POST", "/settings"), AppError::conflict("Já existe."));
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("<p>Já existe.</p>"), std::string::npos);

  // An Accept header that is not visible ASCII does not ask for JSON.
  r = http::fail(nullptr, request("GET", "/x", headers({{"Accept", "application/json\x80"}})), AppError::not_found());
  EXPECT_EQ(r.headers.first("content-type"), "text/html; charset=utf-8");
}

// The detail of an internal error goes to the log, and the reader gets a fixed sentence that
// points to the request's id.
TEST(Fail, InternalErrorsShowOnlyTheFixedSentence) {
  auto req = request("GET", "/x");
  // The span that http::observe would have put on the request, set by hand because fail is called
  // directly here.
  req.spans = {logging::Span{"request", {{"request_id", "id-1"}}}};
  auto r = http::fail(nullptr, req, AppError::internal("disk on fire at /secret/path"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Erro interno. O registro tem o id do pedido."), std::string::npos);
  EXPECT_EQ(r.body.find("disk on fire"), std::string::npos);
}

// Unauthenticated and SessionExpired share 401; what separates them is the expired=1 that fail
// puts in the login redirect. A browser sees 303 for both, so this table shows through only in
// JSON answers.
TEST(StatusOf, TheTableOfKinds) {
  EXPECT_EQ(http::status_of(ErrorKind::Invalid), 422);
  EXPECT_EQ(http::status_of(ErrorKind::NotFound), 404);
  EXPECT_EQ(http::status_of(ErrorKind::Unauthenticated), 401);
  EXPECT_EQ(http::status_of(ErrorKind::SessionExpired), 401);
  EXPECT_EQ(http::status_of(ErrorKind::Forbidden), 403);
  EXPECT_EQ(http::status_of(ErrorKind::Conflict), 409);
  EXPECT_EQ(http::status_of(ErrorKind::TooManyRequests), 429);
  EXPECT_EQ(http::status_of(ErrorKind::Internal), 500);
}

// Keys match byte for byte: another case, a trailing space, an empty key or none at all gives no
// text, and the unknown key is not echoed back.
TEST(FlashText, ExactKeysOnly) {
  EXPECT_EQ(http::flash_text("saved"), "Salvo.");
  EXPECT_EQ(http::flash_text("host-connect"),
            "Abrimos o navegador pelo Orlim Quorla. Termine o login lá; os eventos aparecem na agenda em até dois "
            "minutos.");
  EXPECT_EQ(http::flash_text("calendar-refreshed"), "Vamos ler esse calendário de novo agora.");
  EXPECT_EQ(http::flash_text("Saved"), std::nullopt);
  EXPECT_EQ(http::flash_text("saved "), std::nullopt);
  EXPECT_EQ(http::flash_text(std::nullopt), std::nullopt);
  EXPECT_EQ(http::flash_text(""), std::nullopt);
}

// A browser follows a 303 with a GET, so reloading the page it lands on does not send a form
// again.
TEST(Redirect, SeeOtherWithLocation) {
  auto r = http::redirect("/");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers.first("location"), "/");
  EXPECT_EQ(r.body, "");
}

// The handler runs between two steps: observe first puts a span with a new id on the request, then
// sets its own headers over those of the response. Cache-Control is the exception, where the
// route's value stands.
TEST(Observe, ReplacesSecurityHeadersAndKeepsTheRoutesCacheControl) {
  auto req = request("GET", "/assets/app.css");
  std::string seen_id;
  auto r = http::observe(req, [&](http::Request& inner) {
    EXPECT_EQ(inner.spans.size(), 1u);
    // The id is read by position, so it must remain the first field of the first span and hold a
    // string; otherwise at or get throws.
    seen_id = std::get<std::string>(inner.spans.at(0).fields.at(0).value);
    http::Response res = http::Response::text(200, "x");
    res.headers.set("cache-control", "public, max-age=300");
    res.headers.set("content-security-policy", "default-src *");
    res.headers.set("referrer-policy", "unsafe-url");
    res.headers.set("x-request-id", "mine");
    return res;
  });
  EXPECT_EQ(r.headers.first("cache-control"), "public, max-age=300");
  EXPECT_EQ(r.headers.first("content-security-policy"), http::content_security_policy());
  // The value alone would not show a second line. Browsers enforce every policy they receive, so
  // the route's must be replaced, not joined by another.
  EXPECT_EQ(r.headers.all("content-security-policy").size(), 1u);
  EXPECT_EQ(r.headers.first("referrer-policy"), "same-origin");
  // The id the handler saw is the one sent out, and the "mine" written by the route is dropped, so
  // a log line and an answer can be matched.
  EXPECT_EQ(r.headers.first("x-request-id"), seen_id);
  EXPECT_EQ(seen_id.size(), 36u);
}

}  // namespace

namespace {

// Two calls share a remembered answer: health reads the database and stores what it counted, while
// health_from_memory returns that until a commit makes it stale. The order of the steps matters,
// since each check depends on the read or commit just before it.
TEST(Health, CountsJobsOfAllUsersOrReportsTheDatabaseDegraded) {
  testsupport::TestApp app;
  http::Request req;
  EXPECT_FALSE(http::health_from_memory(*app)) << "nothing read yet";
  auto empty = http::health(*app, req);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"db":"ok","jobs":{"failed":0,"pending":0,"retrying":0},"status":"ok"})");
  {
    auto c = app->conn();
    int n = 0;
    // Six jobs of two owners: two pending, one retrying and one failed are counted over both,
    // while running and succeeded appear in no count. Spelling out std::pair on the first element
    // gives the braced ones after it their type.
    for (auto [owner, state] : {std::pair{"u1", "pending"},
                                {"u2", "pending"},
                                {"u1", "retrying"},
                                {"u2", "failed"},
                                {"u1", "running"},
                                {"u2", "succeeded"}}) {
      // An owner comes up three times, so inserting the same user again must do nothing instead of
      // failing.
      ASSERT_TRUE(
          c->execute("INSERT INTO users (id, email, display_name, password_hash, created_at) "
                     "VALUES (?1, ?1 || '@example.com', 'x', 'h', 'T') ON CONFLICT DO NOTHING",
                     {owner}));
      // The id serves as the idempotency key as well, so the jobs j1 to j6 never collide on
      // either.
      ASSERT_TRUE(
          c->execute("INSERT INTO jobs (id, owner_id, kind, idempotency_key, state, run_after, created_at, "
                     "updated_at) VALUES (?1, ?2, 'transcribe', ?1, ?3, 'T', 'T', 'T')",
                     {"j" + std::to_string(++n), owner, state}));
    }
  }
  auto counted = http::health(*app, req);
  EXPECT_EQ(counted.body, R"({"db":"ok","jobs":{"failed":1,"pending":2,"retrying":1},"status":"ok"})");
  // Until the next commit, the same answer comes from memory.
  auto remembered = http::health_from_memory(*app);
  // Stops here when nothing is remembered, because the next lines dereference it.
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->status, 200);
  EXPECT_EQ(remembered->body, counted.body);
  EXPECT_EQ(remembered->headers.first("content-type"), "application/json");
  // Both pending jobs become failed, so the next read finds 1 + 2 = 3 failed and none pending.
  ASSERT_TRUE(app->conn()->execute("UPDATE jobs SET state = 'failed' WHERE state = 'pending'"));
  EXPECT_FALSE(http::health_from_memory(*app)) << "a commit makes the counts stale";
  EXPECT_EQ(http::health(*app, req).body, R"({"db":"ok","jobs":{"failed":3,"pending":0,"retrying":1},"status":"ok"})");
  EXPECT_EQ(http::health_from_memory(*app)->body,
            R"({"db":"ok","jobs":{"failed":3,"pending":0,"retrying":1},"status":"ok"})");
  {
    auto c = app->conn();
    // Dropping the table does two things: it is a commit, which makes the remembered counts stale,
    // and it makes the next count fail.
    ASSERT_TRUE(c->execute_batch("DROP TABLE jobs"));
  }
  EXPECT_FALSE(http::health_from_memory(*app));
  auto degraded = http::health(*app, req);
  EXPECT_EQ(degraded.status, 503);
  // Asked after the failed read on purpose: were the 503 remembered, it could outlive the trouble
  // until some later commit.
  EXPECT_FALSE(http::health_from_memory(*app)) << "a failed read is not remembered";
  EXPECT_EQ(degraded.body, R"({"db":"error","status":"degraded"})");
  EXPECT_EQ(degraded.headers.first("content-type"), "application/json");
}

}  // namespace

namespace {

// Runs `fn` with standard output sent to a file; returns what was written.
template <class F>
std::string captured_stdout(F fn) {
  testsupport::TempDir dir;
  auto path = dir.path() / "out";
  // Text buffered before this point belongs to the real output; unflushed, it would end up in the
  // file.
  std::fflush(stdout);
  // A second descriptor for the real output, the only way back once descriptor 1 is replaced.
  int saved = ::dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  fn();
  // Must come before descriptor 1 is put back: what fn left in the buffer would otherwise go to
  // the real output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::ifstream in(path);
  // Reads raw characters, so spaces and line ends are kept, which the caller needs to split the
  // log into lines.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two lines are expected in this order: the error, logged by fail while the handler runs, then the
// request with its status, logged by observe once the handler has returned.
TEST(Observe, AnInternalErrorIsLoggedInsideTheRequestSpanWithTheAnswersId) {
  testsupport::TestApp app;
  // Set explicitly so that the lines expected below do not hang on a filter left by an earlier
  // test.
  logging::set_filter(logging::Filter::info());
  http::Response answer;
  std::string out = captured_stdout([&] {
    auto req = request("GET", "/broken?token=secret");
    answer = http::observe(
        req, [](http::Request& r) { return http::fail(nullptr, r, AppError::internal("the disk is on fire")); });
  });
  // Without the header the id becomes "?", and the searches below then fail with the log printed.
  std::string id(answer.headers.first("x-request-id").value_or("?"));
  EXPECT_EQ(answer.status, 500);
  auto first = out.substr(0, out.find('\n'));
  EXPECT_NE(first.find(R"("level":"ERROR","fields":{"message":"internal error","error":"the disk is on fire"},)"
                       R"("target":"tallyroom::http","spans":[{"request_id":")" +
                       id + R"(","name":"request"}])"),
            std::string::npos)
      << first;
  // The first line was cut before its newline, so one more character is skipped to reach the
  // second.
  auto second = out.substr(first.size() + 1);
  EXPECT_NE(
      second.find(R"("message":"request","request_id":")" + id + R"(","method":"GET","path":"/broken","status":500,)"),
      std::string::npos)
      << second;
  // Searches the whole output: the path is logged without its query, so a token in the address
  // stays out of the log.
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

}  // namespace
