// The route table engine: matching, the framework's refusals, query forms and form bodies.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "ui/frame.hpp"
#include "web/router.hpp"

namespace {

using router::Body;
using router::Route;

// Answers 200 with what the route body received: "<route> params... integers... | query... |
// form...".
http::Handler echo(std::string name) {
  return [name](http::Request& req) {
    std::string out = name;
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    for (const auto& [k, v] : req.integers) out += " " + k + "#" + std::to_string(v);
    out += " |";
    for (const auto& [k, v] : req.query_form) out += " " + k + "=" + v;
    out += " |";
    for (const auto& [k, v] : req.form) out += " " + k + "=" + v;
    if (!req.body.empty() && req.form.empty()) out += " bytes:" + std::to_string(req.body.size());
    return http::Response::text(200, out);
  };
}

router::Table table() {
  router::Table t;
  t.add(Route{"PUT", "/m/{id}/capture/{capture_id}/chunks/{seq}", Body::Bytes, 2004096, std::nullopt, echo("chunk")})
      .integer_param("seq");
  t.add(Route{"GET", "/", Body::None, router::kDefaultLimit, std::vector<std::string>{"folder", "ok"}, echo("home")});
  t.add(
      Route{"GET", "/m/{id}", Body::None, router::kDefaultLimit, std::vector<std::string>{"ok", "q"}, echo("meeting")});
  t.add(Route{"GET", "/m/{id}/audio/{seq}", Body::None, router::kDefaultLimit, std::nullopt, echo("audio")})
      .integer_param("seq");
  t.add(Route{"GET", "/m/special", Body::None, router::kDefaultLimit, std::nullopt, echo("special")});
  t.add(Route{"POST", "/m/{id}/notes", Body::Form, router::kDefaultLimit, std::nullopt, echo("notes")});
  t.add(Route{"POST", "/m/other/notes", Body::Form, router::kDefaultLimit, std::nullopt, echo("other-notes")});
  t.get("/search", echo("search"), {"q", "page", "ordem"}).count_field("page");
  t.add(
      Route{"GET", "/login", Body::None, router::kDefaultLimit, std::vector<std::string>{"next"}, echo("login-page")});
  t.add(Route{"POST", "/login", Body::Form, router::kDefaultLimit, std::nullopt, echo("login")});
  t.add(Route{"POST", "/hook", Body::Bytes, router::kDefaultLimit, std::nullopt, echo("hook")});
  t.add(Route{"GET", "/plain", Body::None, router::kDefaultLimit, std::nullopt, echo("plain")});
  t.fallback([](http::Request&) { return http::Response::text(404, "fallback"); });
  t.error_page([](const http::Request*, int status, std::string_view text) {
    return ui::error_page(nullptr, static_cast<std::uint16_t>(status), text);
  });
  return t;
}

struct Fixture : ::testing::Test {
  router::Table routes = table();

