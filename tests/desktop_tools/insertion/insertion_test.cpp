// The built insertion tool, run through the host, against a real X server, a real
// accessibility bus and a GTK 3 app with text fields; xclip sets and reads the clipboard.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/desktop_apps.hpp"
#include "support/tool_process.hpp"
#include "support/wait.hpp"

namespace {

using desktop_test::Environment;
using desktop_test::TestApp;
using desktop_test::ToolProcess;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTool = "orlim-quorla-nereo-insertion";
// The same message answers input that cannot be served at all and requests of the wrong form; the
// exit status, 1 or 0, tells the two apart.
const json kError = {{"status", "error"}};

const std::string kEmoji = "\xF0\x9F\x99\x82";  // U+1F642: two UTF-16 code units

struct Answer {
  int status = -1;
  json message;
};

Answer run(const std::string& input, const Environment& env) {
  auto r = desktop_test::runTool(kTool, input, env);
  return {r.status, r.onlyMessage()};
}

// The answer of a request whose exit status must be 0.
json ask(const json& request, const Environment& env) {
  auto a = run(request.dump(), env);
  // Requests here can hold 100,000 characters, so a failure prints just the first 200.
  EXPECT_EQ(a.status, 0) << request.dump().substr(0, 200);
  return a.message;
}

json selectionRequest(int pid) { return {{"action", "selection"}, {"intent", true}, {"targetPid", pid}}; }

json insertRequest(int pid, const std::string& text, const std::optional<std::string>& token = std::nullopt) {
  json r = {{"action", "insertText"}, {"intent", true}, {"targetPid", pid}, {"text", text}};
  // Without a token the key is left out altogether. A null token would be a request of the wrong
  // form, as InsertRequestsOfTheWrongFormAreErrors checks.
  if (token) r["selectionToken"] = *token;
  return r;
}

// A display and, when asked, a session bus with its accessibility bus.
struct Desk {
  std::unique_ptr<desktop_test::Xvfb> x;
  std::unique_ptr<desktop_test::SessionBus> bus;
  desktop_test::TempDir home;
  Environment env;
  // A constructor cannot use fatal assertions, so what went wrong in starting the display or the
  // bus is gathered here. Tests that need either one assert that it is empty before going on.
  std::string error;

  explicit Desk(bool display = true, bool accessibility = true) {
    // DISPLAY and the bus address are added below just for the parts that were asked for. Leaving
    // one out is how a test gives the tool a desk without a display or without a bus.
    env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
    if (display) {
      x = std::make_unique<desktop_test::Xvfb>();
      error += x->error();
      env["DISPLAY"] = x->display();
    }
    if (accessibility) {
      bus = std::make_unique<desktop_test::SessionBus>();
      error += bus->error();
      env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    }
  }

  // ---- the clipboard, through xclip ----

  // Makes xclip the clipboard's owner, offering `bytes` as `target`.
  void copy(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    fs::path file = home.path() / "copied";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before xclip opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // Text is awaited by its content, since an earlier owner may well offer UTF8_STRING too and
    // the name alone would not show that xclip has taken over. Other targets are awaited by name.
    std::vector<std::string> xclip{"xclip", "-selection", "clipboard", "-t", target, "-i", file.string()};
    EXPECT_EQ(desktop_test::runQuietly(xclip, env), 0);
    // xclip returns once its copy in the background is started, which takes the clipboard soon
    // after: until then the earlier owner still answers.
    EXPECT_TRUE(desktop_test::eventually(
        [&] { return targets().contains(target) && (target != "UTF8_STRING" || paste() == bytes); },
        "xclip to own the clipboard with the " + target + " copied",
        [&] { return std::to_string(targets().size()) + " targets offered"; }));
  }

  // What the clipboard gives for `target`; none when nothing owns it or it gives nothing.
  std::optional<std::string> paste(const std::string& target = "UTF8_STRING") {
    std::string out;
    // A failing xclip gives no value, which keeps a missing owner or target apart from an owner
    // that hands over zero bytes.
    if (desktop_test::runQuietly({"xclip", "-selection", "clipboard", "-o", "-t", target}, env, &out) != 0)
      return std::nullopt;
    return out;
  }

  // The targets the clipboard offers, without the ones that describe the selection itself.
  std::set<std::string> targets() {
    std::set<std::string> out;
    std::istringstream lines(paste("TARGETS").value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line != "TARGETS" && line != "TIMESTAMP" && line != "MULTIPLE" && line != "SAVE_TARGETS") out.insert(line);
    }
    return out;
  }

