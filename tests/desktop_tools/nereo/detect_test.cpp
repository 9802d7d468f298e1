// "detect" of the built tool, run through the host, over real X windows, a real GTK app on a
// real accessibility bus, a real sound server and real Chromium.
//
// Other tests may run apps of the same names at the same time (on their own displays and
// buses), so the checks look for this test's meeting among the listed ones.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "probes.hpp"
#include "support/desktop_apps.hpp"
#include "support/tool_process.hpp"
#include "support/wait.hpp"

namespace {

using desktop_test::Environment;
using desktop_test::TestApp;
using nlohmann::json;

json detect(const Environment& env) {
  auto r = desktop_test::runTool("orlim-quorla-nereo", "{\"action\":\"detect\",\"locale\":\"en-US\"}\n", env);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.onlyMessage();
}

using Duration = std::chrono::steady_clock::duration;

// How long one detection takes.
Duration timedDetect(const Environment& env) {
  auto start = std::chrono::steady_clock::now();
  detect(env);
  return std::chrono::steady_clock::now() - start;
}

// The quickest of three detections in `control` and in `measured`, asked in turn, so that the
// machine's speed weighs on both alike (a busy moment may slow one detection, not all three).
struct Timings {
  Duration control{Duration::max()};
  Duration measured{Duration::max()};
};
// The quickest detection of each world, in turn: three rounds, and more (eight at most) while the
// quickest so far do not yet `hold`. A spell of other work on the machine slows some rounds, not
// every one; a world that is really slower is slower in each.
Timings quickestInTurn(const Environment& control, const Environment& measured,
                       const std::function<bool(const Timings&)>& hold) {
  Timings t;
  for (int i = 0; i < 8 && (i < 3 || !hold(t)); ++i) {
    t.control = std::min(t.control, timedDetect(control));
    t.measured = std::min(t.measured, timedDetect(measured));
  }
  return t;
}

std::string describe(const Timings& t) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return std::to_string(duration_cast<milliseconds>(t.measured).count()) + " ms, against " +
         std::to_string(duration_cast<milliseconds>(t.control).count()) + " ms for the control";
}

// The meetings of `source` listed for `app`.
std::vector<json> meetingsOf(const json& reply, const std::string& source, const std::string& app) {
  std::vector<json> out;
  if (!reply.is_object() || !reply["meetings"].is_array()) return out;
  for (const auto& m : reply["meetings"]) {
    if (m["source"] == source && m["app"] == app) out.push_back(m);
  }
  return out;
}

bool anyInMeeting(const json& reply, const std::string& source, const std::string& app) {
  for (const auto& m : meetingsOf(reply, source, app)) {
    if (m["inMeeting"] == true) return true;
  }
  return false;
}

// Asks again until `holds` (the accessibility bus registers a new app a moment after its
// window shows, and on a busy machine an app may miss a probe's time limit once), at most
// `limit`; the last reply.
json detectUntil(const Environment& env, const std::function<bool(const json&)>& holds,
                 std::chrono::seconds limit = desktop_test::kWaitLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  json reply;
  do {
    reply = detect(env);
    if (holds(reply)) break;
  } while (std::chrono::steady_clock::now() < deadline);
  return reply;
}

// The environment of a world: a display, a sound server, a session bus, as asked.
struct World {
  std::unique_ptr<desktop_test::Xvfb> x;
  std::unique_ptr<desktop_test::PulseServer> pulse;
  std::unique_ptr<desktop_test::SessionBus> bus;
  desktop_test::TempDir home;
  Environment env;
  std::string error;

  World(bool display, bool sound, bool accessibility) {
    env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
    if (display) {
      x = std::make_unique<desktop_test::Xvfb>();
      error += x->error();
      env["DISPLAY"] = x->display();
    }
    if (sound) {
      pulse = std::make_unique<desktop_test::PulseServer>(
          std::vector<std::string>{desktop_test::PulseServer::nullSource("mic-a", "Mic A")});
      error += pulse->error();
      env["PULSE_SERVER"] = pulse->server();
      if (pulse->error().empty() && pulse->pactl({"set-default-source", "mic-a"}) != 0) error += "no default source";
    }
    if (accessibility) {
      bus = std::make_unique<desktop_test::SessionBus>();
      error += bus->error();
      env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    }
  }
};

// parecord on the default source, keeping it busy while it lives.
class Recording {
 public:
  explicit Recording(const Environment& env) {
    desktop_test::TempDir* dir = &dir_;
    app_ = std::make_unique<TestApp>(
        "parecord-ready",
        std::vector<std::string>{"/bin/sh", "-c",
                                 "echo ready >&3; exec 3>&-; exec parecord --raw " + (dir->path() / "sound").string()},
        env);
  }
  const std::string& error() const { return app_->error(); }

