// The real server over loopback: middleware headers and log lines, the framework's refusals,
// HEAD, 405, the not-found page, keep-alive and the graceful stop on SIGINT.
//
// Covers src/web/server.cpp, src/web/crowd.cpp and src/routes/health.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "json.hpp"
#include "routes.hpp"
#include "runtime.hpp"
#include "server.hpp"
#include "support.hpp"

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
      {"a query key of the form twice",
       HttpRequest{"GET", "/login?next=/a&next=/b", {}, std::nullopt},
       400, "Failed to deserialize query string: ", false},
      {"a form posted as multipart",
       HttpRequest{"POST", "/login", {{"Content-Type", "multipart/form-data; boundary=x"}}, "--x--\r\n"},
       415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`", true},
      {"a form without a content type",
       HttpRequest{"POST", "/login", {}, "email=a"},
       415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`", true},
      {"a form of 65,537 bytes",
       HttpRequest{"POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "email=" + std::string(65537 - 6, 'a')},
       413, std::string(router::kBodyTooLarge), false, true},
      // Refused from the Content-Length; the answer still reaches the client that is sending.
      {"a form of 3 MB",
       HttpRequest{"POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   std::string(3000000, 'a')},
       413, std::string(router::kBodyTooLarge), false, true},
      {"a form of 3 MB that waits for 100 Continue",
       HttpRequest{"POST", "/login",
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"Expect", "100-continue"}},
                   std::string(3000000, 'a')},
       413, std::string(router::kBodyTooLarge), false, true},
      {"a form of 65,537 bytes with the wrong type",
       HttpRequest{"POST", "/signup", {{"Content-Type", "text/plain"}}, std::string(65537, 'a')},
       415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`", true},
  };
  // A body too large is said in Portuguese on the error page, with its link back into the app: a
  // plain form post lands there.
  for (const auto& c : cases) {
    auto r = http_call(server.url(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    if (c.page) {
      EXPECT_NE(r.body.find(fmt::format("<h1>Não deu certo</h1><p>{}</p>", c.body_prefix)), std::string::npos) << c.name;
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
  auto json = http_call(server.url(), HttpRequest{"GET", "/login?expired=1&expired=2", {{"Accept", "application/json"}},
                                                  std::nullopt});
  EXPECT_EQ(json.status, 400);
  EXPECT_TRUE(json.body.starts_with("Failed to deserialize query string")) << json.body;
  // Except a body too large, which the browser script shows to people: said in Portuguese, as
  // JSON to a client that accepts it.
  auto too_large = http_call(server.url(), HttpRequest{"POST", "/login",
                                                       {{"Content-Type", "application/x-www-form-urlencoded"},
                                                        {"Accept", "application/json"}},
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

TEST(Server, SigintLetsTheRequestInFlightFinishClosesIdleConnectionsAndExitsZero) {
  ServerProcess server;

  // An idle keep-alive connection after one answer.
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());

  // A request whose headers arrived and whose body is still on its way: the 100 Continue shows
  // that the server has taken it up.
  std::string body = form_body({{"email", "slow@example.com"}, {"password", "wrong-password-here"}});
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.send(fmt::format(
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
      body.size())));
  auto cont = slow.read_response();
  ASSERT_TRUE(cont);
  EXPECT_TRUE(cont->starts_with("HTTP/1.1 100 Continue")) << *cont;
  ASSERT_TRUE(slow.send(body.substr(0, 10)));

  // SIGINT, then the server stops accepting: new connections are refused (or closed at once).
  auto status_future = std::async(std::launch::async, [&] { return server.interrupt(); });
  EXPECT_TRUE(idle.closed_by_peer()) << "the idle connection is closed";
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    RawConnection probe(server.port());
    if (!probe.connected()) refused = true;
    else EXPECT_TRUE(probe.closed_by_peer());
  }
  EXPECT_TRUE(refused);

  // The slow request completes.
  ASSERT_TRUE(slow.send(body.substr(10)));
  auto answer = slow.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 422")) << *answer;
  EXPECT_NE(answer->find("E-mail ou senha não conferem."), std::string::npos);
  EXPECT_NE(answer->find("Connection: close"), std::string::npos);
  EXPECT_EQ(status_future.get(), 0);
}

TEST(Server, ATakenPortEndsWithTheSystemText) {
  ServerProcess server;
  testsupport::TempDir dir;
  auto r = testsupport::run_tallyroom(
      {"serve"}, {{"TALLYROOM_BIND", "127.0.0.1:" + std::to_string(server.port())},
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
  testsupport::TestApp app;
  Runtime runtime;
  router::Table table = http::router();
  // Port 0: the server tells the port it got once it accepts connections and handles SIGINT.
  std::promise<std::string> listening;
  server::Limits limits{300ms, 300ms, 2000ms, [&](const std::string& addr) { listening.set_value(addr); }, {}};
  SocketAddr bind{"127.0.0.1", 0, false};
  std::expected<void, std::string> served;
  std::thread serving([&] { served = server::serve(*app, runtime, table, bind, limits); });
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

// A login whose body is still on its way: the 100 Continue shows that the server took it up, so
// the connection carries a request (it is not idle) until the rest comes.
std::unique_ptr<RawConnection> login_under_way(std::uint16_t port) {
  auto c = std::make_unique<RawConnection>(port);
  const std::string body = form_body({{"email", "x@example.com"}, {"password", "a wrong password"}});
  if (!c->send(fmt::format("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                           body.size())))
    return nullptr;
  auto cont = c->read_response();
  if (!cont || !cont->starts_with("HTTP/1.1 100 Continue")) return nullptr;
  return c;
}

// A server whose descriptor limit leaves room for 96 connections: it says so at start. With all
// of them carrying a request, a newcomer gets the busy 503 with Retry-After (JSON for a client
// that accepts it, else the error page) and is closed; once a request is answered, that
// connection idles, and the next newcomer takes its place and is served.
TEST(ServerCrowds, PastTheConnectionCapANewcomerGetsTheBusyAnswerAndTheServerGoesOn) {
  ServerProcess server({}, 160);
  const nlohmann::json caps = log_fields(server, "connection caps");
  ASSERT_TRUE(caps.is_object()) << server.describe();
  EXPECT_EQ(caps.at("descriptors"), 160);
  ASSERT_EQ(caps.at("connections"), 96);

  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 96; ++i) {
    busy.push_back(login_under_way(server.port()));
    ASSERT_TRUE(busy.back()) << "connection " << i;
  }

  const struct {
    const char* name;
    const char* accept;
    const char* content_type;
    std::string body;
  } refusals[] = {
      {"a client that accepts JSON", "application/json", "application/json", R"({"error":")" + kBusy + R"("})"},
      {"a browser", "text/html", "text/html; charset=utf-8", kBusy},
  };
  for (const auto& r : refusals) {
    RawConnection late(server.port());
    ASSERT_TRUE(late.send(fmt::format("GET /health HTTP/1.1\r\nHost: x\r\nAccept: {}\r\n\r\n", r.accept))) << r.name;
    auto answer = late.read_response();
    ASSERT_TRUE(answer) << r.name;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503")) << r.name << ": " << *answer;
    EXPECT_NE(answer->find("retry-after: 5\r\n"), std::string::npos) << r.name << ": " << *answer;
    EXPECT_NE(answer->find(fmt::format("content-type: {}\r\n", r.content_type)), std::string::npos) << *answer;
    EXPECT_NE(answer->find(r.body), std::string::npos) << r.name << ": " << *answer;
    EXPECT_TRUE(late.closed_by_peer()) << r.name;
  }

  // One login is answered; its connection, idle now, makes room for the next newcomer.
  RawConnection& answered = *busy.front();
  const std::string body = form_body({{"email", "x@example.com"}, {"password", "a wrong password"}});
  ASSERT_TRUE(answered.send(body));
  auto refused_login = answered.read_response();
  ASSERT_TRUE(refused_login);
  EXPECT_TRUE(refused_login->starts_with("HTTP/1.1 422")) << *refused_login;
  RawConnection next(server.port());
  ASSERT_TRUE(next.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto health = next.read_response();
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->starts_with("HTTP/1.1 200")) << *health;
  EXPECT_TRUE(answered.closed_by_peer()) << "the idle connection was let go for the newcomer";
}

// The server runs out of descriptors (its limit lowered under it) while clients keep coming:
// accepting pauses and says so, the connections already open are still served meanwhile, and
// once a connection closes it accepts again, having tried a few times in the meantime, not in a
// spin (at most one failed accept per 50 ms paused, and two besides).
TEST(ServerCrowds, OutOfDescriptorsAcceptingPausesInsteadOfSpinning) {
  ServerProcess server;
  // Connections served once and kept open, one on each of the server's I/O threads at least, so
  // that each thread has set up its event loop (which takes descriptors) before the limit falls.
  std::vector<std::unique_ptr<RawConnection>> served;
  for (unsigned i = 0; i <= std::thread::hardware_concurrency(); ++i) {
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

  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 8; ++i) crowd.push_back(std::make_unique<RawConnection>(server.port()));
  const nlohmann::json paused = log_fields(server, "accepting paused");
  ASSERT_TRUE(paused.is_object()) << server.describe();
  EXPECT_EQ(paused.at("error"), "Too many open files");

  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(open.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = open.read_response();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  }

  crowd.clear();
  const nlohmann::json again = log_fields(server, "accepting again");
  ASSERT_TRUE(again.is_object()) << server.describe();
  const auto failed = again.at("failed_accepts").get<std::int64_t>();
  const auto paused_ms = again.at("paused_ms").get<std::int64_t>();
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 2 + paused_ms / 50) << "paused for " << paused_ms << " ms";
}

}  // namespace