  // The detached copies of the tool that keep a clipboard of this display.
  std::vector<pid_t> keepers() const {
    std::vector<pid_t> out;
    // The exe link in /proc holds the resolved path, so the tool's path has to be resolved as well
    // before the two strings can be compared.
    const std::string tool = fs::canonical(desktop_test::toolPath(kTool)).string();
    // The display tells this desk's copies from those of tests running at the same time. The whole
    // variable is compared, so DISPLAY=:1 does not match DISPLAY=:10.
    const std::string display = "DISPLAY=" + env.at("DISPLAY");
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::error_code ec;
      fs::path base = fs::path("/proc") / entry->d_name;
      // A process may end during the scan or belong to another user. With an error code the link
      // then reads as an empty path, which does not match, where the other overload would throw.
      if (fs::read_symlink(base / "exe", ec).string() != tool) continue;
      std::ifstream environ(base / "environ", std::ios::binary);
      std::string variable;
      // The entries of environ end in NUL, not in a newline. If the file cannot be read the loop
      // does not run and the process is not counted.
      while (std::getline(environ, variable, '\0')) {
        if (variable == display) out.push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(proc);
    return out;
  }

  // Polls until the number of keepers is `count`.
  ::testing::AssertionResult keepersBecome(std::size_t count) const {
    // The copies start and exit on their own time after a request or a change of owner, so a
    // single count could come too early.
    return desktop_test::eventually([&] { return keepers().size() == count; },
                                    std::to_string(count) + " detached copies of the tool keeping the clipboard",
                                    [&] { return std::to_string(keepers().size()) + " of them"; });
  }
};

// The GTK text app on a desk, under the process name `name`.
class TextApp {
 public:
  TextApp(Desk& desk, const std::string& name, const std::string& title = "Notes")
      : desk_(desk), app_(name, {"/usr/bin/python3", TEXT_APP_PROGRAM, title}, desk.env) {}

  const std::string& error() const { return app_.error(); }
  int pid() const { return static_cast<int>(app_.pid()); }

  // Runs one command of the app; its answer.
  json command(const json& words) {
    // A command is a JSON array sent as one line, and its answer is one line of JSON. No answer
    // fails the test and gives null, which equals neither "ok" nor a count, so the caller's own
    // check fails too.
    std::string line = app_.ask(words.dump());
    EXPECT_FALSE(line.empty()) << words.dump().substr(0, 200) << "\n" << app_.log();
    return line.empty() ? json() : json::parse(line, nullptr, false);
  }

  // Brings the window to the front.
  void focus() { ASSERT_EQ(desktop_test::focusWindow(app_.windows().at(0), desk_.env), 0); }

  // Sets the field's text and selects characters `start` to `end` in it.
  void select(const std::string& field, const std::string& text, int start, int end) {
    EXPECT_EQ(command({"set", field, text}), "ok");
    // The text is set first because the offsets refer to the new text. They count characters, not
    // bytes or UTF-16 units: an emoji moves them by one.
    EXPECT_EQ(command({"select", field, start, end}), "ok");
  }

  std::string text(const std::string& field) {
    json t = command({"text", field});
    return t.is_string() ? t.get<std::string>() : std::string();
  }

  // Waits until the app shows on the accessibility bus, a moment after its window.
  ::testing::AssertionResult listed() {
    static const char* kListed =
        "import sys, gi\n"
        "gi.require_version('Atspi', '2.0')\n"
        "from gi.repository import Atspi\n"
        "d = Atspi.get_desktop(0)\n"
        "pids = [d.get_child_at_index(i).get_process_id() for i in range(d.get_child_count())]\n"
        "sys.exit(0 if int(sys.argv[1]) in pids else 1)\n";
    // The tool finds fields over this bus, so a request sent before the app is registered could
    // fail for that reason alone. Each try is a new Python process and so asks for the list of
    // apps afresh.
    return desktop_test::eventually(
        [&] {
          return desktop_test::runQuietly({"/usr/bin/python3", "-c", kListed, std::to_string(pid())}, desk_.env) == 0;
        },
        "the app to show on the accessibility bus", [&] { return "its log: " + app_.log(); });
  }

