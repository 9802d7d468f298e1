/*
 * Exercises the outbound HTTP client over real sockets, with local stub servers that play back
 * queued answers and record the requests they received. Most tests follow one path: build a
 * request, queue an answer, send through one shared client, then check both the result and what
 * the stub saw. Failures surface at two points: the send itself yields a transport error, which
 * normalize_http turns into a provider error, while trouble in the body shows only when
 * read_limited consumes the answer. One test rewrites the proxy variables of the process and
 * restores them afterwards.
 */
#include "outbound/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "support/stub_server.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using outbound::HttpRequest;
using outbound::ProviderErrorKind;
using outbound::TransportErrorKind;
using teststub::Answer;
using teststub::StubServer;

const outbound::HttpClient& client() {
  // Built on the first call and then shared by the tests of the process. Initialisation of a
  // function-local static is thread-safe, so the threaded test may be the first to get here.
  static const outbound::HttpClient c = outbound::http_client();
  return c;
}

// Leaves headers, body, form, read limit and pinned addresses at their defaults, so a test sets
// just what it is about. Tests that wait for a time-out pass a short one of their own.
HttpRequest request(std::string method, std::string url, std::chrono::milliseconds timeout = testsupport::patient(5s)) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // A name mapped to nullopt is removed for the scope, which differs from setting it to an empty
  // string. Being a map, the argument holds each name once, so what is saved is the value from
  // before the change.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The text is copied before setenv or unsetenv runs, because the pointer from getenv may not
      // survive a change to the environment. A null pointer becomes nullopt, which records that
      // the variable was not set.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Runs on early exits too, such as a failed ASSERT, so later tests in the process see the old
  // environment. Variables that did not exist before are removed again rather than left empty.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Old value by name; nullopt means the variable was absent.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Pins the mapping from transport error to provider error as a table. A refused connection carries
// no status of its own but comes out as 503 with kind HttpStatus, while a time-out stays without
// one. The shown text gains a suffix only where a status exists: 502 gives "(HTTP 502)". The
// detail of the input, such as "refused", does not appear in either text.
TEST(NormalizeHttp, EachKindOfTransportFailure) {
  struct Case {
    outbound::TransportError in;
    const char* message;
    std::optional<std::uint16_t> status;
    ProviderErrorKind kind;
    const char* shown;
  };
  const Case cases[] = {
      {{TransportErrorKind::Timeout, std::nullopt, "timed out"},
       "O provedor estourou o tempo.",
       std::nullopt,
       ProviderErrorKind::Timeout,
       "O provedor estourou o tempo."},
      {{TransportErrorKind::Status, 502, ""},
       "O provedor recusou a chamada.",
       502,
       ProviderErrorKind::HttpStatus,
       "O provedor recusou a chamada. (HTTP 502)"},
      {{TransportErrorKind::NotConnected, std::nullopt, "refused"},
       "O provedor não aceitou a conexão.",
       503,
       ProviderErrorKind::HttpStatus,
       "O provedor não aceitou a conexão. (HTTP 503)"},
      {{TransportErrorKind::Other, std::nullopt, "reset"},
       "O provedor não respondeu.",
       std::nullopt,
       ProviderErrorKind::Permanent,
       "O provedor não respondeu."},
      // A status error without its status says nothing about the status: nothing else to go on.
      {{TransportErrorKind::Status, std::nullopt, ""},
       "O provedor não respondeu.",
       std::nullopt,
       ProviderErrorKind::Permanent,
       "O provedor não respondeu."},
  };
  for (const auto& c : cases) {
    auto e = outbound::normalize_http(c.in);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.status, c.status) << c.message;
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.safe_message(), c.shown);
  }
}

