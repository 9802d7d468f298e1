// The real server over loopback: middleware headers and log lines, the framework's refusals,
// HEAD, 405, the not-found page, keep-alive and the graceful stop on SIGINT.
//
// Covers src/web/server.cpp, src/web/acceptor.cpp, src/web/wire.cpp (reading and framing a
// request, writing its answer), src/web/request_conversion.cpp, src/web/kept.cpp (kept answers as
// bytes), src/web/refusals.cpp, src/web/crowd.cpp and src/routes/health.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/auth.hpp"
#include "routes/helpers.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "support/held_lane.hpp"
#include "support/server_here.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "top/route_table.hpp"
#include "ui/assets.hpp"
#include "web/crowd.hpp"
#include "web/server.hpp"

namespace {

using testsupport::form_body;
using testsupport::http_call;
using testsupport::http_get;
using testsupport::http_post_form;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::RawConnection;
using testsupport::ServerProcess;

const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
    "connect-src 'self'; form-action 'self' https://accounts.google.com https://login.microsoftonline.com; "
    "frame-ancestors 'none'; base-uri 'none'; object-src 'none'";

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The seven headers that every answer carries.
void expect_middleware_headers(const HttpResponse& r, const std::string& cache = "no-store") {
  ASSERT_TRUE(r.header("x-request-id")) << r.status;
  EXPECT_TRUE(std::regex_match(*r.header("x-request-id"), kUuid));
  EXPECT_EQ(r.header("content-security-policy"), kPolicy);
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("referrer-policy"), "same-origin");
  EXPECT_EQ(r.header("permissions-policy"), "microphone=(self), camera=(), geolocation=()");
  EXPECT_EQ(r.header("cross-origin-opener-policy"), "same-origin");
  EXPECT_EQ(r.header("cache-control"), cache);
}

// The "request" log line of the answer's request id, parsed.
nlohmann::ordered_json request_line(const ServerProcess& server, const HttpResponse& r) {
  std::string id = r.header("x-request-id").value_or("?");
  auto line = server.wait_for_line([&](std::string_view l) {
    return l.find("\"message\":\"request\"") != std::string_view::npos && l.find(id) != std::string_view::npos;
  });
  if (!line) return nullptr;
  return nlohmann::ordered_json::parse(*line);
}

TEST(Server, HealthAnswersJsonWithTheMiddlewareHeadersAndOneLogLine) {
  ServerProcess server;
  auto r = http_get(server.url(), "/health?token=do-not-log-me", {{"x-request-id", "chosen-by-client"}});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"db":"ok","jobs":{"failed":0,"pending":0,"retrying":0},"status":"ok"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  expect_middleware_headers(r);
  EXPECT_NE(r.header("x-request-id"), "chosen-by-client");

  auto line = request_line(server, r);
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line.at("level").get<std::string>(), "INFO");
  EXPECT_EQ(line.at("target").get<std::string>(), "tallyroom::http");
  const nlohmann::ordered_json& fields = line.at("fields");
  EXPECT_EQ(fields.at("request_id").get<std::string>(), *r.header("x-request-id"));
  EXPECT_EQ(fields.at("method").get<std::string>(), "GET");
  EXPECT_EQ(fields.at("path").get<std::string>(), "/health");
  EXPECT_EQ(fields.at("status").get<int>(), 200);
  EXPECT_TRUE(fields.at("ms").is_number_integer());
  EXPECT_FALSE(line.contains("spans")) << "the span is closed when the line is written";

  // The query string can carry the embed token: it is never written.
  for (const auto& l : server.lines()) EXPECT_EQ(l.find("do-not-log-me"), std::string::npos) << l;

  // The second answer comes from the counts the first one read: the same answer, headers and line.
  auto again = http_get(server.url(), "/health");
  EXPECT_NE(again.header("x-request-id"), r.header("x-request-id"));
  EXPECT_EQ(again.body, r.body);
  expect_middleware_headers(again);
  auto again_line = request_line(server, again);
  ASSERT_FALSE(again_line.is_null());
  EXPECT_EQ(again_line.at("fields").at("status").get<int>(), 200);
  EXPECT_EQ(server.interrupt(), 0);
}