 private:
  // Held by reference and used by focus() and listed(), so the desk has to outlive the app. Tests
  // declare the desk first for that reason.
  Desk& desk_;
  TestApp app_;
};

// The clipboard gave `expected`: on failure, the sizes and the first offset that differs, not
// megabytes of bytes.
::testing::AssertionResult sameBytes(const std::optional<std::string>& got, const std::string& expected) {
  if (!got) return ::testing::AssertionFailure() << "nothing came; expected " << expected.size() << " bytes";
  if (*got == expected) return ::testing::AssertionSuccess();
  // When one string is the beginning of the other, the loop stops at the shorter one's length. If
  // that is the one that came, substr at its very end is still valid and gives an empty string, so
  // the message says 0 bytes there.
  std::size_t at = 0;
  while (at < got->size() && at < expected.size() && (*got)[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << got->size() << " bytes came, " << expected.size()
                                       << " expected; they differ from offset " << at << " ("
                                       << got->substr(at, 16).size() << " bytes there: \"" << got->substr(at, 16)
                                       << "\")";
}

// ---- the request ----

TEST(Insertion, MalformedRequestsAreErrorsWithStatusOne) {
  // Trailing spaces are valid JSON white space, so padding changes the size and nothing else. The
  // request must not be longer than `size`, as the subtraction is unsigned.
  auto padded = [](std::string request, std::size_t size) { return request + std::string(size - request.size(), ' '); };
  struct Case {
    const char* name;
    std::string input;
    int status;
  };
  // Status 1 is for input that is not a JSON object with a string action, or that is over 524,288
  // bytes. An object whose action is merely unknown is served, with the same error message but
  // status 0. The two padded rows differ by one byte and so fix the limit exactly.
  const std::vector<Case> cases = {
      {"empty input", "", 1},
      {"an array", "[]", 1},
      {"an empty object", "{}", 1},
      {"a numeric action", R"({"action":5})", 1},
      {"no action", R"({"intent":true})", 1},
      {"not JSON", "action=status", 1},
      {"broken UTF-8", "{\"action\":\"st\xff\"}", 1},
      {"524,289 bytes", padded(R"({"action":"Foreground"})", 524289), 1},
      // Served, but not an action.
      {"524,288 bytes", padded(R"({"action":"Foreground"})", 524288), 0},
      {"an action in other letter case", R"({"action":"Foreground"})", 0},
      {"an unknown action", R"({"action":"paste"})", 0},
  };
  Desk desk(false, false);
  for (const auto& c : cases) {
    auto a = run(c.input, desk.env);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.message, kError) << c.name;
  }
}

TEST(Insertion, InsertRequestsOfTheWrongFormAreErrors) {
  // The form is judged before anything else: without a display or a bus, a request of the
  // right form gets as far as the permission.
  Desk desk(false, false);
  // A well-formed token is 64 lower-case hexadecimal digits, which a run of 'a' satisfies. The bad
  // rows each break one part of that: substr(1) leaves 63 digits, and 'A' is the wrong letter
  // case.
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    json request;
    const char* status;
  };
  // Here permission-required means that the form was accepted. Several rows stand on either side
  // of one rule: 100,001 units against 100,000, and the override character U+202E, which is
  // refused with a token and accepted without one.
  const std::vector<Case> cases = {
      {"100,001 units", insertRequest(7, std::string(100001, 'a')), "error"},
      {"spaces only", insertRequest(7, "   "), "error"},
      {"NUL", insertRequest(7, std::string("a\0b", 3)), "error"},
      {"escape", insertRequest(7, "a\x1b"), "error"},
      {"63-character token", insertRequest(7, "a", token.substr(1)), "error"},
      {"upper-case token", insertRequest(7, "a", std::string(64, 'A')), "error"},
      {"null token",
       [] {
         json r = insertRequest(7, "a");
         r["selectionToken"] = nullptr;
         return r;
       }(),
       "error"},
      {"override with a token", insertRequest(7, "a\u202Eb", token), "error"},
      {"extra key",
       [] {
         json r = insertRequest(7, "a");
         r["x"] = 1;
         return r;
       }(),
       "error"},
      {"target 0", insertRequest(0, "a"), "error"},
      {"tab and line breaks", insertRequest(7, "a\tb\r\nc"), "permission-required"},
      {"override without a token", insertRequest(7, "a\u202Eb"), "permission-required"},
      {"100,000 units", insertRequest(7, std::string(100000, 'a')), "permission-required"},
      {"with a token", insertRequest(7, "a", token), "permission-required"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request, desk.env), (json{{"status", c.status}})) << c.name;
}

// ---- the caller, the permission and the frontmost app ----

TEST(Insertion, AnUntrustedCallerIsRefusedEveryAction) {
  // The desk has all that the actions need: a display, a bus, a focused app that is listed, a
  // selection and a clipboard. A refusal can then come only from who is calling.
  Desk desk;
  ASSERT_EQ(desk.error, "");
  TextApp app(desk, "notes");
  ASSERT_EQ(app.error(), "");
  app.focus();
  app.select("entry", "keep me", 0, 4);
  ASSERT_TRUE(app.listed());
  desk.copy("earlier");

  for (const json& request : {json{{"action", "foreground"}}, json{{"action", "status"}}, json{{"action", "authorize"}},
                              selectionRequest(app.pid()), insertRequest(app.pid(), "new")}) {
    // The tool is started directly here instead of through runTool, and that is the one difference
    // from the requests that succeed in other tests.
    ToolProcess direct({desktop_test::toolPath(kTool).string()}, desk.env);
    direct.write(request.dump());
    direct.closeInput();
    auto r = direct.wait();
    EXPECT_EQ(r.status, 0) << request.dump();
    EXPECT_EQ(r.onlyMessage(), (json{{"status", "unavailable"}})) << request.dump();
  }
  // The last request was an insertion, so the refusal must also have left the selected text and
  // the clipboard as they were.
  EXPECT_EQ(app.text("entry"), "keep me");
  EXPECT_EQ(desk.paste(), "earlier");
}

TEST(Insertion, StatusIsReadyWithTheAccessibilityBus) {
  for (bool bus : {true, false}) {
    SCOPED_TRACE(bus ? "bus" : "no bus");
    Desk desk(true, bus);
    ASSERT_EQ(desk.error, "");
    const char* expected = bus ? "ready" : "permission-required";
    EXPECT_EQ(ask({{"action", "status"}}, desk.env), (json{{"status", expected}}));
    EXPECT_EQ(ask({{"action", "authorize"}}, desk.env), (json{{"status", expected}}));
    if (!bus) {
      // No app has to run under pid 77: the missing permission is reported before the target is
      // compared with the frontmost app, which would otherwise give target-changed.
      EXPECT_EQ(ask(selectionRequest(77), desk.env), (json{{"status", "permission-required"}}));
      EXPECT_EQ(ask(insertRequest(77, "a"), desk.env), (json{{"status", "permission-required"}}));
    }
  }
}

TEST(Insertion, ForegroundNamesTheFrontmostApp) {
  Desk desk(true, false);
  ASSERT_EQ(desk.error, "");
  EXPECT_EQ(ask({{"action", "foreground"}}, desk.env), (json{{"status", "unavailable"}}));  // nothing focused

  TextApp notes(desk, "notes");
  TextApp firefox(desk, "firefox-esr");
  // Both apps are running before either is focused, so the answers below have to follow the focus
  // and not the order in which the apps started.
  ASSERT_EQ(notes.error(), "");
  ASSERT_EQ(firefox.error(), "");
  // A process name with no dot is no bundle identifier: the pid alone.
  notes.focus();
  EXPECT_EQ(ask({{"action", "foreground"}}, desk.env), (json{{"pid", notes.pid()}}));
  firefox.focus();
  // This process name has no dot either, yet an identifier is expected, so the tool has to know
  // the name and not just copy it.
  EXPECT_EQ(ask({{"action", "foreground"}}, desk.env),
            (json{{"pid", firefox.pid()}, {"bundleId", "org.mozilla.firefox"}}));

  Desk no_display(false, false);
  EXPECT_EQ(ask({{"action", "foreground"}}, no_display.env), (json{{"status", "unavailable"}}));
}

// ---- the selection ----

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(desk.error, "");
    ASSERT_EQ(app.error(), "");
    app.focus();
    // Characters 2 to 7 are the accented letter, a space, the emoji, a space and "m": five
    // characters but six UTF-16 units. A tool that mixed up the two counts would give a different
    // text.
    app.select("entry", "Ol\u00e1 " + kEmoji + " mundo", 2, 7);
    ASSERT_TRUE(app.listed());
  }

  json selection() { return ask(selectionRequest(app.pid()), desk.env); }

  // The order matters: the app is built from the desk's environment, and members are destroyed in
  // reverse, so the app goes before its display and bus do.
  Desk desk;
  TextApp app{desk, "notes"};
};