 private:
  desktop_test::TempDir dir_;
  std::unique_ptr<TestApp> app_;
};

TEST(Detect, ZoomWithoutWindowsIsListedOutOfAMeetingWithAndWithoutADisplay) {
  for (bool display : {true, false}) {
    SCOPED_TRACE(display ? "display" : "no display");
    World world(display, true, false);
    ASSERT_EQ(world.error, "");
    TestApp zoom("zoom", TestApp::xWindow({}), world.env);
    ASSERT_EQ(zoom.error(), "");
    json reply = detect(world.env);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.size(), 13u);
    auto listed = meetingsOf(reply, "zoom", "Zoom");
    ASSERT_FALSE(listed.empty()) << reply.dump();
    EXPECT_FALSE(anyInMeeting(reply, "zoom", "Zoom"));
    EXPECT_EQ(listed[0]["active"], false);
    EXPECT_EQ(reply["micInUse"], false);
    EXPECT_EQ(reply["screen"], display ? "authorized" : "not-determined");
    if (!display) {
      EXPECT_EQ(reply["detectionComplete"], false);
    }
  }
}

TEST(Detect, ZoomWindowTitlesDecideAndTheFocusedWindowIsActive) {
  World world(true, true, false);
  ASSERT_EQ(world.error, "");
  struct Case {
    std::string title;
    bool in_meeting;
  };
  for (const auto& c : std::vector<Case>{{"Zoom Meeting", true},
                                         {"Zoom", false},
                                         {"Zoom Meeting - Waiting room", false},
                                         {"Zoom Reunião", true},
                                         // Broken UTF-8 and control bytes in a title: repaired, no harm.
                                         {"hex:5a6f6f6d204d656574696e6720ff01e280ae", true}}) {
    SCOPED_TRACE(c.title);
    TestApp zoom("zoom", TestApp::xWindow({c.title}), world.env);
    ASSERT_EQ(zoom.error(), "");
    json reply = detect(world.env);
    EXPECT_EQ(anyInMeeting(reply, "zoom", "Zoom"), c.in_meeting) << reply.dump();
    EXPECT_EQ(reply["detectionComplete"], true) << reply.dump();
  }

  // "active" follows the focused window.
  TestApp zoom("zoom", TestApp::xWindow({"Zoom Meeting"}), world.env);
  TestApp other("someeditor", TestApp::xWindow({"Notes"}), world.env);
  ASSERT_EQ(zoom.error() + other.error(), "");
  auto active = [&](const json& reply) {
    for (const auto& m : meetingsOf(reply, "zoom", "Zoom")) {
      if (m["inMeeting"] == true) return m["active"] == true;
    }
    return false;
  };
  ASSERT_EQ(desktop_test::focusWindow(zoom.windows().at(0), world.env), 0);
  EXPECT_TRUE(active(detect(world.env)));
  ASSERT_EQ(desktop_test::focusWindow(other.windows().at(0), world.env), 0);
  EXPECT_FALSE(active(detect(world.env)));
}

TEST(Detect, AHostileWindowNeverStretchesTheScan) {
  // The control is the same detection in a world of its own with an ordinary meeting window:
  // a hostile one costs at most a little more than it, however fast the machine is.
  World ordinary(true, true, false);
  World hostile(true, true, false);
  ASSERT_EQ(ordinary.error + hostile.error, "");
  TestApp plain("zoom", TestApp::xWindow({"Zoom Meeting"}), ordinary.env);
  std::string long_title = "Zoom Meeting " + std::string(5000, 'x');
  TestApp zoom("zoom", TestApp::xWindow({long_title, "hex:e280aee280ae0d0a", ""}), hostile.env);
  ASSERT_EQ(plain.error() + zoom.error(), "");
  const auto within = [](const Timings& t) { return t.measured < 3 * t.control; };
  const Timings t = quickestInTurn(ordinary.env, hostile.env, within);
  EXPECT_TRUE(within(t)) << describe(t);
  json reply = detect(hostile.env);
  EXPECT_TRUE(anyInMeeting(reply, "zoom", "Zoom")) << reply.dump();
}

TEST(Detect, MicInUseFollowsARecordingOfTheDefaultSource) {
  World world(false, true, false);
  ASSERT_EQ(world.error, "");
  EXPECT_EQ(detect(world.env)["micInUse"], false);
  {
    Recording recording(world.env);
    ASSERT_EQ(recording.error(), "");
    json reply = detectUntil(world.env, [](const json& r) { return r["micInUse"] == true; });
    EXPECT_EQ(reply["micInUse"], true);
  }
  json reply = detectUntil(world.env, [](const json& r) { return r["micInUse"] == false; });
  EXPECT_EQ(reply["micInUse"], false);
}

