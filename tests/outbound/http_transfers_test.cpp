// Requests sent from fibers through the multi handles of the transfer threads (outbound::Transfers
// in src/outbound/transfers.cpp, a request's handle in src/outbound/detail/transfer_handle.cpp,
// the answers' bytes budget in src/outbound/detail/ledger.cpp, the client of src/outbound/http.cpp,
// the socket watcher of src/runtime/socket_watch.cpp, the lookups of src/runtime/lookups.cpp): the same requests on the
// wire and the same answers as a blocked thread gets, a pinned request alone on its connection, a thousand transfers
// waiting without a thread each, the end of what waits when the transfers are cancelled or go away or a request is
// cancelled, a name that never answers holding up neither its own transfer's end nor anyone
// else's transfers, the bytes of answers bounded and taken as they come, an owner's share of them,
// waits for room and places told as this server's being busy and not counted as the peer's time,
// the transfers in flight bounded for each person and shared by all, a request that finds no descriptor,
// the roots every handshake trusts read once, and a TLS client that offers no finite-field
// Diffie-Hellman.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "outbound/http.hpp"
#include "outbound/transfers.hpp"
#include "runtime/context.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lookups.hpp"
#include "runtime/runtime.hpp"
#include "support/name_server.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/tls_peer.hpp"

using runtime::Runtime;