TEST_F(Selection, GivesTheTextAndAStableToken) {
  json first = selection();
  EXPECT_EQ(first["status"], "selected");
  EXPECT_EQ(first["text"], "\u00e1 " + kEmoji + " m");
  ASSERT_TRUE(first["token"].is_string());
  const std::string token = first["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.size(), 3u);
  // The whole answer is compared, so asking twice about an unchanged selection must give the same
  // token and not a new one for each request.
  EXPECT_EQ(selection(), first);

  struct Change {
    const char* name;
    std::string field;
    std::string text;
    int start, end;
    std::string selected;
  };
  // Each row changes the range, the text before it or the field. In two of them the selected text
  // is the same as at first, so a token made from that text alone would repeat and fail.
  const std::vector<Change> changes = {
      {"the selection moves", "entry", "Ol\u00e1 " + kEmoji + " mundo", 3, 7, " " + kEmoji + " m"},
      {"the selection grows", "entry", "Ol\u00e1 " + kEmoji + " mundo", 2, 8, "\u00e1 " + kEmoji + " mu"},
      {"the same text further on", "entry", "XOl\u00e1 " + kEmoji + " mundo", 3, 8, "\u00e1 " + kEmoji + " m"},
      {"the same text in another field", "other", "Ol\u00e1 " + kEmoji + " mundo", 2, 7, "\u00e1 " + kEmoji + " m"},
      {"a text area", "view", "line one\nline two", 5, 13, "one\nline"},
  };
  std::set<std::string> tokens{token};
  for (const auto& c : changes) {
    app.select(c.field, c.text, c.start, c.end);
    json answer = selection();
    EXPECT_EQ(answer["status"], "selected") << c.name;
    EXPECT_EQ(answer["text"], c.selected) << c.name;
    // Inserting into the set fails on a repeat, so a token must differ from all the earlier ones
    // and not just from the first.
    EXPECT_TRUE(tokens.insert(answer["token"].get<std::string>()).second) << c.name;
  }
  // Back where it started, the first token again.
  app.select("entry", "Ol\u00e1 " + kEmoji + " mundo", 2, 7);
  EXPECT_EQ(selection()["token"], token);
}

TEST_F(Selection, LimitsCountUtf16CodeUnits) {
  std::string emoji_8000;
  for (int i = 0; i < 8000; ++i) emoji_8000 += kEmoji;
  struct Case {
    const char* name;
    std::string text;
    int characters;
    const char* status;
  };
  // 8,000 emoji are 16,000 units, exactly the limit, and one more letter makes 16,001. Counting
  // characters would let the last row through at 8,001, while counting UTF-8 bytes would refuse
  // the third at 32,000.
  const std::vector<Case> cases = {
      {"16,000 units", std::string(16000, 'a'), 16000, "selected"},
      {"16,001 units", std::string(16001, 'a'), 16001, "unavailable"},
      {"8,000 characters of two units", emoji_8000, 8000, "selected"},
      {"and one more unit", emoji_8000 + "a", 8001, "unavailable"},
  };
  for (const auto& c : cases) {
    app.select("view", c.text, 0, c.characters);
    json answer = selection();
    EXPECT_EQ(answer["status"], c.status) << c.name;
    if (answer["status"] == "selected") {
      EXPECT_EQ(answer["text"], c.text) << c.name;
    }
  }
}

TEST_F(Selection, UnsafeSelectionsAndFieldsAreUnavailable) {
  struct Case {
    const char* name;
    std::vector<json> commands;
  };
  // The rows run in order on one app, and those on `other` build on each other. The password
  // identifier stays until the next row clears it, and the terminal description until the last row
  // does, so moving a row could make it pass for another row's reason.
  const std::vector<Case> cases = {
      {"a caret only", {{"set", "entry", "abc"}, {"select", "entry", 1, 1}}},
      {"white space and line breaks", {{"set", "view", "a  \n \n b"}, {"select", "view", 1, 7}}},
      {"a right-to-left override", {{"set", "entry", "a\u202Ebc"}, {"select", "entry", 0, 3}}},
      {"a C1 control", {{"set", "entry", "a\u0085bc"}, {"select", "entry", 0, 3}}},
      {"a password field", {{"set", "password", "secret"}, {"select", "password", 0, 6}}},
      {"password in the identifier",
       {{"id", "other", "Account-PassWord"}, {"set", "other", "abc"}, {"select", "other", 0, 3}}},
      {"terminal in the description",
       {{"id", "other", ""},
        {"description", "other", "Terminal input"},
        {"set", "other", "abc"},
        {"select", "other", 0, 3}}},
      // GTK moves the focus off a field as it is disabled.
      {"a disabled field",
       {{"description", "other", ""},
        {"set", "other", "abc"},
        {"select", "other", 0, 3},
        {"sensitive", "other", false}}},
  };
  for (const auto& c : cases) {
    for (const auto& command : c.commands) EXPECT_EQ(app.command(command), "ok") << c.name;
    EXPECT_EQ(selection(), (json{{"status", "unavailable"}})) << c.name;
  }
  // The same field, enabled and plainly named again, is read.
  EXPECT_EQ(app.command({"sensitive", "other", true}), "ok");
  app.select("other", "abc", 0, 3);
  EXPECT_EQ(selection()["status"], "selected");
}

TEST_F(Selection, RequestsOfTheWrongFormOrForAnotherApp) {
  // Both helpers start from a valid request and alter a single key, so the error can be put down
  // to that key.
  auto with = [&](const char* key, const json& value) {
    json r = selectionRequest(app.pid());
    r[key] = value;
    return r;
  };
  auto without = [&](const char* key) {
    json r = selectionRequest(app.pid());
    r.erase(key);
    return r;
  };
  // The pid must be a positive number and not a string of digits, the intent must be true, and a
  // key that belongs to another action is refused.
  for (const json& request : {with("targetPid", 0), with("targetPid", -5), with("targetPid", std::to_string(app.pid())),
                              without("targetPid"), with("intent", false), without("intent"), with("text", "x")}) {
    auto a = run(request.dump(), desk.env);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.message, kError) << request.dump();
  }
  // The form is right, so the error gives way to target-changed: the pid is simply not that of the
  // frontmost app.
  EXPECT_EQ(ask(selectionRequest(app.pid() + 100000), desk.env), (json{{"status", "target-changed"}}));

  // The first app keeps running with its selection intact. Being behind another window is enough
  // for its selection to be withheld.
  TextApp other(desk, "other-notes", "Other");
  ASSERT_EQ(other.error(), "");
  other.focus();
  EXPECT_EQ(selection(), (json{{"status", "target-changed"}}));
}

