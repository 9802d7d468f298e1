// The real server over loopback: middleware headers and log lines, the framework's refusals,
// HEAD, 405, the not-found page, keep-alive and the graceful stop on SIGINT.
//
// Covers src/web/server.cpp, src/web/refusals.cpp, src/web/crowd.cpp and src/routes/health.cpp.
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
using testsupport::ServerHere;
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

// The answers of connections whose requests have been sent, kept as they come: each connection
// without one yet is looked at briefly whenever they are counted.
class Answers {
 public:
  explicit Answers(const std::vector<std::unique_ptr<RawConnection>>& connections)
      : connections_(connections), answers_(connections.size()) {}
  // How many have been answered by now.
  std::size_t count() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      if (!answers_[i]) answers_[i] = connections_[i]->read_response(std::chrono::milliseconds(5));
      if (answers_[i]) ++n;
    }
    return n;
  }
  // The answer of connection i, when it has come.
  const std::optional<std::string>& operator[](std::size_t i) const { return answers_[i]; }
  std::size_t size() const { return answers_.size(); }

 private:
  const std::vector<std::unique_ptr<RawConnection>>& connections_;
  std::vector<std::optional<std::string>> answers_;
};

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

// Requests framed as HTTP/1.1 says, on a path whose answer is kept whole and on a route. A
// Transfer-Encoding that does not end in chunked (over all its lines) leaves the length of the body
// unknown: the request is answered 400 through the middleware and its connection closes, what
// follows its header (its body, or a request hidden in it) never read as a request. A chunked body
// is read as one, and the next request on the connection answered. A Connection header that names
// close closes the connection after the answer, whatever else it names.
TEST(Server, RequestsAreFramedAsHttp11Says) {
  ServerProcess server;
  const std::string form = "email=ana%40example.com&password=errada";
  const std::string hidden = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Path {
    const char* name;
    const char* method;
    const char* path;
    const char* headers;
    std::string body;
    int status;
  } const paths[] = {
      {"a kept path", "GET", "/assets/app.css", "", "", 200},
      {"a route", "POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n", form, 422},
  };
  enum class Then { Refused, NextAnswered, Closed };
  struct Framing {
    const char* name;
    const char* version;
    const char* headers;
    bool chunked;  // the body in chunks; else with its Content-Length unless refused
    Then then;
  } const framings[] = {
      {"gzip", "HTTP/1.1", "Transfer-Encoding: gzip\r\n", false, Then::Refused},
      {"chunked, gzip", "HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", false, Then::Refused},
      {"chunked, then gzip on a line of its own", "HTTP/1.1",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false, Then::Refused},
      {"gzip beside a Content-Length", "HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", false,
       Then::Refused},
      {"chunked with a proper body", "HTTP/1.1", "Transfer-Encoding: chunked\r\n", true, Then::NextAnswered},
      {"gzip, chunked on two lines", "HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true,
       Then::NextAnswered},
      {"HTTP/1.0 with keep-alive, close", "HTTP/1.0", "Connection: keep-alive, close\r\n", false, Then::Closed},
      {"keep-alive, then close on a line of its own", "HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n",
       false, Then::Closed},
  };
  for (const Path& p : paths) {
    for (const Framing& f : framings) {
      const std::string label = fmt::format("{}, {}", p.name, f.name);
      std::string request =
          fmt::format("{} {} {}\r\nHost: x\r\n{}{}", p.method, p.path, f.version, p.headers, f.headers);
      if (f.chunked) {
        request += "\r\n";
        if (!p.body.empty()) request += fmt::format("{:x}\r\n{}\r\n", p.body.size(), p.body);
        request += "0\r\n\r\n";
      } else if (f.then == Then::Refused) {
        request += "\r\n" + p.body;
      } else {
        request += fmt::format("Content-Length: {}\r\n\r\n{}", p.body.size(), p.body);
      }
      // A second request follows at once where the connection may carry it, or might be fooled.
      if (f.then != Then::Closed) request += hidden;
      RawConnection c(server.port());
      ASSERT_TRUE(c.send(request)) << label;
      auto answer = c.read_response();
      ASSERT_TRUE(answer) << label << ": no answer";
      const int status = std::atoi(answer->substr(9, 3).c_str());
      if (f.then == Then::Refused) {
        EXPECT_EQ(status, 400) << label << "\n" << *answer;
        EXPECT_NE(answer->find("Transfer-Encoding"), std::string::npos) << label << "\n" << *answer;
        EXPECT_NE(answer->find("x-request-id: "), std::string::npos) << label << ": not through the middleware";
        EXPECT_NE(answer->find("Connection: close"), std::string::npos) << label << "\n" << *answer;
        const auto next = c.read_response();
        EXPECT_FALSE(next) << label << ": what followed was answered as a request\n" << *next;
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

// ---- the time limits, in process with short limits ----

namespace {

TEST(ServerLimits, IdleOrSlowClientsAreDisconnected) {
  using namespace std::chrono_literals;
  testsupport::TestApp app({}, Context::With::Runtime);
  router::Table table = http::router(*app);
  // Port 0: the server tells the port it got once it accepts connections and handles SIGINT.
  std::promise<std::string> listening;
  server::Limits limits{300ms, 300ms, 2000ms, [&](const std::string& addr) { listening.set_value(addr); }, {}};
  SocketAddr bind{"127.0.0.1", 0, false};
  std::expected<void, std::string> served;
  std::thread serving([&] {
    served = server::serve(
        *app.context, [&outbound = app->outbound] { outbound.cancel(); }, table, bind, limits);
  });
  auto bound = listening.get_future();
  ASSERT_EQ(bound.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  auto addr = SocketAddr::parse(bound.get());
  ASSERT_TRUE(addr);
  bind.port = addr->port;

  RawConnection silent(bind.port);
  RawConnection partial_header(bind.port);
  ASSERT_TRUE(partial_header.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  RawConnection idle(bind.port);
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  RawConnection stalled_body(bind.port);
  ASSERT_TRUE(stalled_body.send(
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nemail=a"));

  for (RawConnection* c : {&silent, &partial_header, &idle, &stalled_body})
    EXPECT_TRUE(c->closed_by_peer()) << "cut after its time limit";

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  serving.join();
  EXPECT_TRUE(served.has_value());
}

// The start binds before it makes the App: the bound address names the port that port 0 got,
// nobody is let in until the server listens on it, and then it serves there.
TEST(ServerBind, ABoundSocketNamesItsPortAndLetsNobodyInUntilServed) {
  auto bound = server::bind(SocketAddr{"127.0.0.1", 0, false});
  ASSERT_TRUE(bound) << bound.error();
  const auto addr = SocketAddr::parse(bound->address());
  ASSERT_TRUE(addr && addr->port != 0) << bound->address();
  EXPECT_FALSE(testsupport::loopback_accepts(addr->port)) << "bound, not listening yet";

  testsupport::TestApp app({}, Context::With::Runtime);
  router::Table table = http::router(*app);
  std::promise<std::string> listening;
  server::Limits limits;
  limits.on_listening = [&](const std::string& at) { listening.set_value(at); };
  std::expected<void, std::string> served;
  std::thread serving([&] {
    served = server::serve(
        *app.context, [&outbound = app->outbound] { outbound.cancel(); }, table, std::move(*bound), limits);
  });
  auto told = listening.get_future();
  ASSERT_EQ(told.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(told.get(), "127.0.0.1:" + std::to_string(addr->port));
  RawConnection health(addr->port);
  ASSERT_TRUE(health.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto answer = health.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << *answer;

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  serving.join();
  EXPECT_TRUE(served.has_value()) << served.error();
}

}  // namespace

// ---- password hashing by turns, and the stop, with the server in process ----

namespace {

using namespace std::chrono_literals;

const std::string kPassword = "correct horse battery";

// A login post on a connection of its own, from 127.0.0.1 or `from`, with X-Forwarded-For and a
// Cookie header when given; the connection closes after the answer.
std::unique_ptr<RawConnection> post_login(std::uint16_t port, const std::string& email, const std::string& password,
                                          const std::optional<std::string>& forwarded = std::nullopt,
                                          const char* from = nullptr, const std::string& cookie = "") {
  auto c = std::make_unique<RawConnection>(port, from);
  const std::string body = form_body({{"email", email}, {"password", password}});
  std::string request = fmt::format(
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n",
      body.size());
  if (forwarded) request += fmt::format("X-Forwarded-For: {}\r\n", *forwarded);
  if (!cookie.empty()) request += fmt::format("Cookie: {}\r\n", cookie);
  if (!c->send(request + "\r\n" + body)) return nullptr;
  return c;
}

// The status of an answer ("HTTP/1.1 303 See Other" gives 303); 0 for none.
int status_of(const std::optional<std::string>& answer) {
  if (!answer || answer->size() < 12) return 0;
  return std::atoi(answer->substr(9, 3).c_str());
}

// Two hundred connections from a hundred addresses post junk logins while the hashing lane is
// held: as many wait for it as the lane takes from all clients together, and past that one of
// each address that has none waiting (a holder new to the room); the rest are told at once that
// the server is busy (503). A person returning with the device cookie of her last login goes ahead
// of them all: once the lane goes on, hers is among the first checks its threads start (their
// order seen through the lane's test hook), not after the whole flood.
TEST(LoginTurns, AReturningPersonsLoginBesideAFloodFromManyAddressesGoesFirst) {
  ServerHere server;
  ASSERT_TRUE(auth::signup(server.app(), "ana@example.com", "Ana", kPassword, "UTC"));
  auto earlier = auth::login(server.app(), "ana@example.com", kPassword, auth::Caller{.client = "127.0.0.2"});
  ASSERT_TRUE(earlier);
  // Her checks ahead take their turns by her account.
  auto session = auth::session(server.app(), earlier->token);
  ASSERT_TRUE(session);
  const std::string earlier_account = session->id;
  testsupport::HeldLane lane(server.app().context.hashing());
  ASSERT_TRUE(lane.held());
  const std::size_t threads = server.app().context.hashing().threads();
  const std::size_t room = server.app().context.hashing_room();

  constexpr int kJunk = 200;
  std::mutex mutex;
  int answered = 0;
  std::vector<int> junk_status(kJunk, 0);
  const auto junk = testsupport::fill_crowd(kJunk, [&](std::size_t i) {
    const std::string from = fmt::format("127.0.2.{}", i / 2 + 1);
    return post_login(server.port(), fmt::format("junk{}@example.com", i), "not the password", {}, from.c_str());
  });
  ASSERT_EQ(junk.size(), std::size_t{kJunk}) << "the connection that could not send";
  std::vector<std::jthread> readers;
  for (int i = 0; i < kJunk; ++i)
    readers.emplace_back([&, i] {
      const int status = status_of(junk[i]->read_response());
      std::lock_guard lock(mutex);
      junk_status[i] = status;
      ++answered;
    });
  auto answered_now = [&] {
    std::lock_guard lock(mutex);
    return answered;
  };
  ASSERT_TRUE(testsupport::eventually(
      [&] { return server.app().context.hashing().waiting() + answered_now() == kJunk; },
      "every junk login to wait for the lane or be answered",
      [&] {
        return fmt::format("{} waiting, {} answered", server.app().context.hashing().waiting(), answered_now());
      }));
  const std::size_t flood_waiting = server.app().context.hashing().waiting();
  EXPECT_GE(flood_waiting, room) << "the flood has the room of everyone without a device cookie";
  EXPECT_LE(flood_waiting, std::max<std::size_t>(room, 100)) << "past the room, one of each address at most";

  auto ana = post_login(server.port(), "ana@example.com", kPassword, std::nullopt, "127.0.0.2",
                        fmt::format("tr_device={}", earlier->device));
  ASSERT_TRUE(ana);
  ASSERT_TRUE(testsupport::eventually([&] { return server.app().context.hashing().waiting() == flood_waiting + 1; },
                                      "her login to wait for its turn"));
  testsupport::LaneSteps steps(server.app().context.hashing());
  lane.release();
  const auto answer = ana->read_response();
  EXPECT_EQ(status_of(answer), 303) << answer.value_or("no answer");
  readers.clear();
  const auto place = steps.place_of(earlier_account);
  ASSERT_TRUE(place) << "her check never started";
  EXPECT_LT(*place, 2 * threads) << "checks started before hers";
  for (int i = 0; i < kJunk; ++i)
    EXPECT_TRUE(junk_status[i] == 422 || junk_status[i] == 503) << "junk " << i << ": " << junk_status[i];
  EXPECT_EQ(std::count(junk_status.begin(), junk_status.end(), 422), static_cast<long>(flood_waiting));
}

// Logins posted at once from one address, each with a session cookie of its own that resolves to
// no session, while the hashing lane is held: they are the address's routes, sixteen of which run
// (each waiting for the lane) while the others are told at once to wait (429). A made-up cookie
// buys no routes of its own.
TEST(LoginTurns, MadeUpSessionCookiesBuyNoRoutesOfTheirOwn) {
  ServerHere server;
  testsupport::HeldLane lane(server.app().context.hashing());
  ASSERT_TRUE(lane.held());
  constexpr int kLogins = 40;
  auto logins = testsupport::fill_crowd(kLogins, [&](std::size_t i) {
    return post_login(server.port(), fmt::format("junk{}@example.com", i), "not the password", std::nullopt,
                      "127.0.0.9", fmt::format("tr_session={}", crypto::random_token(32)));
  });
  ASSERT_EQ(logins.size(), std::size_t{kLogins}) << "the connection that could not send";
  Answers answers(logins);
  lanes::Lane& hashing = server.app().context.hashing();
  ASSERT_TRUE(testsupport::eventually(
      [&] { return hashing.waiting() + answers.count() == kLogins; }, "every login to wait for the lane or be answered",
      [&] { return fmt::format("{} waiting, {} answered", hashing.waiting(), answers.count()); }));
  EXPECT_EQ(hashing.waiting(), 16u) << "the address's routes that run at once";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i]) {
      EXPECT_EQ(status_of(answers[i]), 429) << *answers[i];
    }
  }
  lane.release();
  for (int i = 0; i < kLogins; ++i) {
    if (answers[i]) continue;
    const auto answer = logins[i]->read_response();
    EXPECT_EQ(status_of(answer), 422) << answer.value_or("no answer");
  }
}

// Work shared between people (transfers, name lookups) is divided by whose it is: until the route
// finds who is signed in, the address the connection comes from, whatever X-Forwarded-For names;
// then the signed-in person.
TEST(ServerOwners, ARequestsWorkIsItsAddressesUntilItsSessionIsFound) {
  ServerHere server([](App& app) {
    router::Table table;
    table.get("/owner", [&app](http::Request& req) {
      std::string before = fiber::owner();
      (void)http::current(app, req.headers);
      return http::Response::text(200, before + " " + fiber::owner());
    });
    return table;
  });
  ASSERT_TRUE(auth::signup(server.app(), "ana@example.com", "Ana", kPassword, "UTC"));
  auto token = auth::login(server.app(), "ana@example.com", kPassword, "local");
  ASSERT_TRUE(token);
  auto session = auth::session(server.app(), *token);
  ASSERT_TRUE(session);

  struct Case {
    const char* what;
    std::string from;
    testsupport::HeaderList headers;
    std::string owners;  // before the session is looked for, and after
  };
  const std::vector<Case> cases = {
      {"no header", "", {}, "127.0.0.1 127.0.0.1"},
      {"a forwarded client", "127.0.0.2", {{"X-Forwarded-For", "10.9.8.7"}}, "127.0.0.2 127.0.0.2"},
      {"a new forwarded client", "127.0.0.2", {{"X-Forwarded-For", "10.9.8.6"}}, "127.0.0.2 127.0.0.2"},
      {"signed in",
       "127.0.0.3",
       {{"X-Forwarded-For", "10.9.8.7"}, {"Cookie", fmt::format("{}={}", http::SESSION_COOKIE, *token)}},
       "127.0.0.3 " + session->id},
  };
  for (const auto& c : cases) {
    HttpResponse r = http_call(fmt::format("http://127.0.0.1:{}", server.port()),
                               HttpRequest{.path = "/owner", .headers = c.headers, .from = c.from});
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.error;
    EXPECT_EQ(r.body, c.owners) << c.what;
  }
}

// SIGINT while slow bodies are on their way (each header taken up with 100 Continue) and logins of
// three addresses wait for the hashing lane, which the test holds: the server closes the slow
// bodies' connections without an answer, drops the waiting logins (each answers that the server is
// busy, with the seconds to wait: nothing of the person's is wrong), and returns while the lane is
// still held.
TEST(LoginTurns, SigintWithSlowBodiesAndQueuedLoginsEndsAtOnce) {
  ServerHere server;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(
        c->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 60000\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = c->read_response();
    ASSERT_TRUE(cont && cont->starts_with("HTTP/1.1 100 Continue")) << i;
    ASSERT_TRUE(c->send("email=slow"));
    slow.push_back(std::move(c));
  }
  testsupport::HeldLane lane(server.app().context.hashing());
  ASSERT_TRUE(lane.held());
  std::vector<std::unique_ptr<RawConnection>> logins;
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
    for (int i = 0; i < 2; ++i) {
      logins.push_back(post_login(server.port(), fmt::format("fila{}@example.com", logins.size()), "not the password",
                                  std::nullopt, from));
      ASSERT_TRUE(logins.back());
    }
  ASSERT_TRUE(testsupport::eventually([&] { return server.app().context.hashing().waiting() == logins.size(); },
                                      "every login to wait for the lane"));

  EXPECT_TRUE(server.interrupt()) << "the server returned while the lane was held";
  for (auto& c : slow) {
    EXPECT_EQ(c->read_response(), std::nullopt);
    EXPECT_TRUE(c->closed_by_peer());
  }
  for (auto& c : logins) {
    const auto answer = c->read_response();
    EXPECT_EQ(status_of(answer), 503) << answer.value_or("no answer");
    EXPECT_NE(answer.value_or("").find("retry-after: 5\r\n"), std::string::npos) << answer.value_or("");
    EXPECT_NE(answer.value_or("").find("O servidor está ocupado agora. Tente de novo em alguns segundos."),
              std::string::npos);
  }
  EXPECT_EQ(server.app().context.hashing().waiting(), 0u);
}

}  // namespace

// ---- crowds: the connection cap and running out of descriptors ----

namespace {

using namespace std::chrono_literals;

const std::string kBusy = "O servidor está ocupado agora. Tente de novo em alguns segundos.";

// The fields of the server's first log line with this message.
nlohmann::json log_fields(const ServerProcess& server, std::string_view message) {
  const std::string quoted = fmt::format(R"("message":"{}")", message);
  auto line = server.wait_for_line([&](std::string_view l) { return l.find(quoted) != l.npos; });
  if (!line) return nlohmann::json();
  return nlohmann::json::parse(*line).at("fields");
}

// The number of the server's log lines with this message so far.
std::size_t log_count(const ServerProcess& server, std::string_view message) {
  const std::string quoted = fmt::format(R"("message":"{}")", message);
  const auto lines = server.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(quoted) != l.npos; }));
}

// The sum of the counts of the server's "refused at once" lines so far.
std::uint64_t refused_at_once(const ServerProcess& server) {
  std::uint64_t sum = 0;
  for (const std::string& l : server.lines())
    if (l.find(R"("message":"refused at once")") != std::string::npos)
      sum += nlohmann::json::parse(l).at("fields").value("count", std::uint64_t{0});
  return sum;
}

// The busy answer's parts, for a client that accepts JSON and for a browser.
struct BusyAnswer {
  const char* name;
  const char* accept;
  const char* content_type;
  std::string body;
};
const BusyAnswer kBusyAnswers[] = {
    {"a client that accepts JSON", "application/json", "application/json", R"({"error":")" + kBusy + R"("})"},
    {"a browser", "text/html", "text/html; charset=utf-8", kBusy},
};

void expect_busy_answer(const BusyAnswer& kind, const std::optional<std::string>& answer) {
  ASSERT_TRUE(answer) << kind.name;
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 503")) << kind.name << ": " << *answer;
  EXPECT_NE(answer->find("retry-after: 5\r\n"), std::string::npos) << kind.name << ": " << *answer;
  EXPECT_NE(answer->find(fmt::format("content-type: {}\r\n", kind.content_type)), std::string::npos) << *answer;
  EXPECT_NE(answer->find(kind.body), std::string::npos) << kind.name << ": " << *answer;
}

// True when the server listening on 127.0.0.1:`port` has read every byte its connections were
// sent (no established connection of the server's side has bytes waiting), and there are at least
// `count` of them; and it has seen every client that closed its side go (none of its sockets is
// still in CLOSE_WAIT: a connection its client closed counts among the idle ones until the server
// reads that close). The table is the whole machine's: a socket of another test's process bound to
// another loopback address (127.0.1.x) may have the same port, so the address is matched too
// (127.0.0.1 as the table writes it).
bool server_read_everything(std::uint16_t port, std::size_t count) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t seen = 0;
  const std::string server_side = fmt::format("0100007F:{:04X}", port);
  constexpr std::string_view kEstablished = "01", kCloseWait = "08";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != server_side) continue;
    if (state == kCloseWait) return false;
    if (state != kEstablished) continue;
    if (queues.substr(queues.find(':') + 1) != "00000000") return false;
    ++seen;
  }
  return seen >= count;
}

// 32 zero bytes: the data key of the servers below, so that the test can seal a feed's address.
constexpr std::string_view kDataKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A feed connection of the person reading `url`, stored as the add form stores one.
void add_feed(const ServerProcess& server, const std::string& email, const std::string& url) {
  testsupport::ServerDb db(server);
  const std::string owner = db.row("SELECT id FROM users WHERE email = ?1", {email}).text(0);
  const std::string id = fmt::format("feed-{}", owner);
  auto key = crypto::decode_key(kDataKey).value();
  auto sealed = crypto::seal(key, fmt::format("calendar-connection:{}:address", id), crypto::bytes_of(url)).value();
  db.run(
      "INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, created_at) "
      "VALUES (?1, ?2, 'ics', 'Quieto', 4, ?3, '2026-01-01T00:00:00.000Z')",
      {id, owner, db::Value(sealed)});
}

// A request for one person's agenda on a connection of its own, whose reads of a held feed wait.
std::unique_ptr<RawConnection> agenda_request(std::uint16_t port, const testsupport::Person& p,
                                              const char* accept = "text/html") {
  std::string page =
      fmt::format("GET /calendar?view=list&date=2030-01-06 HTTP/1.1\r\nHost: x\r\nAccept: {}\r\n", accept);
  for (const auto& [name, value] : p.headers()) page += name + ": " + value + "\r\n";
  page += "\r\n";
  auto c = std::make_unique<RawConnection>(port);
  if (!c->send(page)) return nullptr;
  return c;
}

// Every answer of `feed` an empty calendar, held until the feed is released.
void hold_empty_calendars(teststub::StubServer& feed) {
  feed.set_fallback({.status = 200,
                     .headers = {{"Content-Type", "text/calendar"}},
                     .body = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
                     .held = true});
}

// As many people as it takes to hold `connections` connections with their agendas (the server
// runs at most sixteen routes of one session at once), each with a feed of her own on `feed`.
std::vector<testsupport::Person> with_feeds(const ServerProcess& server, const teststub::StubServer& feed,
                                            std::size_t connections) {
  std::vector<testsupport::Person> people;
  for (std::size_t i = 0; i < (connections + 15) / 16; ++i) {
    const std::string email = fmt::format("p{}@example.com", i);
    people.push_back(testsupport::sign_up(server, email));
    add_feed(server, email, feed.url(fmt::format("/quieto-{}.ics", i)));
  }
  return people;
}

// The feed's held answers go when the test ends, however it ends.
struct Released {
  teststub::StubServer& feed;
  ~Released() { feed.release(); }
};

// A server started with `env` under the descriptor limit at which it keeps `connections`
// connections: a first server started alike tells, in its log, how many descriptors it holds
// at start (its database's, its threads' event loops), which the connections leave it besides
// the caps' share. The number it keeps is as its log tells it: what is held at start may differ
// by one or two from one start to the next.
class Keeping {
 public:
  Keeping(const std::map<std::string, std::string>& env, std::size_t connections) {
    std::uint64_t held = 0;
    {
      ServerProcess first(env);
      held = log_fields(first, "connection caps").value("held", std::uint64_t{0});
    }
    unsigned limit = static_cast<unsigned>(connections);
    while (server::Crowd::caps_for(limit, held).connections < connections) ++limit;
    server_ = std::make_unique<ServerProcess>(env, limit);
    caps_ = log_fields(*server_, "connection caps");
    kept_ = caps_.value("connections", std::size_t{0});
  }
  ServerProcess& server() { return *server_; }
  // The connections the server keeps (0 when its log did not say).
  std::size_t kept() const { return kept_; }
  const nlohmann::json& caps() const { return caps_; }

 private:
  std::unique_ptr<ServerProcess> server_;
  nlohmann::json caps_;
  std::size_t kept_ = 0;
};

// A server whose descriptor limit leaves room for about 96 connections: it says so at start. With
// all of them carrying a request whose route runs (six people's agendas, sixteen each, all waiting
// for the reads of feeds that do not answer), a newcomer gets the busy 503 with Retry-After (JSON for
// a client that accepts it, else the error page) and is closed; once the feeds answer, the pages
// are answered and idle, and the next newcomer takes the place of one and is served. The feeds'
// reads may wait as long as a read may: one that timed out would answer the pages and free their
// places before the newcomers come, which on a loaded machine takes longer than the usual 15 s.
TEST(ServerCrowds, PastTheConnectionCapANewcomerGetsTheBusyAnswerAndTheServerGoesOn) {
  teststub::StubServer feed;
  hold_empty_calendars(feed);
  Keeping keeping({{"TALLYROOM_DATA_KEY", std::string(kDataKey)},
                   {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"},
                   {"TALLYROOM_CALENDAR_TIMEOUT_MS", "120000"}},
                  96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  const std::vector<testsupport::Person> people = with_feeds(server, feed, kept);

  const auto busy = testsupport::fill_crowd(
      kept, [&](std::size_t i) { return agenda_request(server.port(), people[i % people.size()]); });
  ASSERT_EQ(busy.size(), kept) << "the connection that could not send";
  Released released{feed};
  ASSERT_TRUE(feed.wait_for(people.size())) << "each agenda to read its feed";
  ASSERT_TRUE(testsupport::eventually([&] { return server_read_everything(server.port(), kept); },
                                      "the server to have read every page's request"));

  for (const auto& kind : kBusyAnswers) {
    RawConnection late(server.port());
    ASSERT_TRUE(late.send(fmt::format("GET /health HTTP/1.1\r\nHost: x\r\nAccept: {}\r\n\r\n", kind.accept)));
    auto got = late.read_response();
    expect_busy_answer(kind, got);
    if (!got || !got->starts_with("HTTP/1.1 503")) ADD_FAILURE() << server.describe();
    EXPECT_TRUE(late.closed_by_peer()) << kind.name;
  }
  // At the cap the server still had descriptors to take the newcomers with.
  EXPECT_EQ(log_count(server, "accepting paused"), 0u) << server.describe();

  feed.release();
  for (auto& c : busy) {
    auto answer = c->read_response();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }
  RawConnection next(server.port());
  ASSERT_TRUE(next.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto health = next.read_response();
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->starts_with("HTTP/1.1 200")) << *health;
}

// One person opens her agenda on as many connections as the server keeps, all waiting for a feed
// that does not answer: sixteen of her requests run, and the others are told at once to wait a
// little (429 with Retry-After, JSON for a client that accepts it), so another person's home page
// and the health check are answered meanwhile.
TEST(ServerCrowds, OneSessionsFloodOfWaitingRequestsLeavesAnotherPersonsPageAnswered) {
  teststub::StubServer feed;
  hold_empty_calendars(feed);
  Keeping keeping({{"TALLYROOM_DATA_KEY", std::string(kDataKey)}, {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}}, 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  testsupport::Person bia = testsupport::sign_up(server, "bia@example.com");
  add_feed(server, "ana@example.com", feed.url("/quieto.ics"));

  auto flood = testsupport::fill_crowd(kept, [&](std::size_t i) {
    return agenda_request(server.port(), ana, i % 2 ? "application/json" : "text/html");
  });
  ASSERT_EQ(flood.size(), kept) << "the connection that could not send";
  Released released{feed};
  ASSERT_TRUE(feed.wait_for(1)) << "the agenda to read the feed";
  // Those told to wait answer at once; hers that run wait for the feed.
  Answers answers(flood);
  ASSERT_TRUE(testsupport::eventually([&] { return answers.count() >= kept - 16; },
                                      "all but 16 of her requests to be told to wait",
                                      [&] { return fmt::format("{} told", answers.count()); }));
  const std::string sentence = "Muitas tentativas. Espere um pouco e tente de novo.";
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    if (!answers[i]) {
      waiting.push_back(i);
      continue;
    }
    const std::string& answer = *answers[i];
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429")) << answer;
    EXPECT_NE(answer.find("retry-after: 5\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(i % 2 ? R"({"error":")" + sentence + R"("})" : sentence), std::string::npos) << answer;
  }
  EXPECT_EQ(waiting.size(), 16u) << "her requests that run at once";

  for (const char* path : {"/", "/health"}) {
    auto r = testsupport::http_get(server.url(), path, bia.headers());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  feed.release();
  for (std::size_t i : waiting) {
    auto answer = flood[i]->read_response();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }
}

// More sessions of one person (made beside her first) than her routes may run at once open her
// agenda on every connection the server keeps, all waiting for a feed that does not answer:
// sixteen of her routes run, whichever session they come from, and the rest are told at once to
// wait (429), their connections idle. So another person is answered her login page and her login
// meanwhile.
TEST(ServerCrowds, ACrowdOfOneAccountsSessionsLeavesAnotherPersonsLoginAnswered) {
  teststub::StubServer feed;
  hold_empty_calendars(feed);
  Keeping keeping({{"TALLYROOM_DATA_KEY", std::string(kDataKey)}, {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}}, 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  const testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  (void)testsupport::sign_up(server, "bia@example.com");
  add_feed(server, "ana@example.com", feed.url("/quieto.ics"));
  constexpr std::size_t kSessions = 40;
  std::vector<testsupport::Person> sessions = {ana};
  {
    testsupport::ServerDb db(server);
    while (sessions.size() < kSessions) {
      const testsupport::Person more{crypto::random_token(32), ana.csrf};
      db.run(
          "INSERT INTO auth_sessions (token_hash, user_id, csrf, created_at, expires_at) "
          "SELECT ?1, user_id, csrf, created_at, expires_at FROM auth_sessions WHERE token_hash = ?2",
          {crypto::sha256_hex(more.token), crypto::sha256_hex(ana.token)});
      sessions.push_back(more);
    }
  }

  auto crowd = testsupport::fill_crowd(
      kept, [&](std::size_t i) { return agenda_request(server.port(), sessions[i % kSessions]); });
  ASSERT_EQ(crowd.size(), kept) << "the connection that could not send";
  Released released{feed};
  ASSERT_TRUE(feed.wait_for(1)) << "the agenda to read the feed";
  Answers answers(crowd);
  ASSERT_TRUE(testsupport::eventually([&] { return answers.count() >= kept - 16; },
                                      "all but 16 of the crowd to be told",
                                      [&] { return fmt::format("{} told", answers.count()); }));
  std::size_t running = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) {
      ++running;
    } else {
      EXPECT_TRUE(answers[i]->starts_with("HTTP/1.1 429")) << *answers[i];
    }
  }
  EXPECT_EQ(running, 16u) << "her requests that run at once";

  auto page = testsupport::http_get(server.url(), "/login");
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
  auto login = testsupport::http_post_form(
      server.url(), "/login", form_body({{"email", "bia@example.com"}, {"password", "correct horse battery"}}));
  EXPECT_EQ(login.status, 303) << login.body.substr(0, 300);
}

// Two hundred connections from a hundred addresses post twenty junk logins each at once to a
// server that keeps about 96 connections: a share of them wait for the hashing lane and the rest are
// told at once that the server is busy, so no connection is held for long and a person's pages
// are answered meanwhile, while the flood is still under way (how long its hashes take to drain,
// which grows with the machine's load, is no part of it: the test leaves once the pages are
// answered).
TEST(ServerCrowds, JunkLoginsFromManyAddressesLeaveABystandersPagesAnswered) {
  Keeping keeping({}, 96);
  ServerProcess& server = keeping.server();
  ASSERT_GE(keeping.kept(), 90u) << server.describe();
  testsupport::Person ana = testsupport::sign_up(server, "ana@example.com");
  // Each post is for an e-mail of its own and names a client of its own in X-Forwarded-For, which
  // the server does not believe.
  constexpr int kConnections = 200;
  constexpr int kPosts = 20;
  const auto flood = testsupport::fill_crowd(kConnections, [&](std::size_t c) {
    const std::string from = fmt::format("127.0.5.{}", c / 2 + 1);
    std::string posts;
    for (std::size_t i = 0; i < kPosts; ++i) {
      const std::size_t n = c * kPosts + i;
      const std::string body = form_body({{"email", fmt::format("junk{}@example.com", n)}, {"password", "not it"}});
      posts += fmt::format(
          "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "X-Forwarded-For: 10.66.{}.{}\r\nContent-Length: {}\r\n\r\n{}",
          n / 250, n % 250, body.size(), body);
    }
    return testsupport::sending(server.port(), posts, from.c_str());
  });
  ASSERT_EQ(flood.size(), std::size_t{kConnections}) << "the connection that could not send";
  std::atomic<int> answered = 0;
  std::atomic<bool> reading = true;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 10; ++t)
    readers.emplace_back([&, t] {
      for (int c = t; c < kConnections; c += 10)
        for (int i = 0; i < kPosts && reading;) {
          if (flood[c]->read_response(std::chrono::milliseconds(200))) {
            ++answered;
            ++i;
          } else if (flood[c]->ended()) {
            break;
          }
        }
    });
  ASSERT_TRUE(testsupport::eventually([&] { return answered >= 100; }, "the flood to be under way",
                                      [&] { return fmt::format("{} answered", answered.load()); }));
  for (const char* path : {"/", "/health", "/"}) {
    auto r = testsupport::http_get(server.url(), path, ana.headers());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  // The flood goes on after them: they did not wait for it to drain.
  const int by_then = answered;
  EXPECT_TRUE(testsupport::eventually([&] { return answered > by_then; }, "the flood to go on after the pages"));
  reading = false;
}

// Six people's agendas wait for feeds that do not answer on all but six of the (about 96)
// connections the server keeps, and a burst of 300 connections from eight addresses comes, each sending its request at
// once: newcomers take the places of those before them that are let go for them (perhaps before
// their session began to read), or find no place. Whoever it is, every request that came gets an
// answer: 200, the busy 503, or 429 for an address with too many at once; none is closed without
// a word. The busy answers written as bytes, with no request id, are counted in the log.
TEST(ServerCrowds, ABurstPastTheCapsWhoseRequestsHaveAllArrivedIsAnsweredWhole) {
  teststub::StubServer feed;
  hold_empty_calendars(feed);
  Keeping keeping({{"TALLYROOM_DATA_KEY", std::string(kDataKey)}, {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}}, 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  const std::vector<testsupport::Person> people = with_feeds(server, feed, kept - 6);
  const auto waiting = testsupport::fill_crowd(
      kept - 6, [&](std::size_t i) { return agenda_request(server.port(), people[i % people.size()]); });
  ASSERT_EQ(waiting.size(), kept - 6) << "the connection that could not send";
  Released released{feed};
  ASSERT_TRUE(feed.wait_for(people.size())) << "each agenda to read its feed";

  constexpr int kBurst = 300;
  const auto burst = testsupport::fill_crowd(kBurst, [&](std::size_t i) {
    const std::string from = fmt::format("127.0.4.{}", i % 8 + 1);
    return testsupport::sending(server.port(), "GET /login HTTP/1.1\r\nHost: x\r\n\r\n", from.c_str());
  });
  ASSERT_EQ(burst.size(), std::size_t{kBurst}) << "the connection that could not send";
  std::map<int, int> statuses;
  std::uint64_t as_bytes = 0;  // busy answers written as bytes, with no request id
  std::vector<std::jthread> readers;
  std::mutex mutex;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      for (int i = t; i < kBurst; i += 8) {
        const auto answer = burst[i]->read_response();
        std::lock_guard lock(mutex);
        ++statuses[status_of(answer)];
        if (answer && answer->find("x-request-id:") == std::string::npos) ++as_bytes;
      }
    });
  readers.clear();
  std::string seen;
  for (const auto& [status, count] : statuses) seen += fmt::format(" {}×{}", status, count);
  for (const auto& [status, count] : statuses)
    EXPECT_TRUE(status == 200 || status == 503 || status == 429) << count << " answered " << status << ":" << seen;
  EXPECT_GT(statuses[200], 0) << seen;
  // Those no request line logs are counted in the log's "refused at once" lines.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return refused_at_once(server) == as_bytes; }, "the log to count every busy answer written as bytes",
      [&] { return fmt::format("{} counted, {} written as bytes:{}", refused_at_once(server), as_bytes, seen); }));
}

// A burst of 300 connections more than the (about 96) the server keeps, each of which sends its
// whole GET /health only once the server has dealt with every connection, past the time a refusal
// waits for its request (as one program with thousands of connections at once sends them). Each
// newcomer took the place of one that had sent nothing, and every request gets an answer: 200 for
// those the server keeps, and for those let go the busy 503, written as bytes (no request id):
// none is closed without a byte. Those busy answers, which no request line logs, are counted in
// the log's "refused at once" lines, to the last.
TEST(ServerCrowds, ABurstWhoseRequestsComeLateIsAnsweredWholeAndItsRefusalsCounted) {
  constexpr std::size_t kPast = 300;
  Keeping keeping({}, 96);
  ServerProcess& server = keeping.server();
  const std::size_t kept = keeping.kept();
  ASSERT_GE(kept, 90u) << server.describe();
  const auto burst = testsupport::fill_crowd(kept + kPast, [&](std::size_t) -> std::unique_ptr<RawConnection> {
    auto conn = std::make_unique<RawConnection>(server.port());
    return conn->connected() ? std::move(conn) : nullptr;
  });
  ASSERT_EQ(burst.size(), kept + kPast) << "the connection that could not open";
  ASSERT_TRUE(testsupport::eventually([&] { return refused_at_once(server) >= kPast; },
                                      "every connection let go to be answered", [&] { return server.describe(); }));
  // One the server has closed may refuse the bytes: its answer is there to read all the same.
  for (const auto& conn : burst) (void)conn->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::map<int, std::size_t> statuses;
  std::uint64_t as_bytes = 0;
  for (const auto& conn : burst) {
    const auto answer = conn->read_response();
    ++statuses[status_of(answer)];
    if (answer && answer->find("x-request-id:") == std::string::npos) ++as_bytes;
  }
  std::string seen;
  for (const auto& [status, count] : statuses) seen += fmt::format(" {}×{}", status, count);
  EXPECT_EQ(statuses[0], 0u) << "closed without a byte:" << seen;
  EXPECT_EQ(statuses[200], kept) << seen;
  EXPECT_EQ(statuses[503], kPast) << seen;
  EXPECT_EQ(as_bytes, kPast) << seen;
  EXPECT_EQ(refused_at_once(server), kPast);
}

// Logins whose header came (taken up with 100 Continue) and whose bodies come slowly hold every
// connection the server may keep. Something of their requests has come, so no newcomer takes their
// places: a newcomer gets the busy 503 (JSON for a client that accepts it, else the error page),
// and each slow login is answered once its body has come whole.
TEST(ServerCrowds, SlowBodiesKeepTheirPlacesAndNewcomersGetTheBusyAnswer) {
  Keeping keeping({}, 96);
  ServerProcess& server = keeping.server();
  ASSERT_GE(keeping.kept(), 90u) << server.describe();
  constexpr std::size_t kLength = 60000;
  const std::string begun = "email=x";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i < keeping.kept(); ++i) {
    auto c = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(c->send(fmt::format(
        "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: {}\r\n"
        "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
        kBusyAnswers[i % 2].accept, kLength)));
    auto cont = c->read_response();
    ASSERT_TRUE(cont && cont->starts_with("HTTP/1.1 100 Continue")) << "connection " << i;
    ASSERT_TRUE(c->send(begun));
    slow.push_back(std::move(c));
  }
  for (const auto& kind : kBusyAnswers) {
    SCOPED_TRACE(kind.name);
    RawConnection newcomer(server.port());
    ASSERT_TRUE(newcomer.send(fmt::format("GET /health HTTP/1.1\r\nHost: x\r\nAccept: {}\r\n\r\n", kind.accept)));
    expect_busy_answer(kind, newcomer.read_response());
    EXPECT_TRUE(newcomer.closed_by_peer());
  }
  // The first slow login, whose place no newcomer took, is answered once its body is whole.
  ASSERT_TRUE(slow.front()->send("&password=" + std::string(kLength - begun.size() - 10, 'a')));
  const auto answer = slow.front()->read_response();
  ASSERT_TRUE(answer) << server.describe();
  EXPECT_NE(status_of(answer), 503) << *answer;
}

// The server runs out of descriptors (its limit lowered under it) while clients keep coming:
// accepting pauses and says so, the connections already open are still served meanwhile, and
// each connection that closes lets one more in; all of it is one episode, logged once. Once
// accepting has gone a while without running out, the next connection accepted ends the episode
// with its count: a few failed accepts, not a spin (at most one per 50 ms paused and two for
// each connection that closed meanwhile, whose close may cut short the pause after the one it
// ended, and two besides). At least the one that began it: after a close lets a newcomer in,
// accepting runs out again at once only when its next try comes before the next close, which a
// busy machine may well reverse.
TEST(ServerCrowds, OutOfDescriptorsAcceptingPausesInsteadOfSpinning) {
  ServerProcess server;
  // Connections served once and kept open: the first is still served while accepting pauses,
  // and three others close later, each letting a newcomer in.
  std::vector<std::unique_ptr<RawConnection>> served;
  for (int i = 0; i < 4; ++i) {
    served.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(served.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(served.back()->read_response()) << i;
  }
  RawConnection& open = *served.front();

  // Room for two descriptors more: the limit just above the second free number (a limit below
  // a descriptor already open leaves it open).
  std::set<int> held;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", server.pid())))
    held.insert(std::stoi(entry.path().filename().string()));
  int room = 0;
  int number = 0;
  for (; room < 2; ++number)
    if (!held.contains(number)) ++room;
  rlimit limit{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(number);
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // Eight newcomers, each with its request: two are taken, the others wait to be accepted.
  constexpr int kCrowd = 8;
  auto crowd = testsupport::fill_crowd(kCrowd, [&](std::size_t) {
    return testsupport::sending(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  ASSERT_EQ(crowd.size(), std::size_t{kCrowd}) << "the connection that could not send";
  const nlohmann::json paused = log_fields(server, "accepting paused");
  ASSERT_TRUE(paused.is_object()) << server.describe();
  EXPECT_EQ(paused.at("error"), "Too many open files");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(crowd[i]->read_response()) << "newcomer " << i;

  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(open.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = open.read_response();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }

  // Three connections close one after another: each lets the next newcomer in, and accepting is
  // out of descriptors again at once.
  constexpr int kClosed = 3;
  for (int i = 0; i < kClosed; ++i) {
    served[1 + i].reset();
    auto answer = crowd[2 + i]->read_response();
    ASSERT_TRUE(answer) << "newcomer " << 2 + i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }
  EXPECT_EQ(log_count(server, "accepting paused"), 1u) << server.describe();

  crowd.clear();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        RawConnection probe(server.port());
        return probe.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n") && probe.read_response() &&
               log_count(server, "accepting again") > 0;
      },
      "the episode to end", [&] { return server.describe(); }));
  const nlohmann::json again = log_fields(server, "accepting again");
  ASSERT_TRUE(again.is_object()) << server.describe();
  const auto failed = again.at("failed_accepts").get<std::int64_t>();
  const auto paused_ms = again.at("paused_ms").get<std::int64_t>();
  EXPECT_GE(failed, 1) << server.describe();
  EXPECT_LE(failed, 2 + 2 * kClosed + paused_ms / 50) << "paused for " << paused_ms << " ms";
  EXPECT_EQ(log_count(server, "accepting paused"), 1u);
  EXPECT_EQ(log_count(server, "accepting again"), 1u);
}

// `n` connections to the server that send nothing, as many as could connect.
auto idle_crowd(ServerProcess& server, std::size_t n) {
  return testsupport::fill_crowd(n, [&](std::size_t) {
    auto c = std::make_unique<RawConnection>(server.port());
    return c->connected() ? std::move(c) : std::unique_ptr<RawConnection>{};
  });
}

// A crowd of connections that send nothing comes and goes. The server gives its free memory back
// in the first quiet second while the crowd is there, and again once the crowd has left: what the
// connections held is freed only as they close, after that first time, and would otherwise stay
// with the process.
TEST(ServerCrowds, WhatACrowdHeldIsGivenBackOnceItHasLeft) {
  ServerProcess server;
  constexpr std::size_t kCrowd = 100;
  auto crowd = idle_crowd(server, kCrowd);
  ASSERT_EQ(crowd.size(), kCrowd) << "the connection that could not connect";
  ASSERT_TRUE(testsupport::eventually([&] { return log_count(server, "memory given back") >= 1; },
                                      "memory given back while the crowd waits", [&] { return server.describe(); }));
  ASSERT_EQ(log_count(server, "memory given back"), 1u) << server.describe();

  crowd.clear();
  ASSERT_TRUE(testsupport::eventually([&] { return log_count(server, "memory given back") >= 2; },
                                      "memory given back after the crowd left", [&] { return server.describe(); }));
}

// The same crowd comes and goes while another client keeps asking for a page, one request after
// another, and never stops: the server gives its free memory back while the crowd is there, and
// again once the crowd has left, while the other client's requests go on (a server that waited
// for a second with no request would never give it back).
TEST(ServerCrowds, WhatACrowdHeldIsGivenBackWhileOthersKeepWorking) {
  ServerProcess server;
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> answered = 0;
  std::atomic<bool> left_off = false;  // the other client's requests stopped before the test ended
  std::jthread other([&] {
    RawConnection c(server.port());
    while (!stop && c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n") && c.read_response()) ++answered;
    left_off = !stop;
  });
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }
  } stopping{stop};
  ASSERT_TRUE(testsupport::eventually([&] { return answered > 0; }, "the other client to be answered"));
  constexpr std::size_t kCrowd = 100;
  auto crowd = idle_crowd(server, kCrowd);
  ASSERT_EQ(crowd.size(), kCrowd) << "the connection that could not connect";
  ASSERT_TRUE(testsupport::eventually([&] { return log_count(server, "memory given back") >= 1; },
                                      "memory given back while the crowd waits", [&] { return server.describe(); }));

  const std::size_t before = log_count(server, "memory given back");
  const std::uint64_t asked_before = answered;
  crowd.clear();
  ASSERT_TRUE(testsupport::eventually([&] { return log_count(server, "memory given back") > before; },
                                      "memory given back after the crowd left", [&] { return server.describe(); }));
  EXPECT_GT(answered.load(), asked_before) << "the other client was answered meanwhile";
  EXPECT_FALSE(left_off) << "the other client was answered no more";
}

}  // namespace