// The GTK app under a browser's name, with a meeting title.
constexpr const char* kMeetTitle = "Meet - abc-defg-hij";
constexpr const char* kChrome = "Google Chrome";

struct ButtonsCase {
  const char* name;
  std::vector<std::string> buttons;
  bool in_meeting;
};

// The GTK app as a browser showing a meeting title and the case's buttons, asked until its
// tree was read.
void expectButtonsDecide(const std::vector<ButtonsCase>& cases) {
  World world(true, true, true);
  // The same world without the browser: its detection is the control for the probes' time.
  World bare(true, true, true);
  ASSERT_EQ(world.error + bare.error, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second window, "Whereby" with in-call controls, shows when the app's tree was read.
    std::vector<std::string> args{"--also", "Whereby", kMeetTitle};
    args.insert(args.end(), c.buttons.begin(), c.buttons.end());
    TestApp chrome("chrome", TestApp::gtkWindow(args), world.env);
    ASSERT_EQ(chrome.error(), "");
    // Both windows' trees read in one detection: the in-call one, and this one when it has
    // in-call buttons.
    json reply = detectUntil(world.env, [&](const json& r) {
      return anyInMeeting(r, "whereby", kChrome) && (!c.in_meeting || anyInMeeting(r, "google-meet", kChrome));
    });
    EXPECT_TRUE(anyInMeeting(reply, "whereby", kChrome)) << reply.dump();
    EXPECT_EQ(anyInMeeting(reply, "google-meet", kChrome), c.in_meeting) << reply.dump();
    EXPECT_FALSE(meetingsOf(reply, "google-meet", kChrome).empty()) << reply.dump();
    EXPECT_EQ(reply["accessibility"], "authorized");
    // Whatever the tree holds, the probes read it within their time; the rest of the detection
    // is as slow as the machine, which the control shows.
    const auto within = [](const Timings& t) {
      return t.measured < std::chrono::duration<double>(nereo::kCallControlSeconds) + 3 * t.control;
    };
    const Timings t = quickestInTurn(bare.env, world.env, within);
    EXPECT_TRUE(within(t)) << describe(t);
  }
}

TEST(Detect, BrowserWindowWithInCallButtonsIsInAMeeting) {
  expectButtonsDecide({
      {"leave", {"Microfone", "Leave call"}, true},
      {"sair and mute", {"Sair", "Microfone", "Câmera"}, true},
      {"folded", {"Encerrar Reunião"}, true},
  });
}

TEST(Detect, BrowserWindowWithoutInCallButtonsIsNot) {
  std::vector<std::string> many_then_leave(300, "Camera");
  many_then_leave.push_back("Leave call");
  expectButtonsDecide({
      {"only sair", {"Sair", "Câmera"}, false},
      {"join", {"Participar agora", "Microfone"}, false},
      {"disabled leave", {"!Leave meeting", "Participar agora"}, false},
      // Hostile labels (bidi marks, control characters, 4097 characters) are only labels.
      {"hostile labels", {"\u202eLeave call", "Leave\x01 call", std::string(4097, 'L'), "Sair"}, false},
      // Only the first 64 labels and children count.
      {"too many buttons", many_then_leave, false},
  });
}

TEST(Detect, SeventeenFramesGiveNoCallControlAnswer) {
  World world(true, true, true);
  ASSERT_EQ(world.error, "");
  // Sixteen frames with in-call controls are read; one more and none is.
  TestApp chrome("chrome", TestApp::gtkWindow({"--frames", "16", kMeetTitle}), world.env);
  ASSERT_EQ(chrome.error(), "");
  json reply = detectUntil(world.env, [](const json& r) { return anyInMeeting(r, "google-meet", kChrome); });
  EXPECT_TRUE(anyInMeeting(reply, "google-meet", kChrome)) << reply.dump();
  ASSERT_EQ(chrome.ask("more"), "added");
  EXPECT_FALSE(anyInMeeting(detect(world.env), "google-meet", kChrome));

  // Microphone busy: tabs are asked for, the GTK app publishes no address, so a window
  // without a call-control answer leaves the detection incomplete.
  Recording recording(world.env);
  ASSERT_EQ(recording.error(), "");
  reply = detectUntil(world.env, [](const json& r) { return r["micInUse"] == true; });
  EXPECT_FALSE(meetingsOf(reply, "google-meet", kChrome).empty()) << reply.dump();
  EXPECT_FALSE(anyInMeeting(reply, "google-meet", kChrome));
  EXPECT_EQ(reply["detectionComplete"], false);
}