TEST(SelectionInATerminal, IsRefused) {
  Desk desk;
  ASSERT_EQ(desk.error, "");
  // The steps are the same for both names. The round as "notes" shows that the setup works, so the
  // refusal in the second round comes from the process name.
  for (const char* name : {"notes", "xterm"}) {
    SCOPED_TRACE(name);
    TextApp app(desk, name);
    ASSERT_EQ(app.error(), "");
    app.focus();
    app.select("entry", "ls -la", 0, 6);
    ASSERT_TRUE(app.listed());
    const bool terminal = std::string(name) == "xterm";
    EXPECT_EQ(ask(selectionRequest(app.pid()), desk.env)["status"], terminal ? "unavailable" : "selected");
    if (terminal) {
      EXPECT_EQ(ask(insertRequest(app.pid(), "rm"), desk.env), (json{{"status", "unavailable"}}));
      EXPECT_EQ(app.text("entry"), "ls -la");
    }
  }
}

// ---- the insertion ----

class Insert : public Selection {
 protected:
  std::string token() {
    // A missing selection fails the test here but does not stop it; the caller then gets an empty
    // string when the answer carries no token.
    json answer = selection();
    EXPECT_EQ(answer["status"], "selected");
    return answer.value("token", "");
  }
  json insert(const std::string& text, const std::optional<std::string>& token = std::nullopt) {
    return ask(insertRequest(app.pid(), text, token), desk.env);
  }
};