namespace {

using namespace std::chrono_literals;
using outbound::HttpRequest;
using outbound::TransportErrorKind;
using teststub::Answer;
using teststub::StubServer;

const outbound::HttpClient& client() {
  static const outbound::HttpClient c = outbound::http_client();
  return c;
}

// The threads the transfers run on: a runtime and its lookups, which outlive the runtime's fibers.
struct Threads {
  lookups::Lookups lookups;
  Runtime runtime;
};

// Sends the request through `through` on a fiber of the runtime and waits for the answer.
std::expected<outbound::HttpResponse, outbound::TransportError> send_on_fiber(Runtime& runtime,
                                                                              const outbound::HttpClient& through,
                                                                              const HttpRequest& request) {
  std::promise<std::expected<outbound::HttpResponse, outbound::TransportError>> answer;
  EXPECT_TRUE(runtime.spawn_fiber([&] { answer.set_value(through.send(request)); }));
  return answer.get_future().get();
}

// Sends the request through `through` on a fiber doing `owner`'s work, its waits ended early by `cancel`, for a
// page whose waits end `page` from now when given, and waits for the answer.
std::expected<outbound::HttpResponse, outbound::TransportError> send_as(
    Runtime& runtime, const outbound::HttpClient& through, const std::string& owner, const HttpRequest& request,
    std::shared_ptr<fiber::Cancel> cancel = {}, std::optional<std::chrono::milliseconds> page = std::nullopt) {
  std::promise<std::expected<outbound::HttpResponse, outbound::TransportError>> answer;
  EXPECT_TRUE(runtime.spawn_fiber(
      [&] {
        fiber::set_owner(owner);
        if (page) fiber::set_deadline(std::chrono::steady_clock::now() + *page);
        answer.set_value(through.send(request));
      },
      std::move(cancel)));
  return answer.get_future().get();
}

// What a caller can tell of an outcome, in one line.
std::string summary(const std::expected<outbound::HttpResponse, outbound::TransportError>& r) {
  if (!r) return "failed, kind " + std::to_string(static_cast<int>(r.error().kind));
  std::string out = "status " + std::to_string(r->status) + ", body " + r->body;
  for (const auto& [name, value] : r->headers)
    if (name != "date") out += ", " + name + ": " + value;
  if (r->over_limit) out += ", over the limit";
  if (r->body_error) out += ", broken body of kind " + std::to_string(static_cast<int>(r->body_error->kind));
  return out;
}

// What a caller that reads the body gets, in one line: no answer, or a body that broke off, as
// the failure's kind; else the status and the body's length.
std::string read(const std::expected<outbound::HttpResponse, outbound::TransportError>& r) {
  if (!r) return "failed, kind " + std::to_string(static_cast<int>(r.error().kind));
  if (r->body_error) return "failed, kind " + std::to_string(static_cast<int>(r->body_error->kind));
  return "status " + std::to_string(r->status) + ", body of " + std::to_string(r->body.size()) + " bytes";
}

// A request as the peer saw it, in one line: the port of the Host header aside, which differs
// between two stubs, and a multipart boundary, which is new each time.
std::string seen(const teststub::Request& r) {
  std::string out = r.method + " " + r.target;
  for (const auto& [name, value] : r.headers)
    if (name != "host") out += ", " + name + ": " + value;
  out += ", body " + r.body;
  if (auto type = r.header("content-type"); type && type->find("boundary=") != std::string::npos) {
    const std::string boundary = type->substr(type->find("boundary=") + 9);
    for (std::size_t at; (at = out.find(boundary)) != std::string::npos;) out.replace(at, boundary.size(), "BOUNDARY");
  }
  return out;
}

// A peer that takes connections (the system completes them into its backlog) and never reads or
// answers, whatever the number of clients: no thread per connection.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "silent peer: no listening socket";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.ics"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Every kind of request and answer, once from a blocked thread and once from a fiber through the
// multi handle: the peer sees the same request and the caller the same outcome.
TEST(Transfers, AFiberSendsAndGetsWhatABlockedThreadDoes) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups);
  const outbound::HttpClient through = client().through(transfers);
  struct Case {
    const char* name;
    Answer answer;
    std::function<void(HttpRequest&)> shape;
  };
  const std::string long_body(5000, 'x');
  const Case cases[] = {
      {"a GET with headers and a query",
       {.status = 200, .headers = {{"X-Kind", "feed"}}, .body = "BEGIN:VCALENDAR"},
       [](HttpRequest& r) {
         r.url += "?from=2024-05-01";
         r.headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}};
       }},
      {"a POST with a body",
       {.status = 201, .body = "{}"},
       [](HttpRequest& r) {
         r.method = "POST";
         r.headers = {{"Content-Type", "application/json"}};
         r.body = R"({"provider":"google"})";
       }},
      {"a multipart form",
       {.status = 200, .body = "ok"},
       [](HttpRequest& r) {
         r.method = "POST";
         r.form = {{"file", "RIFF", "a.wav", "audio/wav"}, {"model", "whisper-1", std::nullopt, std::nullopt}};
       }},
      {"a REPORT with depth and no accept",
       {.status = 207, .body = "<multistatus/>"},
       [](HttpRequest& r) {
         r.method = "REPORT";
         r.headers = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}};
         r.omit = {"Accept"};
         r.body = "<query/>";
       }},
      {"a refusal", {.status = 404, .body = "no"}, [](HttpRequest&) {}},
      {"a redirect, not followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, [](HttpRequest&) {}},
      {"a body past the read limit", {.status = 200, .body = long_body}, [](HttpRequest& r) { r.read_limit = 100; }},
      {"a body that breaks off", {.status = 200, .body = long_body, .cut_after = 10}, [](HttpRequest&) {}},
      {"no answer within the time-out",
       {.status = 200, .body = "late", .delay = 120s},
       [](HttpRequest& r) { r.timeout = 200ms; }},
      {"a connection closed without an answer", {.drop = true}, [](HttpRequest&) {}},
  };
  for (const Case& c : cases) {
    std::string outcomes[2];
    std::string requests[2];
    for (int way = 0; way < 2; ++way) {
      StubServer stub;
      stub.push(c.answer);
      HttpRequest r;
      r.url = stub.url("/cal");
      r.timeout = 30s;
      c.shape(r);
      outcomes[way] = summary(way == 0 ? client().send(r) : send_on_fiber(runtime, through, r));
      ASSERT_TRUE(stub.wait_for(1)) << c.name;
      requests[way] = seen(stub.requests().at(0));
    }
    EXPECT_EQ(outcomes[1], outcomes[0]) << c.name;
    EXPECT_EQ(requests[1], requests[0]) << c.name;
  }

  // Failures before any peer is reached.
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(testsupport::unused_loopback_port()) + "/";
  EXPECT_EQ(summary(send_on_fiber(runtime, through, refused)), summary(client().send(refused)));
  HttpRequest unbuildable;
  unbuildable.method = "GET X";
  unbuildable.url = "http://127.0.0.1/";
  EXPECT_EQ(summary(send_on_fiber(runtime, through, unbuildable)), summary(client().send(unbuildable)));
  EXPECT_EQ(transfers.in_flight(), 0u);
}