  http::Response run(std::string method, std::string target, std::string body = {},
                     std::string content_type = "application/x-www-form-urlencoded", bool too_large = false) {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (!content_type.empty()) req.headers.add("Content-Type", content_type);
    req.body = std::move(body);
    req.body_too_large = too_large;
    return routes.handle(req);
  }
};

using Router = Fixture;

TEST_F(Router, MatchesSegmentsExactlyWithFixedSegmentsWinning) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/", "home | |"},
      {"GET", "/m/abc", "meeting id=abc | |"},
      {"GET", "/m/special", "special | |"},              // fixed beats {id}, whatever the order of registration
      {"GET", "/m/a%20b%C3%A1", "meeting id=a bá | |"},  // parameters are percent-decoded
      {"GET", "/m/a+b", "meeting id=a+b | |"},           // "+" is not a space in a path
      {"POST", "/m/other/notes", "other-notes | |"},
      {"POST", "/m/x/notes", "notes id=x | |"},
      {"GET", "/m/abc/audio/7", "audio id=abc seq=7 seq#7 | |"},
      {"GET", "/m/abc/audio/-7", "audio id=abc seq=-7 seq#-7 | |"},
      {"GET", "/m/abc/audio/+7", "audio id=abc seq=+7 seq#7 | |"},
      {"GET", "/m/abc/audio/9223372036854775807", "audio id=abc seq=9223372036854775807 seq#9223372036854775807 | |"},
  };
  for (const auto& c : cases) {
    auto r = run(c.method, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(Router, UnmatchedPathsGoToTheFallbackWhateverTheMethod) {
  for (std::string target : {"/m/", "/m", "/M/abc", "/m/abc/", "//m/abc", "/nope", "/m/abc/audio", "/search/"})
    for (std::string method : {"GET", "POST", "DELETE"}) {
      auto r = run(method, target);
      EXPECT_EQ(r.status, 404) << method << " " << target;
      EXPECT_EQ(r.body, "fallback");
    }
}

TEST_F(Router, KnownPathOtherMethodIs405WithAllow) {
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"POST", "/plain", "GET,HEAD"},
      {"DELETE", "/login", "GET,HEAD,POST"},
      {"GET", "/hook", "POST"},
      {"HEAD", "/hook", "POST"},
      // The fixed route owns its path: GET /m/other/notes does not fall back to another pattern.
      {"GET", "/m/other/notes", "POST"},
  };
  for (const auto& c : cases) {
    auto r = run(c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.first("allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(Router, HeadRunsTheGetRoute) {
  auto r = run("HEAD", "/m/abc?ok=saved");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "meeting id=abc | ok=saved |");
}

TEST_F(Router, SeqThatIsNotASigned64BitIntegerIs400) {
  for (std::string seq : {"x7", "7x", "1.5", "9223372036854775808", "-", "%37%78"}) {
    auto r = run("GET", "/m/abc/audio/" + seq);
    EXPECT_EQ(r.status, 400) << seq;
    EXPECT_TRUE(r.body.starts_with("Invalid URL")) << r.body;
    EXPECT_EQ(r.headers.first("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(run("GET", "/m/abc/audio/%37").body, "audio id=abc seq=7 seq#7 | |");
}

// The engine knows no parameter by its name: a parameter or a query field is read as a number
// only where its route declares it one, whatever it is called.
TEST(RouterDeclarations, NumbersAreReadOnlyWhereTheRouteDeclaresThem) {
  router::Table t;
  t.get("/text/{seq}", echo("text"), {"page"});
  t.get("/n/{n}", echo("n"), {"count"}).integer_param("n").count_field("count");
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/text/x7?page=x", 200, "text seq=x7 | page=x |"},  // undeclared, as text
      {"/n/-3?count=2", 200, "n n=-3 n#-3 | count=2 |"},
      {"/n/x?count=2", 400, "Invalid URL: Cannot parse `x` to a `i64`"},
      {"/n/1?count=-2", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"/n/1", 200, "n n=1 n#1 | |"},  // a declared count may be left out
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.target = c.target;
    auto q = c.target.find('?');
    req.path = c.target.substr(0, q);
    if (q != std::string::npos) req.query = c.target.substr(q + 1);
    auto r = t.handle(req);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// A body reads as an integer only what its route declared (Request::integer): the declared one is
// the number the path holds, 0 among them; a name the route never declared is the route's own
// fault, an internal error, never a 0 that the client did not send.
TEST(RouterDeclarations, AnIntegerTheRouteNeverDeclaredIsAnInternalError) {
  router::Table t;
  auto read = [](http::Request& req) {
    const base::Result<std::int64_t> n = req.integer("n");
    if (!n) return http::Response::text(500, n.error().kind() == base::ErrorKind::Internal ? "internal" : "other");
    return http::Response::text(200, std::to_string(*n));
  };
  t.get("/declared/{n}", read).integer_param("n");
  t.get("/undeclared/{n}", read);
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/declared/0", 200, "0"},
      {"/declared/-7", 200, "-7"},
      {"/undeclared/5", 500, "internal"},
      {"/undeclared/0", 500, "internal"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.target = c.path;
    req.path = c.path;
    auto r = t.handle(req);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(Router, QueryFormsKeepNamedFieldsAndRefuseRepeatsAndBadPages) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // the whole body for 200, a prefix for 400
  } cases[] = {
      {"/?ok=saved&foo=1", 200, "home | ok=saved |"},
      {"/?ok=saved&foo=1&foo=2", 200, "home | ok=saved |"},  // unnamed keys are ignored, even twice
      {"/?ok=saved&ok=created", 400, "Failed to deserialize query string: "},
      {"/?folder=a+b%2Fc&ok=", 200, "home | folder=a b/c ok= |"},
      {"/?ok=%zz%4", 200, "home | ok=%zz%4 |"},
      {"/?ok=%FF", 200, "home | ok=\xEF\xBF\xBD |"},
      {"/search?q=", 200, "search | q= |"},
      {"/search?page=%2B7", 200, "search | page=+7 |"},
      {"/search?page=+7", 400, "Failed to deserialize query string: "},  // "+" is a space in a query
      {"/search?page=18446744073709551615", 200, "search | page=18446744073709551615 |"},
      {"/search?page=", 400, "Failed to deserialize query string: "},
      {"/search?page=-1", 400, "Failed to deserialize query string: "},
      {"/search?page=1e3", 400, "Failed to deserialize query string: "},
      {"/search?page=18446744073709551616", 400, "Failed to deserialize query string: "},
      {"/plain?x=1&x=2", 200, "plain | |"},  // a route without a query form ignores the query
  };
  for (const auto& c : cases) {
    auto r = run("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) EXPECT_EQ(r.body, c.body) << c.target;
    else EXPECT_TRUE(r.body.starts_with(c.body)) << c.target << ": " << r.body;
  }
}

TEST_F(Router, FormBodiesAreDecodedWithTheLastRepeatWinning) {
  struct Case {
    std::string body, content_type, answer;
  } cases[] = {
      {"csrf=a&csrf=b&x=1", "application/x-www-form-urlencoded", "login | | csrf=b x=1"},
      {"name=Jo%C3%A3o+Silva&empty=&flag", "application/x-www-form-urlencoded; charset=UTF-8",
       "login | | empty= flag= name=João Silva"},
      {"a=%zz&b=\xFF", "Application/X-WWW-Form-Urlencoded", "login | | a=%zz b=\xEF\xBF\xBD"},
      {"", "application/x-www-form-urlencoded", "login | |"},
  };
  for (const auto& c : cases) {
    auto r = run("POST", "/login", c.body, c.content_type);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

TEST_F(Router, FormRoutesRefuseOtherContentTypesAndOversizedBodies) {
  const std::string k415 = "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
  const std::string k413(router::kBodyTooLarge);
  struct Case {
    std::string name, method, target, content_type;
    bool too_large;
    int status;
    std::string body;
  } cases[] = {
      {"multipart form", "POST", "/login", "multipart/form-data; boundary=x", false, 415, k415},
      {"no content type", "POST", "/login", "", false, 415, k415},
      {"json", "POST", "/login", "application/json", false, 415, k415},
      {"wrong type beats size", "POST", "/login", "text/plain", true, 415, k415},
      {"oversized form", "POST", "/login", "application/x-www-form-urlencoded", true, 413, k413},
      {"oversized bytes", "POST", "/hook", "", true, 413, k413},
      {"oversized chunk", "PUT", "/m/a/capture/b/chunks/1", "audio/wav", true, 413, k413},
  };
  for (const auto& c : cases) {
    auto r = run(c.method, c.target, "a=1", c.content_type, c.too_large);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 413) {
      // Said on the error page, as the page of any refused post.
      EXPECT_EQ(r.body, ui::error_page(nullptr, 413, router::kBodyTooLarge)) << c.name;
      EXPECT_EQ(r.headers.first("content-type"), "text/html; charset=utf-8") << c.name;
    } else {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.headers.first("content-type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // A route that reads no body ignores one, even when it was too large.
  EXPECT_EQ(run("GET", "/plain", "", "", true).status, 200);
  // The query is read (and refused) before the body.
  EXPECT_EQ(run("PUT", "/m/a/capture/b/chunks/x", "", "", true).status, 400);
}

// A body too large is said in Portuguese, as the JSON error of the meeting forms to a request
// that accepts JSON (the browser script shows it); the framework's other refusals stay as they are.
TEST_F(Router, ABodyTooLargeIsSaidAsJsonWhenAsked) {
  for (const auto& [target, method] : {std::pair{"/login", "POST"}, std::pair{"/m/a/capture/b/chunks/1", "PUT"}}) {
    http::Request req;
    req.method = method;
    req.target = req.path = target;
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    req.headers.add("Accept", "application/json");
    req.body_too_large = true;
    auto r = routes.handle(req);
    EXPECT_EQ(r.status, 413) << target;
    EXPECT_EQ(r.headers.first("content-type"), "application/json") << target;
    EXPECT_EQ(r.body, R"({"error":"O envio passou do tamanho máximo e não foi salvo."})") << target;
  }
}

TEST_F(Router, BytesRoutesGetTheRawBody) {
  auto r = run("PUT", "/m/a/capture/b/chunks/3", std::string(1000, '\0'), "audio/wav");
  EXPECT_EQ(r.body, "chunk capture_id=b id=a seq=3 seq#3 | | bytes:1000");
}

TEST(RouterPlan, TheBodyLimitIsThatOfTheMatchedRoute) {
  auto t = table();
  EXPECT_EQ(t.plan("PUT", "/m/a/capture/b/chunks/1").limit, 2004096u);
  EXPECT_TRUE(t.plan("PUT", "/m/a/capture/b/chunks/1").reads_body);
  EXPECT_EQ(t.plan("POST", "/login").limit, 65536u);
  EXPECT_TRUE(t.plan("POST", "/login").reads_body);
  EXPECT_FALSE(t.plan("GET", "/login").reads_body);
  EXPECT_EQ(t.plan("POST", "/nope").limit, 65536u);
  EXPECT_EQ(t.plan("GET", "/m/a/capture/b/chunks/1").limit, 65536u);

  // A form with a text of 20,000 characters: each may take 12 bytes encoded ("%F0%9F%98%80"), and
  // the other fields have the default limit.
  t.post_form(
      "/m/{id}/long", [](http::Request&) { return http::Response::text(200, ""); }, router::text_form_limit(20000));
  EXPECT_EQ(t.plan("POST", "/m/a/long").limit, 20000u * 12 + 65536);
  EXPECT_TRUE(t.plan("POST", "/m/a/long").reads_body);
}

// A route that keeps its answer gives it from the plan, to GET and HEAD of its own path only: its
// fixed pattern wins over a parameter there (GET /m/{id} does not keep), and another method of
// its path plans nothing (405). The table still answers it in full.
TEST(RouterPlan, AKeptAnswerIsPlannedForItsOwnPathAndMethods) {
  auto t = table();
  t.get_kept("/m/kept", http::Response::text(200, "kept"));
  struct Case {
    const char* method;
    const char* path;
    bool keeps;
    bool reads_body;
  } cases[] = {
      {"GET", "/m/kept", true, false},   {"HEAD", "/m/kept", true, false},  {"POST", "/m/kept", false, false},
      {"GET", "/m/other", false, false}, {"GET", "/m/kept/", false, false}, {"POST", "/m/other/notes", false, true},
  };
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/m/kept";
  for (const Case& c : cases) {
    const router::Plan plan = t.plan(c.method, c.path);
    EXPECT_EQ(plan.place->whole, c.keeps) << c.method << " " << c.path;
    EXPECT_EQ(plan.reads_body, c.reads_body) << c.method << " " << c.path;
    if (plan.place->whole) {
      EXPECT_EQ(plan.place->runs, router::Runs::MemoryElsePool);
      EXPECT_EQ(plan.place->memory(req)->body, "kept");
    }
  }
  EXPECT_EQ(t.handle(req).body, "kept");
}

// A route that may answer from memory is planned so for GET and HEAD of its paths; the table gives
// that answer only to a request that passes its checks (the query form read as the body would
// read it), and none when the route has none now or the request is refused, which the route's
// body then answers on the pool.
TEST(RouterPlan, AnAnswerFromMemoryComesOnlyAfterTheTablesChecks) {
  auto t = table();
  bool in_memory = true;
  t.get("/m/{id}/card", echo("card"), {"ok", "page"}, [&in_memory](const http::Request& req) -> http::Kept {
     if (!in_memory) return nullptr;
     return std::make_shared<const http::Response>(
         http::Response::text(200, "memory " + req.param("id") + " " + req.q("ok").value_or("-")));
   }).count_field("page");
  auto from_memory = [&](const char* method, const char* path) {
    return t.plan(method, path).place->runs == router::Runs::MemoryElsePool;
  };
  EXPECT_TRUE(from_memory("GET", "/m/a/card"));
  EXPECT_TRUE(from_memory("HEAD", "/m/a/card"));
  EXPECT_FALSE(from_memory("POST", "/m/a/card"));
  EXPECT_FALSE(from_memory("GET", "/m/a"));
  auto request = [](std::string target) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    return req;
  };
  struct Case {
    const char* target;
    std::optional<std::string> from_memory;
  } cases[] = {
      {"/m/a%20b/card?ok=saved&other=1", "memory a b saved"},
      {"/m/a/card", "memory a -"},
      {"/m/a/card?ok=1&ok=2", std::nullopt},  // refused: a field twice
      {"/m/a/card?page=x", std::nullopt},     // refused: not a count
      {"/m/%FF/card", std::nullopt},          // refused: not UTF-8
      {"/m/a", std::nullopt},                 // a route without an answer from memory
  };
  for (const Case& c : cases) {
    http::Request req = request(c.target);
    auto found = t.handle_from_memory(req);
    ASSERT_EQ(found != nullptr, c.from_memory.has_value()) << c.target;
    if (found) {
      EXPECT_EQ(found->body, *c.from_memory) << c.target;
    }
  }
  in_memory = false;
  http::Request req = request("/m/a/card?ok=saved");
  EXPECT_FALSE(t.handle_from_memory(req));
  EXPECT_EQ(t.handle(req).body, "card id=a | ok=saved |");
}

TEST(FormDecode, PlusPercentAndLenientBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b", "a b"},  {"%41%42", "AB"},        {"%4", "%4"},      {"%zz", "%zz"}, {"%", "%"},
      {"%C3%A1", "á"}, {"%C3", "\xEF\xBF\xBD"}, {"\xC3\xA1", "á"}, {"%2B", "+"},   {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(router::form_decode(c.in), c.out) << c.in;
  auto pairs = router::form_pairs("a=1&&b&=2&c==3");
  std::vector<std::pair<std::string, std::string>> expected{{"a", "1"}, {"b", ""}, {"", "2"}, {"c", "=3"}};
  EXPECT_EQ(pairs, expected);
}

}  // namespace