const json kInserted = {{"status", "inserted"}};
const json kTargetChanged = {{"status", "target-changed"}};

TEST_F(Insert, WithATokenTheTextReplacesTheSelectionAndTheClipboardStays) {
  struct Case {
    const char* name;
    std::string field, text;
    int start, end;
    std::string inserted, result;
  };
  // In the first row characters 2 to 4 are "bc", but they begin at UTF-16 unit 3 because the emoji
  // takes two, so offsets in the wrong unit would cut elsewhere. In the second, 2 to 6 is "e", the
  // line break and "tw", which leaves "on" before the new text and "o" after it.
  const std::vector<Case> cases = {
      {"entry after a character of two units", "entry", "a" + kEmoji + "bcd", 2, 4, "X\u00e9" + kEmoji,
       "a" + kEmoji + "X\u00e9" + kEmoji + "d"},
      {"text area, across a line break", "view", "one\ntwo\nthree", 2, 6, "--\n--", "on--\n--o\nthree"},
  };
  desk.copy("kept on the clipboard");
  for (const auto& c : cases) {
    app.select(c.field, c.text, c.start, c.end);
    EXPECT_EQ(insert(c.inserted, token()), kInserted) << c.name;
    EXPECT_EQ(app.text(c.field), c.result) << c.name;
  }
  // The app counts the pastes it receives. None here means that the text arrived without the
  // clipboard, which the checks below confirm from the other side: xclip still owns it and no copy
  // of the tool has stayed behind.
  EXPECT_EQ(app.command({"pastes"}), 0);
  EXPECT_EQ(desk.paste(), "kept on the clipboard");
  EXPECT_EQ(desk.targets(), (std::set<std::string>{"UTF8_STRING"}));
  EXPECT_TRUE(desk.keepers().empty());
}