TEST(HttpClient, SendsTheRequestAsGivenAndReturnsTheAnswer) {
  StubServer stub;
  stub.push({.status = 201,
             .headers = {{"X-Request-Id", "abc"}, {"Content-Type", "application/json"}},
             .body = "{\"ok\":true}"});
  auto r = request("POST", stub.url("/v1/chat/completions?x=1"));
  r.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
  // The explicit length of 7 keeps the NUL byte inside the body. Built from the bare literal, the
  // string would stop after five characters and the test would no longer show that bodies are
  // binary-safe.
  r.body = std::string("{\"a\":\0}", 7);
  auto answer = client().send(r);
  // ASSERT rather than EXPECT, since the lines below dereference the answer, which is not allowed
  // when it holds an error.
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 201);
  // The stub sent "X-Request-Id"; looking it up in lower case, and the next one in upper case,
  // shows that header lookup ignores case.
  EXPECT_EQ(answer->header("x-request-id"), "abc");
  EXPECT_EQ(answer->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(answer->header("x-missing"), std::nullopt);
  // Reading moves the answer away, so the checks on status and headers have to come first.
  auto body = outbound::read_limited(std::move(*answer), 100);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"ok\":true}");

  ASSERT_EQ(stub.count(), 1u);
  auto seen = stub.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen.header("user-agent"), "tallyroom/0.1");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // With an Expect header the client would be asking for an interim reply before it sends the
  // body; none may appear.
  EXPECT_EQ(seen.header("expect"), std::nullopt);
  EXPECT_EQ(seen.body, std::string("{\"a\":\0}", 7));
}

TEST(HttpClient, MethodsAndBodies) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    outbound::Headers headers;
    // Here nullopt means the header must be absent. A GET with no body sends no Content-Length,
    // whereas a PUT with an empty string sends "0".
    std::optional<std::string> content_length;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {"GET", std::nullopt, {}, std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, {}, std::nullopt, std::nullopt},
      {"PUT", std::string(), {}, "0", std::nullopt},  // an empty object is still a body
      {"PUT",
       std::string(3000000, 'a'),
       {{"content-type", "application/octet-stream"}},
       "3000000",
       "application/octet-stream"},
      {"POST",
       std::string("a=1&b=2"),
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "7",
       "application/x-www-form-urlencoded"},
      {"PROPFIND",
       std::string("<x/>"),
       {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}},
       "4",
       "application/xml; charset=utf-8"},
      {"REPORT", std::string("<y/>"), {}, "4", std::nullopt},  // no Content-Type unless given
  };
  StubServer stub;
  stub.set_fallback({.status = 200, .body = "ok"});
  for (const auto& c : cases) {
    auto r = request(c.method, stub.url("/x"));
    r.body = c.body;
    r.headers = c.headers;
    auto answer = client().send(r);
    ASSERT_TRUE(answer) << c.method << ": " << answer.error().detail;
    EXPECT_EQ(answer->status, 200) << c.method;
    // Requests go out one after another, so the last one recorded belongs to this case.
    auto seen = stub.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or("")) << c.method;
    EXPECT_EQ(seen.header("content-length"), c.content_length) << c.method;
    EXPECT_EQ(seen.header("content-type"), c.content_type) << c.method;
    EXPECT_EQ(seen.header("expect"), std::nullopt) << c.method;
  }
  // Index 5 is the PROPFIND row, counting from zero; adding or moving rows above it breaks this
  // line.
  EXPECT_EQ(stub.requests()[5].header("depth"), "1");
}

TEST(HttpClient, SendsMultipartForms) {
  StubServer stub;
  stub.push({.status = 200, .body = "{}"});
  auto r = request("POST", stub.url("/v1/audio/transcriptions"));
  // Four letters plus four raw bytes, starting with NUL: the length of 8 is given so that the
  // part's content is compared as binary data.
  std::string audio("RIFF\0\1\2\3", 8);
  r.form = {{"file", audio, "chunk-7.webm", "audio/webm"}, {"model", "whisper-1", {}, {}}, {"language", "pt", {}, {}}};
  auto answer = client().send(r);
  ASSERT_TRUE(answer) << answer.error().detail;
  auto seen = stub.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  auto type = seen.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The prefix checked above contains no earlier equals sign, so everything after the first one is
  // the boundary.
  std::string boundary = type.substr(type.find('=') + 1);
  const std::string& b = seen.body;
  // Matches the whole part in one piece, from its headers through the blank line and the audio to
  // the next delimiter, so stray bytes around the content would make the search fail.
  std::size_t file = b.find(
      "Content-Disposition: form-data; name=\"file\"; filename=\"chunk-7.webm\"\r\n"
      "Content-Type: audio/webm\r\n\r\n" +
      audio + "\r\n--" + boundary);
  std::size_t model = b.find("Content-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n");
  // The trailing "--" after the boundary marks the end of the form, so this also proves that
  // language is the last part.
  std::size_t language = b.find("Content-Disposition: form-data; name=\"language\"\r\n\r\npt\r\n--" + boundary + "--");
  EXPECT_NE(file, std::string::npos) << b;
  EXPECT_NE(model, std::string::npos) << b;
  EXPECT_NE(language, std::string::npos) << b;
  EXPECT_LT(file, model);
  EXPECT_LT(model, language);
}