// A pinned request reaches its pinned address on a connection of its own: the next one, pinned
// for the same name elsewhere, neither reuses that connection nor finds the old pin.
TEST(Transfers, APinnedRequestKeepsItsConnectionAndItsPinToItself) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups);
  const outbound::HttpClient through = client().through(transfers);
  StubServer stub;
  stub.set_fallback({.status = 200, .body = "pinned"});
  const std::string port = std::to_string(stub.port());
  HttpRequest r;
  r.url = "http://feed.invalid:" + port + "/cal.ics";
  r.resolve = {"feed.invalid:" + port + ":127.0.0.1"};
  r.direct = true;
  r.timeout = 30s;
  auto first = send_on_fiber(runtime, through, r);
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->body, "pinned");

  r.resolve = {"feed.invalid:" + port + ":127.0.0.3"};  // nobody listens there
  auto second = send_on_fiber(runtime, through, r);
  ASSERT_FALSE(second) << "reached " << second->body;
  EXPECT_EQ(second.error().kind, TransportErrorKind::NotConnected);
  EXPECT_EQ(stub.count(), 1u);
}

// A thousand transfers to a peer that never answers wait in the multi handle without a thread
// each; cancelling ends every one of them with a failure at once, and refuses the next.
TEST(Transfers, AThousandTransfersWaitWithoutThreadsAndEndWhenCancelled) {
  constexpr int kTransfers = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kTransfers) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kTransfers);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(2 * kTransfers)) << "too few descriptors allowed";

  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups, {.connections = 2 * kTransfers, .per_owner = 2 * kTransfers});
  const outbound::HttpClient through = client().through(transfers);
  SilentPeer peer;
  const int threads_before = testsupport::thread_count();
  std::vector<std::string> outcomes(kTransfers);
  std::latch ended(kTransfers);
  for (int i = 0; i < kTransfers; ++i)
    ASSERT_TRUE(runtime.spawn_fiber([&, i] {
      HttpRequest r;
      r.url = peer.url();
      r.timeout = 120s;
      outcomes[i] = summary(through.send(r));
      ended.count_down();
    }));
  ASSERT_TRUE(testsupport::eventually([&] { return transfers.in_flight() == kTransfers; },
                                      "every transfer to wait in the multi handle",
                                      [&] { return std::to_string(transfers.in_flight()) + " waiting"; }));
  EXPECT_LT(testsupport::thread_count(), threads_before + 20) << "threads while the transfers wait";

  transfers.cancel();
  ended.wait();
  const std::string cancelled = "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::Stopped));
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), cancelled), kTransfers) << outcomes.front();
  EXPECT_EQ(transfers.in_flight(), 0u);

  HttpRequest later;
  later.url = peer.url();
  later.timeout = 120s;
  EXPECT_EQ(summary(send_on_fiber(runtime, through, later)), cancelled) << "sent after the cancel";
}

// Transfers that go away with requests still waiting end them, and later requests from fibers,
// through a client that was given them, block their thread as any other request does.
TEST(Transfers, GoingAwayEndsWhatWaits) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  SilentPeer peer;
  std::vector<std::future<std::string>> waiting;
  std::optional<outbound::HttpClient> through;
  {
    outbound::Transfers transfers(runtime, threads.lookups);
    through = client().through(transfers);
    for (int i = 0; i < 3; ++i) {
      auto done = std::make_shared<std::promise<std::string>>();
      waiting.push_back(done->get_future());
      ASSERT_TRUE(runtime.spawn_fiber([done, through = *through, url = peer.url()] {
        HttpRequest r;
        r.url = url;
        r.timeout = 120s;
        done->set_value(summary(through.send(r)));
      }));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return transfers.in_flight() == 3; }, "three transfers to wait"));
  }
  for (auto& w : waiting)
    EXPECT_EQ(w.get(), "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::Stopped)));

  StubServer stub;
  stub.push({.status = 200, .body = "ok"});
  HttpRequest r;
  r.url = stub.url("/");
  EXPECT_EQ(summary(send_on_fiber(runtime, *through, r)), "status 200, body ok, content-length: 2");
}

const std::string kStopped = "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::Stopped));

