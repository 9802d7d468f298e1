// "status" of the built tool over engine x locale x microphone ID, in worlds with and without
// a sound server, a display and an accessibility bus, all real.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "support/tool_process.hpp"
#include "support/wait.hpp"

namespace {

using desktop_test::Environment;
using desktop_test::PulseServer;
using nlohmann::json;

enum class Sound { microphones, no_sources, refusing, absent, unset };

struct World {
  const char* name;
  Sound sound;
  bool display;
  bool bus;
  // What every status in this world says, whatever the engine, locale and microphone.
  const char* microphone;
  const char* screen;
  const char* accessibility;
  const char* status;
};

void PrintTo(const World& w, std::ostream* os) { *os << w.name; }

// The servers of one world, for as long as it is asked.
class Servers {
 public:
  explicit Servers(const World& w) {
    switch (w.sound) {
      case Sound::microphones:
        pulse_ = std::make_unique<PulseServer>(std::vector<std::string>{"module-null-sink sink_name=speakers",
                                                                        PulseServer::nullSource("mic-a", "Mic A"),
                                                                        PulseServer::nullSource("mic-b", "Mic B")});
        break;
      case Sound::no_sources: pulse_ = std::make_unique<PulseServer>(); break;
      case Sound::refusing:
        pulse_ = std::make_unique<PulseServer>(std::vector<std::string>{PulseServer::nullSource("mic-a", "Mic A")},
                                               PulseServer::Clients::refused);
        break;
      case Sound::absent: env_["PULSE_SERVER"] = desktop_test::absentPulseServer(dir_.path()); break;
      case Sound::unset: break;
    }
    if (pulse_) {
      error_ += pulse_->error();
      env_["PULSE_SERVER"] = pulse_->server();
      if (w.sound == Sound::microphones && pulse_->pactl({"set-default-source", "mic-a"}) != 0) error_ += "no default";
    }
    if (w.display) {
      x_ = std::make_unique<desktop_test::Xvfb>();
      error_ += x_->error();
      env_["DISPLAY"] = x_->display();
    }
    if (w.bus) {
      bus_ = std::make_unique<desktop_test::SessionBus>();
      error_ += bus_->error();
      env_["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    }
  }
  const std::string& error() const { return error_; }
  const Environment& env() const { return env_; }

 private:
  desktop_test::TempDir dir_;
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<desktop_test::Xvfb> x_;
  std::unique_ptr<desktop_test::SessionBus> bus_;
  Environment env_;
  std::string error_;
};

const World kWorlds[] = {
    {"everything", Sound::microphones, true, true, "authorized", "authorized", "authorized", "ready"},
    {"sound_without_display", Sound::microphones, false, false, "authorized", "not-determined", "not-determined",
     "not-determined"},
    {"sound_server_refuses", Sound::refusing, true, false, "denied", "authorized", "not-determined", "denied"},
    {"sound_server_absent", Sound::absent, true, true, "not-determined", "authorized", "authorized", "not-determined"},
    {"no_default_source", Sound::no_sources, true, false, "authorized", "authorized", "not-determined", "ready"},
    {"empty_environment", Sound::unset, false, false, "not-determined", "not-determined", "not-determined",
     "not-determined"},
};

// One world per test, so that the worlds run side by side.
class StatusInWorld : public ::testing::TestWithParam<World> {};

// The accessibility bus is started by the first call that asks for it, which a loaded machine may
// take longer for than one status allows: the tool is asked until the bus answers.
::testing::AssertionResult accessibilityAnswers(const Servers& servers) {
  return desktop_test::eventually(
      [&] {
        auto r = desktop_test::runTool("orlim-quorla-nereo", "{\"action\":\"status\",\"locale\":\"en-US\"}\n",
                                       servers.env());
        const json s = r.onlyMessage();
        return s.is_object() && s.value("accessibility", "") == "authorized";
      },
      "the accessibility bus to answer");
}

INSTANTIATE_TEST_SUITE_P(StatusCommand, StatusInWorld, ::testing::ValuesIn(kWorlds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(StatusInWorld, EveryPermissionWordAndRule) {
  const World& w = GetParam();
  {
    Servers servers(w);
    ASSERT_EQ(servers.error(), "");
    if (w.accessibility == std::string("authorized")) {
      ASSERT_TRUE(accessibilityAnswers(servers));
    }
    // Every command where there are sources to choose from; two elsewhere.
    std::vector<std::array<std::string, 3>> commands = {{"apple", "en-US", "default"}, {"whisper", "pt-BR", "mic-b"}};
    if (w.sound == Sound::microphones || w.sound == Sound::no_sources) {
      commands.clear();
      for (std::string engine : {"apple", "whisper"}) {
        for (std::string locale : {"en-US", "pt-BR"}) {
          for (std::string microphone : {"default", "mic-b", "unknown"})
            commands.push_back({engine, locale, microphone});
        }
      }
    }
    for (const auto& [engine, locale, microphone] : commands) {
      SCOPED_TRACE(engine + " " + locale + " " + microphone);
      json command = {{"action", "status"}, {"engine", engine}, {"locale", locale}, {"microphoneID", microphone}};
      auto r = desktop_test::runTool("orlim-quorla-nereo", command.dump() + "\n", servers.env());
      EXPECT_EQ(r.status, 0) << r.err;
      json s = r.onlyMessage();
      ASSERT_TRUE(s.is_object());
      EXPECT_EQ(s.size(), 10u);
      EXPECT_EQ(s["status"], w.status);
      EXPECT_EQ(s["microphone"], w.microphone);
      EXPECT_EQ(s["speech"], "authorized");  // offline recognition needs no grant
      EXPECT_EQ(s["screen"], w.screen);
      EXPECT_EQ(s["accessibility"], w.accessibility);
      EXPECT_EQ(s["locale"], locale);
      EXPECT_EQ(s["engine"], engine);
      EXPECT_EQ(s["requiresSpeech"], engine == "apple");
      // Only US English has a recogniser; WAV segments need none.
      EXPECT_EQ(s["localAvailable"], engine == "whisper" || locale == "en-US");
      // The default input and a named one are there only with the microphones; an unknown
      // UID never is.
      EXPECT_EQ(s["microphoneAvailable"], w.sound == Sound::microphones && microphone != "unknown");
    }
  }
}

TEST(ConnectCommand, LooksAgainAndAnswersTheStatus) {
  World w{"everything", Sound::microphones, true, true, "authorized", "authorized", "authorized", "ready"};
  Servers servers(w);
  ASSERT_EQ(servers.error(), "");
  ASSERT_TRUE(accessibilityAnswers(servers));
  for (std::string flags : {"", R"(,"microphone":false,"systemAudio":false)", R"(,"microphone":true)"}) {
    SCOPED_TRACE(flags);
    auto r = desktop_test::runTool("orlim-quorla-nereo",
                                   R"({"action":"connect","locale":"en-US","microphoneID":"mic-b")" + flags + "}\n",
                                   servers.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.onlyMessage(), json::parse(R"({"status":"ready","microphone":"authorized","speech":"authorized",
        "screen":"authorized","accessibility":"authorized","localAvailable":true,"locale":"en-US","engine":"apple",
        "requiresSpeech":true,"microphoneAvailable":true})"));
  }
}

}  // namespace

namespace {

// A unix socket that takes connections into its backlog and never answers.
class SilentSocket {
 public:
  explicit SilentSocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentSocket() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

// The tool gives up on servers that take the connection and never answer, each after its own
// time limit, and answers as it does when they are not there at all. Waiting for them for good
// would make the run outlast the test's wait for it (a minute or more), which ends it and fails.
TEST(StatusCommand, ServersThatNeverAnswerAreAbsentWithinBounds) {
  desktop_test::TempDir dir;
  SilentSocket sound(dir.path() / "sound");
  SilentSocket bus(dir.path() / "bus");
  ASSERT_TRUE(sound.ok() && bus.ok());
  auto status = [](const desktop_test::Environment& env) {
    return desktop_test::runTool("orlim-quorla-nereo", "{\"action\":\"status\"}\n", env);
  };
  auto absent = status({{"PULSE_SERVER", "unix:" + (dir.path() / "none").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string()}});
  ASSERT_EQ(absent.status, 0) << absent.err;
  auto r = status({{"PULSE_SERVER", "unix:" + (dir.path() / "sound").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "bus").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  json s = r.onlyMessage();
  EXPECT_EQ(s["microphone"], "not-determined");
  EXPECT_EQ(s["accessibility"], "not-determined");
  EXPECT_EQ(s, absent.onlyMessage()) << "the silent servers are as good as absent";
}

}  // namespace