TEST(HttpClient, RedirectsAndErrorStatusesComeBackAsAnswers) {
  StubServer stub;
  // The Location header goes out with all ten statuses, and error statuses such as 404 or 503 must
  // still arrive as answers, not as transport errors.
  for (int status : {204, 301, 302, 304, 307, 400, 404, 429, 500, 503}) {
    stub.push({.status = status, .headers = {{"Location", "/elsewhere"}}});
    auto answer = client().send(request("GET", stub.url("/start")));
    ASSERT_TRUE(answer) << status << ": " << answer.error().detail;
    EXPECT_EQ(answer->status, status);
    if (status >= 300 && status < 400) {
      EXPECT_EQ(answer->header("location"), "/elsewhere");
    }
  }
  // A followed redirect would show up as a request for "/elsewhere" and push the count above ten.
  for (const auto& seen : stub.requests()) EXPECT_EQ(seen.target, "/start");
  EXPECT_EQ(stub.count(), 10u) << "a redirect is never followed";
}

TEST(HttpClient, RequestsThatCannotBeBuiltAreNeverSent) {
  StubServer stub;
  // Starts from a valid GET to the stub and applies one change, so the change is what makes the
  // request unacceptable.
  auto with = [&](auto change) {
    auto r = request("GET", stub.url("/x"));
    change(r);
    return r;
  };
  const HttpRequest cases[] = {
      with([](HttpRequest& r) { r.url = "not a url"; }),
      with([](HttpRequest& r) { r.url = "file:///etc/passwd"; }),
      with([&](HttpRequest& r) { r.url = "ftp://127.0.0.1:" + std::to_string(stub.port()) + "/"; }),
      with([](HttpRequest& r) { r.method = "GE T"; }),
      with([](HttpRequest& r) { r.method = ""; }),
      with([](HttpRequest& r) {
        // The line break would end this header and start a second one on the wire.
        r.headers = {{"X-Injected", "a\r\nX-Other: b"}};
      }),
      with([](HttpRequest& r) {
        r.headers = {{"Bad Name", "v"}};
      }),
      with([](HttpRequest& r) {
        // A raw body and a form exclude each other; giving both is refused instead of one winning
        // silently.
        r.method = "POST";
        r.body = "x";
        r.form = {{"a", "b", {}, {}}};
      }),
      with([](HttpRequest& r) {
        r.method = "POST";
        // The content type of a form part is held to the same rule as headers: a line break in it
        // stops the request.
        r.form = {{"file", "x", "a.wav", "audio/wav\r\nX-Injected: 1"}};
      }),
  };
  for (const auto& r : cases) {
    auto answer = client().send(r);
    ASSERT_FALSE(answer) << r.url << " " << r.method;
    EXPECT_EQ(answer.error().kind, TransportErrorKind::Other);
    EXPECT_EQ(outbound::normalize_http(answer.error()).message, "O provedor não respondeu.");
  }
  EXPECT_EQ(stub.count(), 0u);
}