// A transfer whose name never answers returns once its time is up, with the time-out's failure;
// meanwhile another person's transfer, whose answer comes after that time-out, gets it.
TEST(Transfers, ATransferWhoseNameNeverAnswersHoldsUpNoOne) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  testdns::NameServer dns;
  dns.never("ana.feed.test");
  ASSERT_TRUE(threads.lookups.use_servers(dns.servers()));
  outbound::Transfers transfers(runtime, threads.lookups);
  const outbound::HttpClient through = client().through(transfers);
  StubServer stub;
  stub.set_fallback({.status = 200, .body = "ok", .delay = 3s});
  auto bia = std::async(std::launch::async, [&] {
    HttpRequest r;
    r.url = stub.url("/agenda");
    r.timeout = 60s;
    return summary(send_as(runtime, through, "bia", r));
  });
  ASSERT_TRUE(stub.wait_for(1)) << "Bia's request to reach its peer";

  HttpRequest slow;
  slow.url = "http://ana.feed.test:" + std::to_string(stub.port()) + "/feed.ics";
  slow.timeout = 1s;
  EXPECT_EQ(summary(send_as(runtime, through, "ana", slow)),
            "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::Timeout)));
  EXPECT_GE(dns.asked("ana.feed.test"), 1u);
  EXPECT_EQ(bia.get(), "status 200, body ok, content-length: 2");
}

// A transfer ends at once with the Stopped kind when its request is cancelled (its client has
// gone) or the server stops, while its name is looked up as while it waits for its peer; the
// others go on meanwhile.
TEST(Transfers, ACancelledRequestOrTheStopEndsItsTransferWhereverItWaits) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  testdns::NameServer dns;
  dns.never("dan.feed.test");
  ASSERT_TRUE(threads.lookups.use_servers(dns.servers()));
  outbound::Transfers transfers(runtime, threads.lookups);
  const outbound::HttpClient through = client().through(transfers);
  SilentPeer peer;
  StubServer stub;
  stub.set_fallback({.status = 200, .body = "ok"});
  HttpRequest looking;
  looking.url = "http://dan.feed.test:" + std::to_string(stub.port()) + "/feed.ics";
  looking.timeout = 120s;
  HttpRequest waiting;
  waiting.url = peer.url();
  waiting.timeout = 120s;
  HttpRequest quick;
  quick.url = stub.url("/");
  quick.timeout = 30s;

  struct Case {
    const char* name;
    const HttpRequest& request;
    std::function<bool()> underway;
  };
  const Case cases[] = {
      {"in its lookup", looking, [&] { return dns.asked("dan.feed.test") > 0; }},
      {"waiting for its peer", waiting, [&] { return transfers.in_flight() == 1; }},
  };
  for (const Case& c : cases) {
    auto cancel = std::make_shared<fiber::Cancel>();
    auto ended =
        std::async(std::launch::async, [&] { return summary(send_as(runtime, through, "dan", c.request, cancel)); });
    ASSERT_TRUE(testsupport::eventually(c.underway, std::string("the transfer to wait ") + c.name));
    EXPECT_EQ(summary(send_as(runtime, through, "eva", quick)), "status 200, body ok, content-length: 2") << c.name;
    cancel->cancel();
    EXPECT_EQ(ended.get(), kStopped) << "cancelled " << c.name;
    EXPECT_EQ(transfers.in_flight(), 0u) << c.name;
  }

  // The stop ends another person's transfer in its lookup of the same name, which goes out beside
  // Dan's query that is still unanswered.
  auto stopped = std::async(std::launch::async, [&] { return summary(send_as(runtime, through, "fay", looking)); });
  ASSERT_TRUE(testsupport::eventually([&] { return threads.lookups.waiting() == 1; }, "Fay's lookup to wait"));
  transfers.cancel();
  EXPECT_EQ(stopped.get(), kStopped) << "stopped in its lookup";
}