TEST_F(Insert, WithoutATokenThePasteLandsAndTheEarlierClipboardReturns) {
  std::string binary(3 << 20, '\0');  // more than one piece each way
  // The fixed seed gives the same bytes on every run. They include NULs and sequences that are not
  // UTF-8, so handling the data as text anywhere on the way would show.
  std::mt19937 random(7);
  for (auto& b : binary) b = static_cast<char>(random());

  struct Earlier {
    const char* name;
    std::function<void()> copy;
    std::map<std::string, std::string> data;  // target: bytes
  };
  // The copies are functions because there is one clipboard: each has to be made in its own round,
  // after the one before has been dealt with.
  const std::vector<Earlier> cases = {
      {"text from xclip", [&] { desk.copy("earlier text"); }, {{"UTF8_STRING", "earlier text"}}},
      {"3 MiB of an image", [&] { desk.copy(binary, "image/png"); }, {{"image/png", binary}}},
      {"text copied by a GTK app, in every form it offers",
       [&] {
         EXPECT_EQ(app.command({"copy", "gtk \u00e9crit"}), "ok");
       },
       {{"UTF8_STRING", "gtk \u00e9crit"}, {"text/plain;charset=utf-8", "gtk \u00e9crit"}}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.copy();
    const std::set<std::string> targets = desk.targets();
    // Checked before the insertion too, and fatally, so that a copy that never worked is not taken
    // for one the tool failed to bring back.
    for (const auto& [target, bytes] : c.data) ASSERT_TRUE(sameBytes(desk.paste(target), bytes)) << target;

    // The caret stands between the brackets, so the result shows where the text landed and that it
    // landed once.
    app.select("entry", "[]", 1, 1);
    // The round number makes each text different, so one left over from an earlier round cannot
    // pass for this one.
    const std::string pasted = "p\u00e2ste " + std::to_string(++round);
    EXPECT_EQ(insert(pasted), kInserted);
    EXPECT_EQ(app.text("entry"), "[" + pasted + "]");
    // The app is shared by all the rounds and its count keeps growing, so it equals the round
    // number when each insertion pastes exactly once.
    EXPECT_EQ(app.command({"pastes"}), round);

    EXPECT_EQ(desk.targets(), targets);
    for (const auto& [target, bytes] : c.data) EXPECT_TRUE(sameBytes(desk.paste(target), bytes)) << target;
    // The detached copy keeps it until another program takes the clipboard.
    EXPECT_TRUE(desk.keepersBecome(1));
    // Taking the clipboard away makes the detached copy exit, and the next round then starts
    // without one.
    desk.copy("taken");
    EXPECT_TRUE(desk.keepersBecome(0));
  }
}

// An owner slow to hand over the earlier clipboard: the tool waits while it goes on
// answering; when it falls silent the paste is refused and the clipboard stays with it.
TEST_F(Insert, AnEarlierClipboardSlowToReadIsNeverLost) {
  struct Case {
    const char* name;
    const char* mode;
    json answer;
  };
  // In the first row the waiting time has to start anew with each piece, as the whole transfer
  // takes longer than one wait. The other two fall silent at different steps, the list of targets
  // and the data, and both must end in an error instead of a paste.
  const std::vector<Case> cases = {
      {"handed over in pieces, each in time, slower than one wait in all", "pieces", kInserted},
      {"the request for the data never answered", "silent-data", kError},
      {"the request for the list of targets never answered", "silent-targets", kError},
  };
  const std::string earlier = "earlier, handed over slowly";
  int pastes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp owner("slow-owner", {CLIPBOARD_OWNER_PROGRAM, c.mode, "text/x-earlier", earlier}, desk.env);
    ASSERT_EQ(owner.error(), "");
    app.select("entry", "[]", 1, 1);
    EXPECT_EQ(insert("pasted"), c.answer);
    const bool inserted = c.answer == kInserted;
    if (inserted) ++pastes;
    EXPECT_EQ(app.text("entry"), inserted ? "[pasted]" : "[]");
    EXPECT_EQ(app.command({"pastes"}), pastes);
    // The owner offers just this one target, so a UTF8_STRING left from the pasted text would show
    // up here.
    EXPECT_EQ(desk.targets(), (std::set<std::string>{"text/x-earlier"}));
    EXPECT_EQ(desk.paste("text/x-earlier"), earlier);
    // Kept by the tool's detached copy after a paste, by its owner after a refusal.
    EXPECT_TRUE(desk.keepersBecome(inserted ? 1 : 0));
    desk.copy("taken");
    EXPECT_TRUE(desk.keepersBecome(0));
  }
}