TEST(Server, ListeningLineAndAddressLine) {
  ServerProcess server;
  auto listening = server.wait_for_line([](std::string_view l) { return l.find("tallyroom listening") != l.npos; });
  ASSERT_TRUE(listening);
  auto j = nlohmann::ordered_json::parse(*listening);
  EXPECT_EQ(j.at("target").get<std::string>(), "tallyroom");
  EXPECT_EQ(j.at("fields").at("addr").get<std::string>(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_NE(server.port(), 0);
}

TEST(Server, HeadOfAGetRouteHasTheHeadersButNoBody) {
  ServerProcess server;
  auto get = http_get(server.url(), "/health");
  auto head = http_call(server.url(), HttpRequest{"HEAD", "/health", {}, std::nullopt});
  ASSERT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  expect_middleware_headers(head);
  auto line = request_line(server, head);
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line.at("fields").at("method").get<std::string>(), "HEAD");
}

// The signed-in home asked again and again, as a person's tabs do: most of those answers come from
// memory on the connection's own thread, each whole, with the middleware's headers and its log
// line, a HEAD without its body.
TEST(Server, AHomeAskedAgainAndAgainIsAnsweredWholeEachTime) {
  ServerProcess server;
  const testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  for (int n = 0; n < 8; ++n) {
    const bool head = n % 4 == 3;
    const auto r = http_call(server.url(), HttpRequest{head ? "HEAD" : "GET", "/", ana.headers(), std::nullopt});
    ASSERT_EQ(r.status, 200) << n << ": " << r.error;
    expect_middleware_headers(r);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << n;
    if (head) {
      EXPECT_EQ(r.body, "") << n;
      EXPECT_GT(std::stoul(r.header("content-length").value_or("0")), 0u) << n;
    } else {
      EXPECT_NE(r.body.find(ana.csrf), std::string::npos) << n;
    }
    const auto line = request_line(server, r);
    ASSERT_FALSE(line.is_null()) << n;
    EXPECT_EQ(line.at("fields").at("method").get<std::string>(), head ? "HEAD" : "GET") << n;
    EXPECT_EQ(line.at("fields").at("path").get<std::string>(), "/") << n;
    EXPECT_EQ(line.at("fields").at("status").get<int>(), 200) << n;
  }
  EXPECT_EQ(server.interrupt(), 0);
}

TEST(Server, KnownPathWithAnotherMethodIs405WithAllow) {
  ServerProcess server;
  struct Case {
    std::string method, path, allow;
  } cases[] = {
      {"GET", "/logout", "POST"},
      {"DELETE", "/health", "GET,HEAD"},
      {"HEAD", "/logout", "POST"},
      {"PUT", "/login", "GET,HEAD,POST"},
  };
  for (const auto& c : cases) {
    auto r = http_call(server.url(), HttpRequest{c.method, c.path, {}, std::nullopt});
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "");
    expect_middleware_headers(r);
    auto line = request_line(server, r);
    ASSERT_FALSE(line.is_null());
    EXPECT_EQ(line.at("fields").at("status").get<int>(), 405);
  }
}