// The answers' bytes are bounded, answers kept by their callers included: Ana keeps a large
// answer she read, and Bia's large answer, for which the budget has no room left, waits after its
// first bytes until Ana lets hers go, while Cid's small one comes at once. The bytes held never
// pass the budget.
TEST(Transfers, OwnersPastTheBytesBudgetWaitForRoom) {
  constexpr std::size_t kBudget = 4 << 20;  // a quarter for the first bytes of every answer
  constexpr std::size_t kLarge = 2 << 20;
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups, {.held_bytes = kBudget});
  const outbound::HttpClient through = client().through(transfers);
  StubServer large;
  large.set_fallback({.status = 200, .body = std::string(kLarge, 'x')});
  StubServer small;
  small.set_fallback({.status = 200, .body = std::string(100 * 1024, 'y')});
  HttpRequest big;
  big.url = large.url("/feed.ics");
  big.timeout = 120s;

  std::optional<outbound::HttpResponse> ana;
  {
    auto kept = send_as(runtime, through, "ana", big);
    ASSERT_TRUE(kept) << summary(kept);
    ASSERT_EQ(kept->body.size(), kLarge);
    ana = std::move(*kept);
  }
  std::atomic<bool> bia_done = false;
  auto bia = std::async(std::launch::async, [&] {
    auto answer = send_as(runtime, through, "bia", big);
    bia_done = true;
    return answer ? std::to_string(answer->status) + ", " + std::to_string(answer->body.size()) + " bytes"
                  : summary(answer);
  });
  std::size_t most = 0;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        most = std::max(most, transfers.held_bytes());
        return transfers.paused() == 1;
      },
      "Bia's answer to wait for room", [&] { return std::to_string(transfers.held_bytes()) + " bytes held"; }));
  HttpRequest little;
  little.url = small.url("/feed.ics");
  little.timeout = 60s;
  auto cid = send_as(runtime, through, "cid", little);
  ASSERT_TRUE(cid) << summary(cid);
  EXPECT_EQ(cid->body.size(), 100u * 1024);
  EXPECT_FALSE(bia_done) << "Bia's answer came while Ana kept hers";
  EXPECT_EQ(transfers.paused(), 1u);

  ana.reset();
  EXPECT_EQ(bia.get(), "200, 2097152 bytes");
  for (int i = 0; i < 50; ++i) most = std::max(most, transfers.held_bytes());
  EXPECT_LE(most, kBudget);
}

// Room for answers is taken as their bytes come, never on the word of the length they announce:
// six owners' answers that announce more than the whole budget, send a part of it and stall leave
// room for Cid's answer, which is read at once; and one owner holds at most her share of the
// room beside her oldest transfer, so that Ana's four stalled answers, each larger than her share,
// leave room for Bia's too.
TEST(Transfers, RoomIsTakenAsBytesComeAndAnOwnerHoldsHerShare) {
  constexpr std::size_t kBudget = 12 << 20;  // a quarter for the first bytes of every answer; shares of 2.25 MiB
  StubServer stalling;
  StubServer small;
  small.set_fallback({.status = 200, .body = std::string(600 * 1024, 'y')});
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups, {.held_bytes = kBudget});
  const outbound::HttpClient through = client().through(transfers);
  auto stall = [&](std::size_t announced, std::size_t sent) {
    stalling.set_fallback({.status = 200,
                           .headers = {{"Content-Length", std::to_string(announced)}},
                           .body = std::string(announced, 'x'),
                           .cut_after = sent,
                           .stall = true});
  };
  HttpRequest big;
  big.url = stalling.url("/feed.ics");
  big.timeout = 120s;
  HttpRequest little;
  little.url = small.url("/feed.ics");
  little.timeout = 60s;
  const std::string whole = "status 200, body of 614400 bytes";

  std::vector<std::future<std::string>> stalled;
  auto stall_as = [&](const std::string& owner, std::size_t count, std::size_t held_after) {
    for (std::size_t i = 0; i < count; ++i)
      stalled.push_back(
          std::async(std::launch::async, [&, owner] { return read(send_as(runtime, through, owner, big)); }));
    return testsupport::eventually([&] { return transfers.held_bytes() >= held_after; }, owner + "'s answers to stall",
                                   [&] { return std::to_string(transfers.held_bytes()) + " bytes held"; });
  };
  stall(9 << 20, 400 * 1024);
  for (int owner = 0; owner < 6; ++owner)
    ASSERT_TRUE(stall_as("owner-" + std::to_string(owner), 1, (owner + 1) * 400 * 1024));
  EXPECT_EQ(read(send_as(runtime, through, "cid", little)), whole) << "beside six answers that announced 9 MiB";

  stall(4 << 20, 3 << 20);
  ASSERT_TRUE(stall_as("ana", 4, 6 * 400 * 1024 + (3 << 20)));
  EXPECT_EQ(read(send_as(runtime, through, "bia", little)), whole) << "beside Ana's four stalled answers";
  EXPECT_LE(transfers.held_bytes(), kBudget);

  transfers.cancel();
  for (auto& f : stalled) EXPECT_EQ(f.get(), kStopped);
}