TEST(InsertIntoAnEmptyClipboard, LeavesItEmpty) {
  Desk desk;
  ASSERT_EQ(desk.error, "");
  TextApp app(desk, "notes");
  ASSERT_EQ(app.error(), "");
  app.focus();
  app.select("entry", "ab", 1, 1);
  ASSERT_TRUE(app.listed());
  // TARGETS is asked for because an owner normally answers it whatever it holds; no answer means
  // that the clipboard has no owner, not merely no text.
  EXPECT_EQ(desk.paste("TARGETS"), std::nullopt);
  EXPECT_EQ(ask(insertRequest(app.pid(), "middle"), desk.env), kInserted);
  EXPECT_EQ(app.text("entry"), "amiddleb");
  // The pasted text must not stay behind, and there is nothing to bring back, so no detached copy
  // is needed either.
  EXPECT_EQ(desk.paste("TARGETS"), std::nullopt);
  EXPECT_TRUE(desk.keepers().empty());
}

TEST_F(Insert, AnAppThatCopiesDuringTheWaitKeepsItsCopy) {
  desk.copy("earlier");
  app.select("entry", "", 0, 0);
  // The app takes the clipboard as soon as its text changes, that is when the paste lands and
  // before the tool has put the earlier content back. The tool has to notice the new owner and
  // leave it alone.
  EXPECT_EQ(app.command({"copy-on-change", "the app's own copy"}), "ok");
  EXPECT_EQ(insert("pasted"), kInserted);
  EXPECT_EQ(app.text("entry"), "pasted");
  EXPECT_EQ(desk.paste(), "the app's own copy");
  EXPECT_TRUE(desk.keepers().empty());
}

TEST_F(Insert, AStaleTokenOrAnotherFrontmostAppChangesNothing) {
  desk.copy("earlier");
  const std::string text = "alpha beta";

  app.select("entry", text, 0, 5);
  std::string stale = token();
  // The range is still 0 to 5 and one letter differs in case, so the token has to cover the text
  // as well as the position.
  app.select("entry", "alpHa beta", 0, 5);  // edited since
  EXPECT_EQ(insert("X", stale), kTargetChanged);
  EXPECT_EQ(app.text("entry"), "alpHa beta");

  app.select("entry", text, 0, 5);
  stale = token();
  // Now the text is the same and the range differs, which is the opposite case.
  app.select("entry", text, 6, 10);  // moved since
  EXPECT_EQ(insert("X", stale), kTargetChanged);
  EXPECT_EQ(app.text("entry"), text);

  app.select("entry", text, 0, 5);
  const std::string fresh = token();
  TextApp other(desk, "other-notes", "Other");
  ASSERT_EQ(other.error(), "");
  other.focus();
  // Both ways of inserting are tried while the other app is in front: replacing by token and
  // pasting. Neither may reach either of the two apps.
  EXPECT_EQ(insert("X", fresh), kTargetChanged);
  EXPECT_EQ(insert("X"), kTargetChanged);
  app.focus();
  EXPECT_EQ(app.text("entry"), text);
  EXPECT_EQ(other.text("entry"), "");
  EXPECT_EQ(app.command({"pastes"}), 0);

  // The refusals come before the clipboard is touched: xclip still owns it, and no copy of the
  // tool was left to keep it.
  EXPECT_EQ(desk.paste(), "earlier");
  EXPECT_TRUE(desk.keepers().empty());
  // Once in front again, the token still holds.
  EXPECT_EQ(insert("X", fresh), kInserted);
  EXPECT_EQ(app.text("entry"), "X beta");
}

}  // namespace