TEST(HttpClient, ConnectionsThatCannotBeEstablishedCountAs503) {
  // Nobody listening.
  auto refused =
      client().send(request("GET", "http://127.0.0.1:" + std::to_string(testsupport::unused_loopback_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportErrorKind::NotConnected) << refused.error().detail;
  auto e = outbound::normalize_http(refused.error());
  EXPECT_EQ(e.safe_message(), "O provedor não aceitou a conexão. (HTTP 503)");
  EXPECT_EQ(e.kind, ProviderErrorKind::HttpStatus);

  // A TLS handshake that the other side breaks off.
  StubServer plain;
  // The stub speaks plain HTTP, so the handshake cannot complete. That counts as not connected,
  // just like a refused port, and the handshake bytes are not recorded as a request.
  auto tls = client().send(request("GET", "https://127.0.0.1:" + std::to_string(plain.port()) + "/"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, TransportErrorKind::NotConnected) << tls.error().detail;
  EXPECT_EQ(plain.count(), 0u);
}

TEST(HttpClient, TimeOutBeforeTheAnswer) {
  StubServer stub;
  stub.push({.status = 200, .body = "late", .delay = 120s});
  auto started = std::chrono::steady_clock::now();
  auto answer = client().send(request("GET", stub.url("/slow"), 200ms));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, TransportErrorKind::Timeout) << answer.error().detail;
  auto e = outbound::normalize_http(answer.error());
  EXPECT_EQ(e.message, "O provedor estourou o tempo.");
  EXPECT_EQ(e.kind, ProviderErrorKind::Timeout);
  // The bound sits far from both sides: the time-out is 200 ms and the answer is held for 120 s,
  // so a slow machine still passes while waiting for the answer would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s)
      << "the request's own time-out ends the wait, not the answer";
}

TEST(HttpClient, FailuresWhileTheBodyArrivesAreReportedWhenItIsRead) {
  struct Case {
    const char* name;
    Answer answer;
    const char* message;
    ProviderErrorKind kind;
  };
  // The stub cuts this after 100 of 1000 bytes, and the read limit below is 10000, so the limit
  // cannot be the cause of the failure.
  const std::string body(1000, 'b');
  const Case cases[] = {
      {"closed mid-body",
       {.status = 200, .body = body, .cut_after = 100},
       "O provedor não respondeu.",
       ProviderErrorKind::Permanent},
      {"closed mid-chunk",
       {.status = 200, .body = body, .cut_after = 100, .chunked = true},
       "O provedor não respondeu.",
       ProviderErrorKind::Permanent},
      {"silent mid-body",
       {.status = 200, .body = body, .cut_after = 100, .stall = true},
       "O provedor estourou o tempo.",
       ProviderErrorKind::Timeout},
  };
  for (const auto& c : cases) {
    StubServer stub;
    stub.push(c.answer);
    // Long enough for the status line and headers to come on a loaded machine; the silent body
    // waits it out.
    auto answer = client().send(request("GET", stub.url("/"), 2s));
    ASSERT_TRUE(answer) << c.name << ": the status line and headers had arrived";
    EXPECT_EQ(answer->status, 200) << c.name;
    // The send succeeded on status line and headers alone; the broken body is reported here. The
    // resulting error has no status, although a 200 had arrived.
    auto read = outbound::read_limited(std::move(*answer), 10000);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    EXPECT_EQ(read.error().status, std::nullopt) << c.name;
  }
}

TEST(HttpClient, ConnectionClosedBeforeAnyAnswerIsPermanent) {
  StubServer stub;
  stub.push({.drop = true});
  // The connection is accepted and then dropped, so unlike a refused one it does not become a 503
  // but a permanent failure.
  auto answer = client().send(request("GET", stub.url("/")));
  ASSERT_FALSE(answer);
  auto e = outbound::normalize_http(answer.error());
  EXPECT_EQ(e.message, "O provedor não respondeu.");
  EXPECT_EQ(e.kind, ProviderErrorKind::Permanent);
}

TEST(ReadLimited, ExactlyTheLimitPassesOneByteMoreFails) {
  struct Case {
    std::size_t length;
    bool chunked;
    bool passes;
  };
  // The limit is inclusive: 1000 bytes pass and 1001 fail. Chunked answers announce no total
  // length, so for them an excess can be noticed only as the data arrives.
  const Case cases[] = {{1000, false, true}, {1001, false, false}, {1000, true, true},
                        {1001, true, false}, {0, false, true},     {5'000'000, true, false}};
  StubServer stub;
  for (const auto& c : cases) {
    stub.push({.status = 200, .body = std::string(c.length, 'x'), .chunked = c.chunked});
    auto r = request("GET", stub.url("/"));
    r.read_limit = 1000;
    auto answer = client().send(r);
    // Even an oversized answer must come back from the send as a success; the overrun is reported
    // by read_limited.
    ASSERT_TRUE(answer) << c.length;
    auto body = outbound::read_limited(std::move(*answer), 1000);
    EXPECT_EQ(body.has_value(), c.passes) << c.length << (c.chunked ? " chunked" : "");
    if (body) {
      EXPECT_EQ(body->size(), c.length);
    } else {
      EXPECT_EQ(body.error().message, "A resposta do provedor passou do limite.");
      EXPECT_EQ(body.error().kind, ProviderErrorKind::Permanent);
      EXPECT_EQ(body.error().status, std::nullopt);
    }
  }
  // The caller's limit holds even when the request kept more.
  stub.push({.status = 200, .body = std::string(501, 'x')});
  auto answer = client().send(request("GET", stub.url("/")));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(outbound::read_limited(std::move(*answer), 500));
}

TEST(HttpClient, LoopbackHostsNeverGoThroughAProxy) {
  StubServer proxy;
  proxy.set_fallback({.status = 200, .body = "via proxy"});
  StubServer target;
  target.set_fallback({.status = 200, .body = "direct"});
  std::string proxy_url = proxy.url("");
  // Clearing both spellings of no_proxy keeps exemptions set on the machine from sending requests
  // direct and hiding a mistake. The shared client may already exist from earlier tests, so these
  // settings must take effect at the time of sending.
  ScopedEnv env({{"http_proxy", proxy_url},
                 {"HTTPS_PROXY", proxy_url},
                 {"https_proxy", proxy_url},
                 {"ALL_PROXY", proxy_url},
                 {"all_proxy", proxy_url},
                 {"no_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt}});
  std::string port = std::to_string(target.port());
  for (std::string url : {"http://127.0.0.1:" + port + "/a", "http://localhost:" + port + "/b",
                          "http://127.0.0.1:" + port + "/c?key=1"}) {
    auto answer = client().send(request("GET", url));
    ASSERT_TRUE(answer) << url << ": " << answer.error().detail;
    EXPECT_EQ(outbound::read_limited(std::move(*answer), 100).value_or(""), "direct") << url;
  }
  // A name pinned to loopback goes there directly too.
  auto pinned = request("GET", "http://calendar.test:" + port + "/feed");
  // The entry has the form host:port:address. The name itself does not look like loopback; only
  // the pinned address does.
  pinned.resolve = {"calendar.test:" + port + ":127.0.0.1"};
  auto answer = client().send(pinned);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->body, "direct");
  // Other loopback addresses, where nobody listens: refused directly, never handed to the proxy.
  std::string nobody = std::to_string(testsupport::unused_loopback_port());
  for (std::string url :
       {"http://[::1]:" + nobody + "/", "http://127.0.0.2:" + nobody + "/", "http://127.1:" + nobody + "/"}) {
    auto refused = client().send(request("GET", url));
    // Had the request gone to the proxy, its fallback would have answered with 200, so a refused
    // connection proves the direct route.
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().kind, TransportErrorKind::NotConnected) << url << ": " << refused.error().detail;
  }
  // A loopback name written otherwise goes direct too. What it resolves to is the system's
  // resolver's to say (it may ask the machine's name server, and that may be slow): only that
  // it fails without the proxy is this test's.
  EXPECT_FALSE(client().send(request("GET", "http://LOCALHOST.:" + nobody + "/")));
  EXPECT_EQ(proxy.count(), 0u);
  // Three URLs from the first loop plus the pinned one.
  EXPECT_EQ(target.count(), 4u);

  // Everything else follows the proxy settings of the environment.
  auto outside = client().send(request("GET", "http://tallyroom.example/feed"));
  ASSERT_TRUE(outside) << outside.error().detail;
  EXPECT_EQ(outside->body, "via proxy");
  ASSERT_EQ(proxy.count(), 1u);
  // A proxy receives the full URL as the request target rather than just the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://tallyroom.example/feed");
}

TEST(HttpClient, PinnedResolutionReachesTheChosenAddress) {
  StubServer stub;
  stub.set_fallback({.status = 200, .body = "pinned"});
  std::string port = std::to_string(stub.port());
  // The .invalid domain is reserved and does not resolve, so only the pinned entry can lead to the
  // stub.
  auto r = request("GET", "http://feed.invalid:" + port + "/cal.ics");
  r.resolve = {"feed.invalid:" + port + ":127.0.0.1"};
  // Sending the same request twice shows that the pin also holds on a repeat.
  for (int i = 0; i < 2; ++i) {
    auto answer = client().send(r);
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->body, "pinned");
  }
  ASSERT_EQ(stub.count(), 2u);
  // The Host header keeps the name from the URL, not the address it was pinned to.
  EXPECT_EQ(stub.requests()[0].header("host"), "feed.invalid:" + port);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  StubServer stub;
  stub.set_fallback({.status = 200, .body = "ok"});
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  {
    // The inner scope makes the jthreads join in their destructors before the totals are read.
    // Without it the checks could run while requests are still under way.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // The thread number is captured by copy because the loop variable moves on while threads
        // run. Results are tallied in an atomic, and the total must reach 8 × 10 = 80 on both the
        // client's and the stub's side.
        for (int i = 0; i < kEach; ++i) {
          auto answer = client().send(request("GET", stub.url("/t" + std::to_string(t))));
          if (answer && answer->status == 200 && answer->body == "ok") ++good;
        }
      });
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(stub.count(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