// What a transfer waits for here is not its peer's time: a transfer paused for room past its
// page's end fails as this server's being busy (Eva), and one paused for longer than its own
// time-out goes on once room comes back and gets its answer (Bia); a request that waits for its
// place longer than its time-out still has the whole of it from its send (Hal), and one whose
// page ends while it waits for a place is told busy at once (Gus), however long its time-out.
TEST(Transfers, WaitsForRoomOrAPlaceAreNotThePeersTime) {
  constexpr std::size_t kBudget = 4 << 20;
  constexpr std::size_t kLarge = 2 << 20;
  StubServer large;
  large.set_fallback({.status = 200, .body = std::string(kLarge, 'x')});
  // The waits below are longer than the time-outs they outlast by a second or more, so that on a
  // loaded machine the time-outs still cover the sends themselves.
  StubServer later_peer;
  later_peer.set_fallback({.status = 200, .body = "late", .delay = 2500ms});
  StubServer holding;
  holding.set_fallback({.status = 200, .body = "late", .held = true});
  StubServer quick;
  quick.set_fallback({.status = 200, .body = "ok", .delay = 100ms});
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups, {.held_bytes = kBudget, .per_owner = 1});
  const outbound::HttpClient through = client().through(transfers);
  const std::string busy = "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::Busy));
  auto request = [](const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
  };

  std::optional<outbound::HttpResponse> ana;
  {
    auto kept = send_as(runtime, through, "ana", request(large.url("/feed.ics"), 60s));
    ASSERT_TRUE(kept) << summary(kept);
    ana = std::move(*kept);
  }
  auto bia = std::async(std::launch::async, [&] {
    return read(send_as(runtime, through, "bia", request(large.url("/feed.ics"), 1500ms), {}, 60s));
  });
  ASSERT_TRUE(testsupport::eventually([&] { return transfers.paused() == 1; }, "Bia's answer to wait for room"));
  auto eva = std::async(std::launch::async, [&] {
    return read(send_as(runtime, through, "eva", request(large.url("/feed.ics"), 60s), {}, 2500ms));
  });
  EXPECT_EQ(eva.get(), busy) << "Eva's page ended while her answer waited for room";
  ana.reset();  // Bia has waited for room longer than her time-out by now
  EXPECT_EQ(bia.get(), "status 200, body of 2097152 bytes");

  // Hal and Gus are people, who have one transfer in flight at a time.
  const std::string hal = fiber::person_key("hal");
  const std::string gus = fiber::person_key("gus");
  auto first = std::async(std::launch::async, [&] {
    return summary(send_as(runtime, through, hal, request(later_peer.url("/a.ics"), 60s)));
  });
  ASSERT_TRUE(later_peer.wait_for(1)) << "Hal's first transfer to be sent";
  EXPECT_EQ(summary(send_as(runtime, through, hal, request(quick.url("/b.ics"), 1500ms), {}, 60s)),
            "status 200, body ok, content-length: 2")
      << "sent once his first transfer ended, after longer than its time-out";
  EXPECT_EQ(first.get(), "status 200, body late, content-length: 4");

  auto held = std::async(std::launch::async,
                         [&] { return summary(send_as(runtime, through, gus, request(holding.url("/c.ics"), 60s))); });
  ASSERT_TRUE(holding.wait_for(1)) << "Gus's first transfer to be sent";
  EXPECT_EQ(summary(send_as(runtime, through, gus, request(quick.url("/d.ics"), 60s), {}, 50ms)), busy);
  holding.release();
  EXPECT_EQ(held.get(), "status 200, body late, content-length: 4");
}