TEST(Server, FrameworkRefusalsHaveTheirExactTexts) {
  ServerProcess server;
  struct Case {
    std::string name;
    HttpRequest request;
    long status;
    std::string body_prefix;
    bool exact;  // the whole body; else its beginning, or for a page a text it holds
    bool page = false;
  };
  std::vector<Case> cases = {
      {"a query key of the form twice", HttpRequest{"GET", "/login?next=/a&next=/b", {}, std::nullopt}, 400,
       "Failed to deserialize query string: ", false},
      {"a form posted as multipart",
       HttpRequest{"POST", "/login", {{"Content-Type", "multipart/form-data; boundary=x"}}, "--x--\r\n"}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", true},
      {"a form without a content type", HttpRequest{"POST", "/login", {}, "email=a"}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", true},
      {"a form of 65,537 bytes",
       HttpRequest{"POST",
                   "/login",
                   {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "email=" + std::string(65537 - 6, 'a')},
       413, std::string(router::kBodyTooLarge), false, true},
      // Refused from the Content-Length; the answer still reaches the client that is sending.
      {"a form of 3 MB",
       HttpRequest{
           "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, std::string(3000000, 'a')},
       413, std::string(router::kBodyTooLarge), false, true},
      {"a form of 3 MB that waits for 100 Continue",
       HttpRequest{"POST",
                   "/login",
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"Expect", "100-continue"}},
                   std::string(3000000, 'a')},
       413, std::string(router::kBodyTooLarge), false, true},
      {"a form of 65,537 bytes with the wrong type",
       HttpRequest{"POST", "/signup", {{"Content-Type", "text/plain"}}, std::string(65537, 'a')}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", true},
  };
  // A body too large is said in Portuguese on the error page, with its link back into the app: a
  // plain form post lands there.
  for (const auto& c : cases) {
    auto r = http_call(server.url(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    if (c.page) {
      EXPECT_NE(r.body.find(fmt::format("<h1>Não deu certo</h1><p>{}</p>", c.body_prefix)), std::string::npos)
          << c.name;
      EXPECT_NE(r.body.find(R"(<a class="btn" href="/">Ir para as reuniões</a>)"), std::string::npos) << c.name;
    } else if (c.exact) {
      EXPECT_EQ(r.body, c.body_prefix) << c.name;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.name << ": " << r.body;
    }
    EXPECT_EQ(r.header("content-type"), c.page ? "text/html; charset=utf-8" : "text/plain; charset=utf-8") << c.name;
    expect_middleware_headers(r);
  }
  // A JSON-accepting client gets the same texts.
  auto json = http_call(
      server.url(), HttpRequest{"GET", "/login?expired=1&expired=2", {{"Accept", "application/json"}}, std::nullopt});
  EXPECT_EQ(json.status, 400);
  EXPECT_TRUE(json.body.starts_with("Failed to deserialize query string")) << json.body;
  // Except a body too large, which the browser script shows to people: said in Portuguese, as
  // JSON to a client that accepts it.
  auto too_large = http_call(
      server.url(), HttpRequest{"POST",
                                "/login",
                                {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                                std::string(3000000, 'a')});
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(too_large.body).at("error"), router::kBodyTooLarge);
  // A form with a long text has the limit of its route, counted from its characters: the body of
  // 20,000 characters that take three bytes each reaches the notes' route, which asks for a session.
  std::string notes = "rough_notes=";
  for (int i = 0; i < 20000; ++i) notes += "%E4%BC%9A";
  auto long_notes = http_post_form(server.url(), "/meetings/m1/notes", notes);
  EXPECT_EQ(long_notes.status, 303) << long_notes.body;
  EXPECT_EQ(long_notes.header("location").value_or(""), "/login?next=%2Fmeetings%2Fm1%2Fnotes");
  // Keys the form does not name are ignored, and so is the query of a route without a form.
  EXPECT_EQ(http_get(server.url(), "/login?next=/a&foo=1&foo=2").status, 200);
  EXPECT_EQ(http_get(server.url(), "/health?x=1&x=2").status, 200);
}

TEST(Server, AFormBodyThatGrowsPastTheLimitWhileReadIsRefused) {
  ServerProcess server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  std::string chunk(16384, 'a');
  std::string request =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(c.send(request));
  for (int i = 0; i < 5; ++i) c.send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
  c.send("0\r\n\r\n");
  auto answer = c.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 413")) << *answer;
  EXPECT_NE(answer->find(router::kBodyTooLarge), std::string::npos) << *answer;
}

TEST(Server, UnknownPathsGetTheNotFoundPage) {
  ServerProcess server;
  for (std::string path : {"/nope", "/health/", "/Health", "/login/x"}) {
    auto r = http_get(server.url(), path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<h1>Não encontrado</h1>"), std::string::npos) << path;
    EXPECT_NE(r.body.find("<title>Não encontrado · Tallyroom</title>"), std::string::npos);
    EXPECT_EQ(r.body.find("action=\"/logout\""), std::string::npos) << "no session, only the brand";
    expect_middleware_headers(r);
  }
  auto post = http_post_form(server.url(), "/nope", "a=1");
  EXPECT_EQ(post.status, 404);
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  ServerProcess server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = c.read_response();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }
}

// The request id an answer read off the wire carries.
std::string request_id_of(const std::string& answer) {
  std::smatch m;
  static const std::regex id("x-request-id: ([0-9a-f-]{36})");
  return std::regex_search(answer, m, id) ? m[1].str() : "";
}

// Requests framed as HTTP/1.1 says, on paths whose answers are kept whole (an embedded file, the
// job counts), the signed-in home answered from memory and a route run on the pool. A body is read
// only by its Content-Length or when Transfer-Encoding is `chunked` alone; any other framing
// (codings a parser reading tokens alone would take as no body, `chunked` not last or twice,
// Transfer-Encoding beside a Content-Length in either order, Transfer-Encoding on HTTP/1.0) is
// answered 400, or 501 for a coding the server does not know, through the middleware and with its
// log line, and its connection closes: what follows its head (a body, or a request hidden in one)
// is never answered as a request. A Connection header that names close closes the connection after
// the answer, whatever else it names.
TEST(Server, RequestsAreFramedAsHttp11Says) {
  ServerProcess server;
  const testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  std::string cookie;
  for (const auto& [name, value] : ana.headers()) cookie += name + ": " + value + "\r\n";
  ASSERT_EQ(http_get(server.url(), "/", ana.headers()).status, 200);  // the home is drawn, then kept
  ASSERT_EQ(http_get(server.url(), "/health").status, 200);           // the counts are read, then kept

  const std::string form = "email=ana%40example.com&password=errada";
  const std::string hidden = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Path {
    const char* name;
    const char* method;
    const char* path;
    std::string headers;
    std::string body;
    int status;
  } const paths[] = {
      {"an embedded file", "GET", "/assets/app.css", "", "", 200},
      {"the job counts", "GET", "/health", "", "", 200},
      {"the home from memory", "GET", "/", cookie, "", 200},
      {"a route on the pool", "POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n", form, 422},
  };
  enum class Then { Refused, NextAnswered, Closed };
  enum class Body { Chunked, Length, None };
  struct Framing {
    const char* name;
    const char* version;
    const char* headers;
    Body body;
    Then then;
    int status = 0;  // of a refusal
  } const framings[] = {
      {"gzip", "HTTP/1.1", "Transfer-Encoding: gzip\r\n", Body::None, Then::Refused, 400},
      {"chunked, gzip", "HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", Body::Chunked, Then::Refused, 400},
      {"chunked, then gzip on a line of its own", "HTTP/1.1",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", Body::Chunked, Then::Refused, 400},
      {"gzip;q=1, chunked", "HTTP/1.1", "Transfer-Encoding: gzip;q=1, chunked\r\n", Body::Chunked, Then::Refused, 501},
      {"gzip ;, chunked", "HTTP/1.1", "Transfer-Encoding: gzip ;, chunked\r\n", Body::Chunked, Then::Refused, 400},
      {"gzip/1, chunked", "HTTP/1.1", "Transfer-Encoding: gzip/1, chunked\r\n", Body::Chunked, Then::Refused, 400},
      {"\"gzip\", chunked", "HTTP/1.1", "Transfer-Encoding: \"gzip\", chunked\r\n", Body::Chunked, Then::Refused, 400},
      {"x@y, chunked", "HTTP/1.1", "Transfer-Encoding: x@y, chunked\r\n", Body::Chunked, Then::Refused, 400},
      {"chunked, chunked", "HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", Body::Chunked, Then::Refused, 400},
      {"chunked junk", "HTTP/1.1", "Transfer-Encoding: chunked junk\r\n", Body::Chunked, Then::Refused, 400},
      {"chunked;a=b", "HTTP/1.1", "Transfer-Encoding: chunked;a=b\r\n", Body::Chunked, Then::Refused, 400},
      {"gzip, chunked on two lines", "HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Body::Chunked, Then::Refused, 501},
      {"gzip beside a Content-Length", "HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", Body::None,
       Then::Refused, 400},
      {"chunked, then a Content-Length", "HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       Body::Chunked, Then::Refused, 400},
      {"a Content-Length, then chunked", "HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       Body::Chunked, Then::Refused, 400},
      {"HTTP/1.0 with chunked", "HTTP/1.0", "Transfer-Encoding: chunked\r\n", Body::Chunked, Then::Refused, 400},
      {"HTTP/1.0 with keep-alive and chunked", "HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       Body::Chunked, Then::Refused, 400},
      {"chunked with a proper body", "HTTP/1.1", "Transfer-Encoding: chunked\r\n", Body::Chunked, Then::NextAnswered},
      {"ChUnKeD among empty elements", "HTTP/1.1", "Transfer-Encoding: , ChUnKeD ,\r\n", Body::Chunked,
       Then::NextAnswered},
      {"a Content-Length", "HTTP/1.1", "", Body::Length, Then::NextAnswered},
      {"HTTP/1.0 with keep-alive, close", "HTTP/1.0", "Connection: keep-alive, close\r\n", Body::Length, Then::Closed},
      {"keep-alive, then close on a line of its own", "HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n",
       Body::Length, Then::Closed},
  };
  for (const Path& p : paths) {
    for (const Framing& f : framings) {
      const std::string label = fmt::format("{}, {}", p.name, f.name);
      std::string request =
          fmt::format("{} {} {}\r\nHost: x\r\n{}{}", p.method, p.path, f.version, p.headers, f.headers);
      switch (f.body) {
        case Body::Chunked:
          request += "\r\n";
          if (!p.body.empty()) request += fmt::format("{:x}\r\n{}\r\n", p.body.size(), p.body);
          request += "0\r\n\r\n";
          break;
        case Body::Length: request += fmt::format("Content-Length: {}\r\n\r\n{}", p.body.size(), p.body); break;
        case Body::None: request += "\r\n" + p.body; break;
      }
      // A second request follows at once where the connection may carry it, or might be fooled.
      if (f.then != Then::Closed) request += hidden;
      RawConnection c(server.port());
      ASSERT_TRUE(c.send(request)) << label;
      auto answer = c.read_response();
      ASSERT_TRUE(answer) << label << ": no answer";
      const int status = std::atoi(answer->substr(9, 3).c_str());
      if (f.then == Then::Refused) {
        EXPECT_EQ(status, f.status) << label << "\n" << *answer;
        EXPECT_NE(answer->find("Transfer-Encoding"), std::string::npos) << label << "\n" << *answer;
        EXPECT_EQ(answer->find("keep-alive"), std::string::npos) << label << "\n" << *answer;
        if (std::string_view(f.version) == "HTTP/1.1") {  // HTTP/1.0 closes without saying so
          EXPECT_NE(answer->find("Connection: close"), std::string::npos) << label << "\n" << *answer;
        }
        const std::string id = request_id_of(*answer);
        EXPECT_FALSE(id.empty()) << label << ": not through the middleware\n" << *answer;
        const auto next = c.read_response();
        EXPECT_FALSE(next) << label << ": what followed was answered as a request\n" << *next;
        const auto line = server.wait_for_line([&](std::string_view l) {
          return l.find("\"message\":\"request\"") != std::string_view::npos && l.find(id) != std::string_view::npos;
        });
        ASSERT_TRUE(line) << label << ": no log line";
        EXPECT_NE(line->find(fmt::format(R"("status":{})", f.status)), std::string::npos) << label << "\n" << *line;
        continue;
      }
      EXPECT_EQ(status, p.status) << label << "\n" << *answer;
      if (f.then == Then::NextAnswered) {
        const auto next = c.read_response();
        ASSERT_TRUE(next) << label << ": the next request was not answered";
        EXPECT_TRUE(next->starts_with("HTTP/1.1 200")) << label << "\n" << *next;
      } else {
        EXPECT_TRUE(c.closed_by_peer()) << label << ": the connection stayed open";
      }
    }
  }
}

// A client that shuts down its side of the connection after its requests has sent all it will and
// still reads: each of its requests is answered and logged with its answer's status (on a kept
// path, the home, pages run on the pool, signed in or not), requests sent before the end in turn,
// and the connection then closes. The end of its stream is no sign that it has gone.
TEST(Server, AClientThatHasSentAllItWillIsAnswered) {
  ServerProcess server;
  const testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  const auto get = [](const char* path, const testsupport::HeaderList& headers = {}) {
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n", path);
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    return request + "\r\n";
  };
  const struct {
    const char* name;
    std::string requests;
    int answers;
  } cases[] = {
      {"the login page, on the pool", get("/login"), 1},
      {"the people page, signed in", get("/people", ana.headers()), 1},
      {"the home, signed in", get("/", ana.headers()), 1},
      {"an embedded file", get("/assets/app.css"), 1},
      {"the job counts, then the login page", get("/health") + get("/login"), 2},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const std::string label = fmt::format("{}, round {}", c.name, round);
      RawConnection conn(server.port());
      ASSERT_TRUE(conn.send(c.requests)) << label;
      ASSERT_TRUE(conn.finish_sending()) << label;
      for (int i = 0; i < c.answers; ++i) {
        const auto answer = conn.read_response();
        ASSERT_TRUE(answer) << label << ": answer " << i << " did not come";
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << label << "\n" << *answer;
        const std::string id = request_id_of(*answer);
        const auto line = server.wait_for_line([&](std::string_view l) {
          return l.find("\"message\":\"request\"") != std::string_view::npos && l.find(id) != std::string_view::npos;
        });
        ASSERT_TRUE(line) << label << ": no log line for " << id;
        EXPECT_NE(line->find(R"("status":200)"), std::string::npos) << label << "\n" << *line;
      }
      EXPECT_TRUE(conn.closed_by_peer()) << label << ": the connection stayed open";
    }
  }
}

// The answers kept whole (the embedded files, and /health while its counts hold) go out byte for
// byte as the middleware and Beast write any answer: the route's headers, the middleware's in
// their order with a fresh request id, then Connection and Content-Length as each shape of
// request has them, and the body but to HEAD. A conditional request gets the whole answer too:
// the files carry no validators. The connection stays open or closes as the request asked, and
// each answer has its log line.
TEST(Server, KeptAnswersAreByteForByteWhatEveryShapeOfRequestIsAnswered) {
  ServerProcess server;
  const std::string security = fmt::format(
      "content-security-policy: {}\r\nx-content-type-options: nosniff\r\nreferrer-policy: same-origin\r\n"
      "permissions-policy: microphone=(self), camera=(), geolocation=()\r\ncross-origin-opener-policy: same-origin\r\n",
      kPolicy);
  auto file = [](const char* name) { return std::string(assets::file(name).value_or("missing")); };
  struct Path {
    std::string path;
    std::string route_headers;  // the route's own, before the request id
    std::string after_id;       // the middleware's that follow the request id
    std::string body;
  };
  const Path paths[] = {
      {"/assets/app.css", "content-type: text/css; charset=utf-8\r\ncache-control: public, max-age=300\r\n", security,
       file("app.css")},
      {"/assets/app.js", "content-type: text/javascript; charset=utf-8\r\ncache-control: public, max-age=300\r\n",
       security, file("app.js")},
      {"/assets/calendar.css", "content-type: text/css; charset=utf-8\r\ncache-control: public, max-age=300\r\n",
       security, file("calendar.css")},
      // The first answer is read from the database, the next ones are kept with the counts.
      {"/health", "content-type: application/json\r\n", security + "cache-control: no-store\r\n",
       R"({"db":"ok","jobs":{"failed":0,"pending":0,"retrying":0},"status":"ok"})"},
  };
  struct Shape {
    const char* name;
    const char* method;
    const char* version;
    const char* headers;
    const char* tail;  // after the middleware's headers, "{}" for the body's length
    bool stays_open;
  };
  const Shape shapes[] = {
      {"HTTP/1.1", "GET", "HTTP/1.1", "Host: x\r\n", "Content-Length: {}\r\n", true},
      {"HTTP/1.1 closing", "GET", "HTTP/1.1", "Host: x\r\nConnection: close\r\n",
       "Connection: close\r\nContent-Length: {}\r\n", false},
      {"HTTP/1.0", "GET", "HTTP/1.0", "", "Content-Length: {}\r\n", false},
      {"HTTP/1.0 kept alive", "GET", "HTTP/1.0", "Connection: keep-alive\r\n",
       "Connection: keep-alive\r\nContent-Length: {}\r\n", true},
      {"HEAD", "HEAD", "HTTP/1.1", "Host: x\r\n", "Content-Length: {}\r\n", true},
      {"HEAD closing", "HEAD", "HTTP/1.1", "Host: x\r\nConnection: close\r\n",
       "Content-Length: {}\r\nConnection: close\r\n", false},
      {"HEAD HTTP/1.0 kept alive", "HEAD", "HTTP/1.0", "Connection: keep-alive\r\n",
       "Content-Length: {}\r\nConnection: keep-alive\r\n", true},
      {"conditional", "GET", "HTTP/1.1",
       "Host: x\r\nIf-None-Match: *\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", "Content-Length: {}\r\n",
       true},
  };
  constexpr std::string_view kIdHeader = "\r\nx-request-id: ";
  // One answer on `c`, compared, with its log line.
  auto expect_answer = [&](RawConnection& c, const Path& p, const Shape& shape) {
    const std::string label = p.path + ", " + shape.name;
    ASSERT_TRUE(c.send(fmt::format("{} {} {}\r\n{}\r\n", shape.method, p.path, shape.version, shape.headers)));
    const bool head = std::string_view(shape.method) == "HEAD";
    auto answer = head ? c.read_head_response() : c.read_response();
    ASSERT_TRUE(answer) << label;
    // The request id is new each time: checked, then set aside for the comparison.
    const std::size_t at = answer->find(kIdHeader);
    ASSERT_NE(at, std::string::npos) << label << "\n" << *answer;
    const std::string id = answer->substr(at + kIdHeader.size(), 36);
    EXPECT_TRUE(std::regex_match(id, kUuid)) << label << ": " << id;
    std::string seen = *answer;
    seen.replace(at + kIdHeader.size(), 36, "{id}");
    const std::string expected =
        fmt::format("{} 200 OK\r\n{}x-request-id: {{id}}\r\n{}{}\r\n{}", shape.version, p.route_headers, p.after_id,
                    fmt::format(fmt::runtime(shape.tail), p.body.size()), head ? "" : p.body);
    EXPECT_EQ(seen, expected) << label;

    auto line = server.wait_for_line([&](std::string_view l) { return l.find(id) != std::string_view::npos; });
    ASSERT_TRUE(line) << label << ": no log line for " << id;
    const auto fields = nlohmann::ordered_json::parse(*line).at("fields");
    EXPECT_EQ(fields.at("method").get<std::string>(), shape.method) << label;
    EXPECT_EQ(fields.at("path").get<std::string>(), p.path) << label;
    EXPECT_EQ(fields.at("status").get<int>(), 200) << label;
  };
  // Every shape on one connection, so on one thread of the server, each closing one last on its
  // own: the shapes that keep the connection, then one that closes it.
  for (const Path& p : paths) {
    for (const Shape& closing : shapes) {
      if (closing.stays_open) continue;
      RawConnection c(server.port());
      ASSERT_TRUE(c.connected());
      for (const Shape& shape : shapes)
        if (shape.stays_open) expect_answer(c, p, shape);
      expect_answer(c, p, closing);
      EXPECT_TRUE(c.closed_by_peer()) << p.path << ", " << closing.name << ": the connection stayed open";
    }
  }
  EXPECT_EQ(server.interrupt(), 0);
}

// SIGINT: the server stops accepting and closes, without an answer, the connections whose request
// has not come whole: an idle one, and one whose header came (taken up with 100 Continue) and whose
// body is still on its way. It does not wait for that body, and exits 0.
TEST(Server, SigintClosesIdleConnectionsAndThoseStillSendingTheirRequestAndExitsZero) {
  ServerProcess server;

  // An idle keep-alive connection after one answer.
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());

  // A request whose headers arrived and whose body is still on its way: the 100 Continue shows
  // that the server has taken it up.
  std::string body = form_body({{"email", "slow@example.com"}, {"password", "wrong-password-here"}});
  RawConnection slow(server.port());
  ASSERT_TRUE(
      slow.send(fmt::format("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                            body.size())));
  auto cont = slow.read_response();
  ASSERT_TRUE(cont);
  EXPECT_TRUE(cont->starts_with("HTTP/1.1 100 Continue")) << *cont;
  ASSERT_TRUE(slow.send(body.substr(0, 10)));

  // SIGINT, then the server stops accepting: new connections are refused (or closed at once).
  auto status_future = std::async(std::launch::async, [&] { return server.interrupt(); });
  EXPECT_TRUE(idle.closed_by_peer()) << "the idle connection is closed";
  EXPECT_EQ(slow.read_response(), std::nullopt) << "the request still on its way gets no answer";
  EXPECT_TRUE(slow.closed_by_peer());
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    RawConnection probe(server.port());
    if (!probe.connected()) refused = true;
    else EXPECT_TRUE(probe.closed_by_peer());
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(status_future.get(), 0);
}

// SIGINT into a burst of connections whose whole requests have been sent: the server was stopped
// (SIGSTOP) while they came, so they wait in its listener's queue and in their sockets, unread,
// when the SIGINT comes as it goes on. Each of them is answered, with its page or with the busy
// 503 of a server that stops; none is closed without a byte. The server exits 0.
TEST(Server, SigintIntoABurstOfWholeRequestsLeavesNoneWithoutAnAnswer) {
  ServerProcess server;
  constexpr int kBurst = 300;
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  const auto burst = testsupport::fill_crowd(kBurst, [&](std::size_t i) {
    return testsupport::sending(server.port(),
                                i % 2 ? "GET /login HTTP/1.1\r\nHost: x\r\n\r\n"
                                      : "GET /health HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n\r\n");
  });
  ASSERT_EQ(burst.size(), std::size_t{kBurst}) << "the connection that could not send";
  ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  std::map<std::string, int> statuses;
  for (auto& c : burst) {
    const auto answer = c->read_response();
    ++statuses[answer ? answer->substr(9, 3) : "none"];
  }
  std::string seen;
  for (const auto& [status, count] : statuses) seen += fmt::format(" {}×{}", status, count);
  EXPECT_EQ(statuses["none"], 0) << seen;
  for (const auto& [status, count] : statuses)
    EXPECT_TRUE(status == "200" || status == "503" || status == "none") << seen;
  EXPECT_EQ(server.wait_exit(testsupport::kWaitLimit), 0);
}

TEST(Server, ATakenPortEndsWithTheSystemText) {
  ServerProcess server;
  testsupport::TempDir dir;
  auto r = testsupport::run_tallyroom({"serve"}, {{"TALLYROOM_BIND", "127.0.0.1:" + std::to_string(server.port())},
                                                  {"TALLYROOM_DATA_DIR", dir.path().string()},
                                                  {"TALLYROOM_WORKER", "0"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tallyroom: Address already in use\n");
}

}  // namespace
