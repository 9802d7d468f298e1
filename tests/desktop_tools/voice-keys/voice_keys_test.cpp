// The key-chord listener run through the host stand-in, with an X server (RECORD on) whose
// keys xdotool presses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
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
    auto p = std::make_unique<ToolProcess>(
        std::vector<std::string>{desktop_test::hostPath().string(), desktop_test::toolPath(kTool).string()}, env);
    p->write(listen(bindings));
    p->closeInput();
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
  const auto killed = std::chrono::steady_clock::now();
  p->signal(SIGKILL);
  ASSERT_TRUE(p->waitForLines(2, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2500ms);
  EXPECT_EQ(desktop_test::waitFor(tool, 5s), 0);
  EXPECT_EQ(messages(*p), (std::vector<json>{kReady, kUnavailable}));
  p->wait();
}

// The X server ending while the tool listens: the tap is off and cannot come back, which is
// "permission-required" and status 0, never Xlib's own report of the broken connection. Each
// round races the server's end against the tool's own traffic, so several rounds are run.
TEST(VoiceKeysDisplayEnds, PermissionRequiredEveryTime) {
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto x = std::make_unique<Xvfb>();
    ASSERT_EQ(x->error(), "");
    ToolProcess p({desktop_test::hostPath().string(), desktop_test::toolPath(kTool).string()},
                  {{"DISPLAY", x->display()}});
    p.write(listen({binding("dictation", "D", {"command"})}));
    p.closeInput();
    ASSERT_TRUE(p.waitForLines(1)) << "no \"ready\"; output: " << p.outputSoFar() << p.errorsSoFar();
    x.reset();  // ends the server and waits for it
    auto r = p.wait(10s);
    EXPECT_EQ(r.status, 0) << "standard error: " << r.err;
    EXPECT_EQ(r.lines(), (std::vector<std::string>{kReady.dump(), kPermissionRequired.dump()}));
    EXPECT_EQ(r.err, "");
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
  while (got.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[64];
    ssize_t n = ::read(output[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "{\"status\":\"ready\"}\n");
  ::close(output[0]);
  keys({"key", "Escape"});  // its answer can no longer be written
  EXPECT_EQ(desktop_test::waitFor(host, 5s), 0);
}

}  // namespace