// A person's transfers in flight are bounded, and all of them together share the places: past her
// bound Ana's third waits on her own two (and one that runs out of time so waiting is told as this
// server's being busy), while Bia's goes at once; Cid and Dan take the last places. With every
// place taken, Eva, who has none, takes the place of Ana's newest (the one person holding two),
// which ends as busy; Fay, with everyone holding one, waits, and is told busy when her time runs
// out first; and the place Dan frees goes to Gil, who has none in flight, before Ana's third.
TEST(Transfers, APersonPastHerTransfersWaitsOnHerOwnAndEveryoneHasHerShare) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups, {.connections = 4, .per_owner = 2});
  const outbound::HttpClient through = client().through(transfers);
  StubServer held;
  held.set_fallback({.status = 200, .body = "late", .held = true});
  StubServer quick;
  quick.set_fallback({.status = 200, .body = "ok"});
  auto request = [](const std::string& url, std::chrono::milliseconds timeout = 120s) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
  };
  auto later = [&](const std::string& name, const HttpRequest& r, std::shared_ptr<fiber::Cancel> cancel = {}) {
    return std::async(std::launch::async, [&runtime, &through, owner = fiber::person_key(name), r, cancel] {
      return summary(send_as(runtime, through, owner, r, cancel));
    });
  };
  auto now = [&](const std::string& name, const HttpRequest& r) {
    return summary(send_as(runtime, through, fiber::person_key(name), r));
  };
  auto sent_and_waiting = [&](std::size_t sent, std::size_t waiting, const std::string& what) {
    return testsupport::eventually(
        [&] { return held.count() == sent && transfers.waiting() == waiting; }, what,
        [&] { return std::to_string(held.count()) + " sent, " + std::to_string(transfers.waiting()) + " waiting"; });
  };
  const std::string ok = "status 200, body ok, content-length: 2";
  const std::string late = "status 200, body late, content-length: 4";
  const std::string busy = "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::Busy));

  std::vector<std::future<std::string>> ana;
  for (int i = 0; i < 3; ++i) ana.push_back(later("ana", request(held.url("/ana.ics"))));
  ASSERT_TRUE(sent_and_waiting(2, 1, "two of Ana's transfers to be sent and the third to wait"));
  EXPECT_EQ(now("ana", request(quick.url("/ana.ics"), 50ms)), busy) << "at her own bound";
  EXPECT_EQ(now("bia", request(quick.url("/bia.ics"))), ok);
  auto cid = later("cid", request(held.url("/cid.ics")));
  auto cancel = std::make_shared<fiber::Cancel>();
  auto dan = later("dan", request(held.url("/dan.ics")), cancel);
  ASSERT_TRUE(sent_and_waiting(4, 1, "Cid's and Dan's transfers to take the last places"));

  auto eva = later("eva", request(held.url("/eva.ics")));
  ASSERT_TRUE(sent_and_waiting(5, 1, "Eva's transfer to take the place of one of Ana's"));
  EXPECT_EQ(now("fay", request(quick.url("/fay.ics"), 50ms)), busy) << "every place taken, nobody holding two more";

  // Gil's peer holds his answer, so the place stays his while the order is looked at: once it
  // ended, Ana's third would take it.
  StubServer gils;
  gils.set_fallback({.status = 200, .body = "late", .held = true});
  auto gil = later("gil", request(gils.url("/gil.ics")));
  ASSERT_TRUE(testsupport::eventually([&] { return transfers.waiting() == 2; }, "Gil to wait beside Ana's third"));
  cancel->cancel();
  EXPECT_EQ(dan.get(), kStopped);
  ASSERT_TRUE(gils.wait_for(1)) << "Gil's transfer to be sent, " << held.count() << " of the others sent";
  EXPECT_EQ(held.count(), 5u) << "Ana's waiting transfer was sent before Gil's";
  EXPECT_EQ(transfers.waiting(), 1u) << "Ana's third to wait while Gil's is in flight";
  gils.release();
  EXPECT_EQ(gil.get(), late);

  held.release();
  std::map<std::string, int> anas;
  for (auto& a : ana) ++anas[a.get()];
  EXPECT_EQ(anas[late], 2) << "her third, once she held one";
  EXPECT_EQ(anas[busy], 1) << "her newest, which gave way to Eva";
  EXPECT_EQ(cid.get(), late);
  EXPECT_EQ(eva.get(), late);
  EXPECT_EQ(transfers.waiting(), 0u);
}

// Descriptors opened until none is left, given back when it goes.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~FullDescriptorTable() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
  bool full_ = false;
};

