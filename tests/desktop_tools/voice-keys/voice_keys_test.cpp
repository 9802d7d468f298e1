// The key-chord listener run through the host stand-in, with an X server (RECORD on) whose
// keys xdotool presses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/spawn.hpp"
#include "support/tool_process.hpp"

namespace {

using desktop_test::Environment;
using desktop_test::runQuietly;
using desktop_test::runTool;
using desktop_test::ToolProcess;
using desktop_test::Xvfb;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTool = "orlim-quorla-voice-keys";
const json kUnavailable = {{"status", "unavailable"}};
const json kPermissionRequired = {{"status", "permission-required"}};
const json kReady = {{"status", "ready"}};
const json kCancel = {{"slot", "all"}, {"phase", "cancel"}};
json phase(const char* slot, const char* p) { return {{"slot", slot}, {"phase", p}}; }

std::string listen(const std::vector<json>& bindings) {
  return json{{"action", "listen"}, {"intent", true}, {"bindings", bindings}}.dump();
}
json binding(const char* slot, const char* key, std::vector<const char*> modifiers) {
  return {{"slot", slot}, {"key", key}, {"modifiers", modifiers}};
}

// The tool run through the host, its "listen" request for `bindings` written and closed.
std::unique_ptr<ToolProcess> startListening(const Environment& env, const std::vector<json>& bindings = {
                                                                        binding("dictation", "D", {"command"})}) {
  auto p = std::make_unique<ToolProcess>(
      std::vector<std::string>{desktop_test::hostPath().string(), desktop_test::toolPath(kTool).string()}, env);
  p->write(listen(bindings));
  p->closeInput();
  return p;
}

TEST(VoiceKeysRequests, RefusedOrAnsweredOnce) {
  Xvfb x;
  ASSERT_EQ(x.error(), "");
  const Environment display = {{"DISPLAY", x.display()}};
  const Environment none = {};
  const std::string valid_listen = listen({binding("dictation", "D", {"command"})});
  struct Case {
    const char* name;
    std::string input;
    const Environment& env;
    json answer;
  };
  const std::vector<Case> cases = {
      {"empty_input", "", display, kUnavailable},
      {"array", "[]", display, kUnavailable},
      {"action_not_text", R"({"action":1})", display, kUnavailable},
      {"unknown_action", R"({"action":"Status"})", display, kUnavailable},
      {"request_of_9000_bytes", R"({"action":"status")" + std::string(9000, ' ') + "}", display, kUnavailable},
      {"endless_input", std::string(1 << 20, ' '), display, kUnavailable},
      {"status_with_display", R"({"action":"status"})", display, kReady},
      {"status_without_display", R"({"action":"status"})", none, kPermissionRequired},
      {"status_with_two_keys", R"({"action":"status","intent":true})", display, kUnavailable},
      {"authorize", R"({"action":"authorize","intent":true})", display, kReady},
      {"authorize_without_display", R"({"action":"authorize","intent":true})", none, kPermissionRequired},
      {"authorize_intent_1", R"({"action":"authorize","intent":1})", display, kUnavailable},
      {"authorize_intent_false", R"({"action":"authorize","intent":false})", display, kUnavailable},
      {"authorize_without_intent", R"({"action":"authorize"})", display, kUnavailable},
      {"listen_extra_key",
       json{{"action", "listen"},
            {"intent", true},
            {"bindings", json::array({binding("dictation", "D", {"command"})})},
            {"x", 1}}
           .dump(),
       display, kUnavailable},
      {"listen_without_bindings", R"({"action":"listen","intent":true,"x":[]})", display, kUnavailable},
      {"listen_zero_bindings", listen({}), display, kUnavailable},
      {"listen_reserved_chord", listen({binding("dictation", "N", {"command"})}), display, kUnavailable},
      {"invalid_listen_without_display", listen({binding("dictation", "a", {"command"})}), none, kUnavailable},
      {"valid_listen_without_display", valid_listen, none, kPermissionRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTool(kTool, c.input, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.onlyMessage(), c.answer);
  }
  // Started by anyone but the host.
  ToolProcess direct({desktop_test::toolPath(kTool).string()}, display);
  direct.write(R"({"action":"status"})");
  direct.closeInput();
  auto r = direct.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.onlyMessage(), kUnavailable);
}

class VoiceKeysListening : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(x.error(), "");
    env["DISPLAY"] = x.display();
  }
  // Starts listening and waits for "ready".
  std::unique_ptr<ToolProcess> start(const std::vector<json>& bindings) {
    auto p = startListening(env, bindings);
    EXPECT_TRUE(p->waitForLines(1));
    return p;
  }
  void keys(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(runQuietly(argv, {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", x.display()}}), 0);
  }
  static std::vector<json> messages(const ToolProcess& p) {
    std::vector<json> out;
    desktop_test::ToolResult r;
    r.out = p.outputSoFar();
    for (const auto& line : r.lines()) out.push_back(json::parse(line, nullptr, false));
    return out;
  }
  Xvfb x;
  Environment env;
};

TEST_F(VoiceKeysListening, ChordDownUpAndCancel) {
  auto p = start({binding("dictation", "D", {"command", "shift"})});
  keys({"keydown", "super+shift+d"});
  ASSERT_TRUE(p->waitForLines(2));
  keys({"keyup", "shift"});
  ASSERT_TRUE(p->waitForLines(3));
  keys({"keyup", "d"});
  keys({"keyup", "super"});
  // Escape marks the end of what the key ups gave: nothing.
  keys({"key", "Escape"});
  ASSERT_TRUE(p->waitForLines(4));
  EXPECT_EQ(messages(*p), (std::vector<json>{kReady, phase("dictation", "down"), phase("dictation", "up"), kCancel}));
}

TEST_F(VoiceKeysListening, OneKeyTwoSlotsSetsOffTheExactChordOnly) {
  auto p = start({binding("dictation", "D", {"command"}), binding("edit", "D", {"command", "shift"})});
  keys({"keydown", "super+shift+d"});
  keys({"keyup", "d"});
  keys({"keyup", "shift+super"});
  keys({"key", "Escape"});
  ASSERT_TRUE(p->waitForLines(4));
  EXPECT_EQ(messages(*p), (std::vector<json>{kReady, phase("edit", "down"), phase("edit", "up"), kCancel}));
}

TEST_F(VoiceKeysListening, EndsWhenTheHostEnds) {
  // Orphans of this test process come back to it, so the tool's own status can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto p = start({binding("meeting", "M", {"control", "alt"})});
  pid_t tool = p->childPid();
  ASSERT_GT(tool, 0);
  p->signal(SIGKILL);
  // The tool looks for its host once a second: it answers and ends by itself.
  ASSERT_TRUE(p->waitForLines(2));
  EXPECT_EQ(desktop_test::waitFor(tool, desktop_test::kWaitLimit), 0);
  EXPECT_EQ(messages(*p), (std::vector<json>{kReady, kUnavailable}));
  p->wait();
}

// ---- the X server ending ----

// Every run that meets the end of its X server answers with JSON lines and status 0, never
// with Xlib's own report of the broken connection: "permission-required", after "ready" when
// listening had begun.
::testing::AssertionResult endedQuietly(const desktop_test::ToolResult& r) {
  const auto lines = r.lines();
  const bool answered = lines == std::vector<std::string>{kPermissionRequired.dump()} ||
                        lines == std::vector<std::string>{kReady.dump(), kPermissionRequired.dump()};
  if (r.status == 0 && answered && r.err.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << r.status << ", output \"" << r.out << "\", standard error \""
                                       << r.err << "\"";
}

// The X server ending while the tool listens: the tap is off and cannot come back. Each round
// races the server's end against the tool's own traffic, so several rounds are run.
TEST(VoiceKeysDisplayEnds, PermissionRequiredEveryTime) {
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto x = std::make_unique<Xvfb>();
    ASSERT_EQ(x->error(), "");
    auto p = startListening({{"DISPLAY", x->display()}});
    ASSERT_TRUE(p->waitForLines(1));
    x->end();  // ends the server and waits for it
    auto r = p->wait();
    EXPECT_EQ(r.lines(), (std::vector<std::string>{kReady.dump(), kPermissionRequired.dump()}));
    EXPECT_TRUE(endedQuietly(r));
  }
}

// The server killed 0 to 80 ms after the tool starts: before it connects, while Xlib is still
// opening one of its displays, or while the tap is being set up.
TEST(VoiceKeysDisplayEnds, KilledRightAtTheStart) {
  for (int ms = 0; ms <= 80; ms += 10) {
    SCOPED_TRACE("killed " + std::to_string(ms) + " ms after the start");
    auto x = std::make_unique<Xvfb>();
    ASSERT_EQ(x->error(), "");
    auto p = startListening({{"DISPLAY", x->display()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the moment of this round
    x->end();
    EXPECT_TRUE(endedQuietly(p->wait()));
  }
}

// A loopback port (DISPLAY 127.0.0.1:N) whose connections are passed on, each to a connection
// of its own to the X server at `server_display` (":N"). What each side sends goes through the
// hooks below, which a subclass changes; by default it is passed on as it comes. A subclass calls
// start() at the end of its constructor and stop() first in its destructor, so that the thread
// never runs a hook of a part that is not there.
class ProxyDisplay {
 public:
  ProxyDisplay(const ProxyDisplay&) = delete;
  ProxyDisplay& operator=(const ProxyDisplay&) = delete;

  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // Ends it now, wherever the connections are: every connection is closed and the port with
  // them, as when the server dies.
  void end() {
    char b = 1;
    (void)!::write(stop_[1], &b, 1);
  }

 protected:
  struct Link {
    int client = -1, server = -1;
    int nth = 0;           // counted from 1, in the order of their arrival
    bool held = false;     // the client's bytes stay unread
    char order = 0;        // the client's byte order: 'l' or 'B'
    std::string head;      // the first bytes the server sent, up to the setup's length
    std::size_t sent = 0;  // what of the server's bytes was passed on
  };
  // What becomes of the links after a hook.
  enum class Then { go_on, close_link, end_all };

  explicit ProxyDisplay(const std::string& server_display)
      : server_socket_("/tmp/.X11-unix/X" + server_display.substr(1)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ntohs(addr.sin_port) <= 6000 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      error_ = "no loopback port above 6000";
      return;
    }
    display_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port) - 6000);
  }
  virtual ~ProxyDisplay() {
    stop();
    endAll();
    for (int fd : stop_) ::close(fd);
  }
  void start() {
    if (error_.empty()) thread_ = std::thread([this] { pass(); });
  }
  void stop() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(stop_[1], &b, 1);
      thread_.join();
    }
  }

  // A new link, before any of its bytes.
  virtual void accepted(Link&) {}
  // n > 0 bytes from the client, or from the server, of `l`.
  virtual Then fromClient(Link& l, const char* data, std::size_t n) {
    return sendAll(l.server, data, n) ? Then::go_on : Then::close_link;
  }
  virtual Then fromServer(Link& l, const char* data, std::size_t n) {
    return sendAll(l.client, data, n) ? Then::go_on : Then::close_link;
  }

  static bool sendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

 private:
  void endAll() {
    for (auto& l : links_) {
      ::close(l.client);
      ::close(l.server);
    }
    links_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  void pass() {
    int accepted_links = 0;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& l : links_) {
        fds.push_back({l.held ? -1 : l.client, POLLIN, 0});
        fds.push_back({l.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) {
        char b = 0;
        if (::read(stop_[0], &b, 1) != 1 || b != 1) return;
        endAll();
        continue;
      }
      if (fds[1].revents & POLLIN) {
        Link l;
        l.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        l.server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server_socket_.c_str());
        ::connect(l.server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        l.nth = ++accepted_links;
        accepted(l);
        links_.push_back(l);
        continue;
      }
      for (std::size_t i = 0; i < links_.size(); ++i) {
        Link& l = links_[i];
        const bool from_client = fds[2 + 2 * i].revents != 0;
        if (!from_client && !fds[3 + 2 * i].revents) continue;
        char buf[65536];
        const ssize_t n = ::recv(from_client ? l.client : l.server, buf, sizeof buf, 0);
        Then then = Then::close_link;
        if (n > 0) {
          const auto got = static_cast<std::size_t>(n);
          then = from_client ? fromClient(l, buf, got) : fromServer(l, buf, got);
        }
        if (then == Then::end_all) {
          endAll();  // the server's end: every connection with it
        } else if (then == Then::close_link) {
          ::close(l.client);
          ::close(l.server);
          links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;  // the list may have changed: poll again
      }
    }
  }

  std::string server_socket_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string display_, error_;
  std::vector<Link> links_;
  std::thread thread_;
};

// An X server that ends at a chosen byte of what it sends: its connections are passed on to a
// real server until the server has sent its setup and `after` more bytes on the `nth`
// connection. Then every connection is closed and the port with them, as when the server dies.
class EndingDisplay : public ProxyDisplay {
 public:
  EndingDisplay(const std::string& server_display, int nth, std::size_t after)
      : ProxyDisplay(server_display), nth_(nth), after_(after) {
    start();
  }
  ~EndingDisplay() override { stop(); }

 private:
  Then fromClient(Link& l, const char* data, std::size_t n) override {
    if (l.order == 0) l.order = data[0];
    return ProxyDisplay::fromClient(l, data, n);
  }

  // Passes on what the server sent on `l`, up to the server's end.
  Then fromServer(Link& l, const char* data, std::size_t n) override {
    if (l.nth != nth_) return sendAll(l.client, data, n) ? Then::go_on : Then::end_all;
    std::size_t allowed = n;
    if (l.head.size() < 8) l.head.append(data, std::min<std::size_t>(n, 8 - l.head.size()));
    if (l.head.size() == 8) {
      // The setup's prefix gives the length of what follows, in 4-byte units.
      auto b = [&](int i) { return static_cast<std::size_t>(static_cast<unsigned char>(l.head[i])); };
      const std::size_t units = l.order == 'B' ? b(6) << 8 | b(7) : b(7) << 8 | b(6);
      const std::size_t limit = 8 + 4 * units + after_;
      allowed = std::min(n, limit - std::min(limit, l.sent));
    }
    sendAll(l.client, data, allowed);
    l.sent += allowed;
    return allowed == n ? Then::go_on : Then::end_all;
  }

  int nth_;
  std::size_t after_;
};

// The same end met at each step of the start: the tool opens two displays for the tap, then,
// listening, one every second to look at the access; Xlib's opening of each is a setup and a
// few replies of 32 bytes, and every 24 bytes the cut falls at the start or in the middle of
// another one.
TEST(VoiceKeysDisplayEnds, AtEachStepOfTheStart) {
  Xvfb x;
  ASSERT_EQ(x.error(), "");
  for (int nth = 1; nth <= 3; ++nth) {
    for (std::size_t after = 0; after <= 336; after += 24) {
      SCOPED_TRACE("connection " + std::to_string(nth) + ", " + std::to_string(after) + " bytes after its setup");
      EndingDisplay ending(x.display(), nth, after);
      ASSERT_EQ(ending.error(), "");
      auto p = startListening({{"DISPLAY", ending.display()}});
      // A cut the start never reached: the server ends once the tool listens.
      ASSERT_TRUE(
          desktop_test::eventually([&] { return p->outputSoFar().find('\n') != std::string::npos || !p->running(); },
                                   "an answer or the end of the tool", [&] { return p->describe(); }));
      ending.end();
      EXPECT_TRUE(endedQuietly(p->wait()));
    }
  }
}

// ---- a server that resets when its last client leaves ----

// A client of the X server at `display` (":N") made by hand: connected and through the server's
// setup, so the server counts it until the descriptor is closed. -1 when it cannot be made.
int plainClient(const std::string& display) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%s", display.substr(1).c_str());
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Little-endian, protocol 11.0, no authorisation.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  unsigned char head[8];
  auto receive = [fd](unsigned char* into, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      ssize_t r = ::recv(fd, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup) || !receive(head, 8) ||
      head[0] != 1) {
    ::close(fd);
    return -1;
  }
  std::vector<unsigned char> rest(4 * (head[6] | head[7] << 8));
  if (!receive(rest.data(), rest.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback port (DISPLAY 127.0.0.1:N) whose connections are passed on to an X server, all but
// the first: that one is connected to the server but nothing of it is passed on, so the server
// keeps it in its setup, until the server drops it; then its client's end is closed too.
class HoldingDisplay : public ProxyDisplay {
 public:
  explicit HoldingDisplay(const std::string& server_display) : ProxyDisplay(server_display) { start(); }
  ~HoldingDisplay() override { stop(); }

  // The first connection has reached the server and is held.
  bool holding() const { return holding_; }

 private:
  void accepted(Link& l) override {
    l.held = l.nth == 1;
    if (l.held) holding_ = true;
  }
  Then fromServer(Link& l, const char* data, std::size_t n) override {
    return l.held ? Then::close_link : ProxyDisplay::fromServer(l, data, n);
  }

  std::atomic<bool> holding_ = false;
};

// Fresh servers that reset when their last client leaves, as X servers do unless told not to:
// the tool answers "ready" on each. Alone on the server, the tool must never leave it without a
// client of its own while it starts. With another client that leaves while the tool's first
// connection is in the server's setup, the reset drops that connection, and the tool connects
// again.
TEST(VoiceKeysDisplayResets, ReadyOnFreshServers) {
  for (const bool another_client_leaves : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(another_client_leaves ? "another client leaves" : "alone") + ", round " +
                   std::to_string(round));
      Xvfb x(Xvfb::LastClient::resets);
      ASSERT_EQ(x.error(), "");
      if (!another_client_leaves) {
        auto p = startListening({{"DISPLAY", x.display()}});
        ASSERT_TRUE(p->waitForLines(1));
        EXPECT_EQ(p->outputSoFar(), kReady.dump() + "\n");
        continue;
      }
      HoldingDisplay holding(x.display());
      ASSERT_EQ(holding.error(), "");
      auto p = startListening({{"DISPLAY", holding.display()}});
      ASSERT_TRUE(desktop_test::eventually([&] { return holding.holding(); }, "the tool's first connection",
                                           [&] { return p->describe(); }));
      // Connected after the held connection, this client is through its setup once the server
      // has taken that one in; it is the server's only client, and its leaving resets the server.
      int other = plainClient(x.display());
      ASSERT_GE(other, 0);
      ::close(other);
      ASSERT_TRUE(p->waitForLines(1));
      EXPECT_EQ(p->outputSoFar(), kReady.dump() + "\n");
    }
  }
}

TEST_F(VoiceKeysListening, EndsWhenNobodyReadsItsOutput) {
  ::signal(SIGPIPE, SIG_IGN);
  int input[2], output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  pid_t host = desktop_test::spawnProcess({desktop_test::hostPath().string(), desktop_test::toolPath(kTool).string()},
                                          env, {input[0], output[1], -1, -1});
  ::close(input[0]);
  ::close(output[1]);
  ASSERT_GT(host, 0);
  const std::string request = listen({binding("dictation", "D", {"control"})});
  ASSERT_EQ(::write(input[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(input[1]);
  // "ready", then the host stops reading.
  std::string got;
  pollfd p{output[0], POLLIN, 0};
  const int limit_ms = static_cast<int>(std::chrono::milliseconds(desktop_test::kWaitLimit).count());
  while (got.find('\n') == std::string::npos && ::poll(&p, 1, limit_ms) > 0) {
    char buf[64];
    ssize_t n = ::read(output[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "{\"status\":\"ready\"}\n");
  ::close(output[0]);
  keys({"key", "Escape"});  // its answer can no longer be written
  EXPECT_EQ(desktop_test::waitFor(host, desktop_test::kWaitLimit), 0);
}

}  // namespace