TEST(Detect, WithoutTheAccessibilityBusABrowserIsListedByTitleAlone) {
  World world(true, true, false);
  ASSERT_EQ(world.error, "");
  TestApp chrome("chrome", TestApp::gtkWindow({kMeetTitle, "Leave call"}), world.env);
  ASSERT_EQ(chrome.error(), "");
  json reply = detect(world.env);
  EXPECT_EQ(reply["accessibility"], "not-determined");
  EXPECT_FALSE(meetingsOf(reply, "google-meet", kChrome).empty()) << reply.dump();
  EXPECT_FALSE(anyInMeeting(reply, "google-meet", kChrome));
  EXPECT_EQ(reply["detectionComplete"], true);  // the microphone is idle: no tab needs reading

  Recording recording(world.env);
  ASSERT_EQ(recording.error(), "");
  reply = detectUntil(world.env, [](const json& r) { return r["micInUse"] == true; });
  EXPECT_EQ(reply["micInUse"], true);
  EXPECT_FALSE(anyInMeeting(reply, "google-meet", kChrome));
  EXPECT_EQ(reply["detectionComplete"], false) << reply.dump();
}

}  // namespace

namespace {

// A local HTTPS page that Chromium reaches as meet.google.com (a throwaway certificate,
// accepted with --ignore-certificate-errors).
class MeetPage {
 public:
  explicit MeetPage(const Environment& env) {
    auto cert = (dir_.path() / "cert.pem").string(), key = (dir_.path() / "key.pem").string();
    if (desktop_test::runQuietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                  cert, "-days", "1", "-subj", "/CN=meet.google.com", "-addext",
                                  "subjectAltName=DNS:meet.google.com"},
                                 env) != 0) {
      error_ = "no certificate";
      return;
    }
    server_ = std::make_unique<TestApp>(
        "tls-page",
        std::vector<std::string>{"/usr/bin/python3", std::string(TEST_PROGRAMS_DIR) + "/tls_page.py", cert, key}, env);
    error_ = server_->error();
  }
  const std::string& error() const { return error_; }
  // The server writes its port where the windows' ids would be.
  std::string port() const { return server_->windows().empty() ? "" : server_->windows()[0]; }

 private:
  desktop_test::TempDir dir_;
  std::unique_ptr<TestApp> server_;
  std::string error_;
};

// Debian's Chromium under Xvfb with its accessibility tree on, opening `urls`.
std::unique_ptr<TestApp> startChromium(const Environment& env, const std::string& port,
                                       const std::vector<std::string>& urls, const desktop_test::TempDir& profile) {
  std::string command =
      "echo ready >&3; exec 3>&-; exec /usr/bin/chromium --no-sandbox --disable-gpu --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --password-store=basic --force-renderer-accessibility --ignore-certificate-errors"
      " --user-data-dir=" +
      profile.path().string() + " '--host-resolver-rules=MAP meet.google.com:443 127.0.0.1:" + port + "'";
  for (const auto& url : urls) command += " '" + url + "'";
  Environment with = env;
  with["ACCESSIBILITY_ENABLED"] = "1";
  return std::make_unique<TestApp>("chromium-run", std::vector<std::string>{"/bin/sh", "-c", command}, with);
}

TEST(Detect, ChromiumTabAddressesGiveTabMeetings) {
  World world(true, true, true);
  ASSERT_EQ(world.error, "");
  MeetPage page(world.env);
  ASSERT_EQ(page.error(), "");
  Recording recording(world.env);  // tabs are asked for only while the microphone is in use
  ASSERT_EQ(recording.error(), "");
  struct Case {
    std::string path;
    bool in_meeting;
  };
  for (const auto& c : std::vector<Case>{{"/abc-defg-hij", true}, {"/landing", false}}) {
    SCOPED_TRACE(c.path);
    desktop_test::TempDir profile;
    auto chromium = startChromium(world.env, page.port(), {"https://meet.google.com" + c.path}, profile);
    ASSERT_EQ(chromium->error(), "");
    // The tab may be listed before its address is read (a loaded machine draws the page later
    // than its title): the tool is asked until it says what the address gives.
    json reply = detectUntil(world.env, [&](const json& r) {
      return !meetingsOf(r, "google-meet", "Chromium").empty() &&
             anyInMeeting(r, "google-meet", "Chromium") == c.in_meeting;
    });
    auto listed = meetingsOf(reply, "google-meet", "Chromium");
    ASSERT_FALSE(listed.empty()) << reply.dump() << "\n" << chromium->log();
    EXPECT_EQ(anyInMeeting(reply, "google-meet", "Chromium"), c.in_meeting) << reply.dump();
    EXPECT_EQ(reply["micInUse"], true);
  }
}

}  // namespace