// With no descriptor left, a request fails as one this server could not send, never as the
// provider's refusal of a connection that was never tried; with descriptors again, it is sent.
TEST(Transfers, ARequestWithoutADescriptorIsNoRefusalOfTheProvider) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups);
  const outbound::HttpClient through = client().through(transfers);
  StubServer stub;
  stub.set_fallback({.status = 200, .body = "ok"});
  HttpRequest r;
  r.url = stub.url("/feed.ics");
  r.timeout = 30s;
  // A client of its own: one with connections cached from before would close one of them and
  // find a descriptor.
  const outbound::HttpClient fresh = outbound::http_client();
  std::string blocked;
  std::string fibered;
  {
    FullDescriptorTable table;
    ASSERT_TRUE(table.full());
    blocked = summary(fresh.send(r));
    fibered = summary(send_on_fiber(runtime, through, r));
  }
  const std::string busy = "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::Busy));
  EXPECT_EQ(blocked, busy);
  EXPECT_EQ(fibered, busy);
  EXPECT_EQ(stub.count(), 0u);
  const outbound::ProviderError shown = outbound::normalize_http({TransportErrorKind::Busy, std::nullopt, ""});
  EXPECT_EQ(shown.message, outbound::kServerBusy);
  EXPECT_EQ(shown.kind, outbound::ProviderErrorKind::Unavailable);
  EXPECT_FALSE(shown.status);
  EXPECT_EQ(summary(send_on_fiber(runtime, through, r)), "status 200, body ok, content-length: 2");
}

// Every handshake trusts the public roots read once, as the client was built: none opens the
// bundle again, from a blocked thread or a fiber; and a peer whose certificate no root signed is
// still refused.
TEST(Transfers, HandshakesTrustTheRootsReadOnce) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups);
  const outbound::HttpClient through = client().through(transfers);
  (void)client();
  EXPECT_GT(outbound::trusted_roots(), 0u) << "no root read from the system's store";
  char* bundle = nullptr;
  CURL* probe = curl_easy_init();
  ASSERT_EQ(curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle), CURLE_OK);
  ASSERT_TRUE(bundle);
  const std::string path = bundle;
  curl_easy_cleanup(probe);
  testsupport::TempDir dir;
  testtls::DhePeer peer(dir.path(), testtls::DhePeer::Ordinary);  // which reads the bundle as it starts
  ASSERT_EQ(peer.error(), "");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << path;
  HttpRequest r;
  r.url = peer.url("/feed.ics");
  r.timeout = 30s;
  const std::string not_connected =
      "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::NotConnected));
  constexpr int kRounds = 8;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(summary(client().send(r)), not_connected);
    EXPECT_EQ(summary(send_on_fiber(runtime, through, r)), not_connected);
  }
  EXPECT_TRUE(peer.wait_for_log("unknown ca"));
  // The watch sees every process that opens the bundle, and the suite runs others beside this
  // one, each reading it as it starts: a few opens may be theirs. A bundle read per handshake
  // would be opened at least once for each of the 16.
  alignas(inotify_event) char events[4096];
  int opens = 0;
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < n;
         at += static_cast<ssize_t>(sizeof(inotify_event)) + reinterpret_cast<const inotify_event*>(events + at)->len)
      ++opens;
  ::close(watch);
  EXPECT_LT(opens, kRounds) << "the bundle was opened " << opens << " times during " << 2 * kRounds << " handshakes";
}

// The client offers no finite-field Diffie-Hellman, in TLS 1.2 (its suites) nor 1.3 (its key
// shares): a server that offers nothing else refuses it at its first message, before it sends
// a group whose arithmetic the client would then have to do.
TEST(Transfers, AServerOfferingOnlyFiniteFieldDiffieHellmanIsRefusedAtOnce) {
  Threads threads;
  Runtime& runtime = threads.runtime;
  outbound::Transfers transfers(runtime, threads.lookups);
  const outbound::HttpClient through = client().through(transfers);
  const std::string not_connected =
      "failed, kind " + std::to_string(static_cast<int>(TransportErrorKind::NotConnected));
  for (auto [version, refusal] : {std::pair{testtls::DhePeer::Tls12, "no shared cipher"},
                                  std::pair{testtls::DhePeer::Tls13, "no suitable key share"}}) {
    testsupport::TempDir dir;
    testtls::DhePeer peer(dir.path(), version);
    ASSERT_EQ(peer.error(), "");
    HttpRequest r;
    r.url = peer.url("/feed.ics");
    r.timeout = 30s;
    EXPECT_EQ(summary(client().send(r)), not_connected) << refusal;
    EXPECT_EQ(summary(send_on_fiber(runtime, through, r)), not_connected) << refusal;
    EXPECT_TRUE(peer.wait_for_log(refusal));
  }
}

}  // namespace
