// Microphones and the status object: the rules over plain values, then "devices" and "status"
// of the built tool against a real sound server, X server and session bus.
#include "devices.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/tool_process.hpp"

namespace {

namespace audio = tools::platform::audio;
using desktop_test::Environment;
using desktop_test::PulseServer;
using nlohmann::json;

// Both marks are written as escapes because they are invisible and would change how the source
// line itself is displayed.
const std::string kRlo = "\u202e";  // right-to-left override
const std::string kIsolate = "\u2066";

// The two flags are positional, monitor before available, so a microphone that is listed but not
// available is written with "false, false".
audio::Source source(const std::string& name, const std::string& description, std::uint32_t index, bool monitor = false,
                     bool available = true) {
  return {name, description, index, monitor, available};
}

// The answer counts as listed; the test of an unread list switches `listed` off afterwards.
// Without a second argument the server names no default source.
audio::Inventory inventory(std::vector<audio::Source> sources, std::optional<std::string> default_source = {}) {
  return {audio::Access::accepted, true, std::move(sources), std::move(default_source)};
}

// Keeps the row order, so comparing the result checks the order of the rows as well as which ones
// are there.
std::vector<std::string> uids(const nereo::MicrophoneDevices& d) {
  std::vector<std::string> out;
  for (const auto& r : d.rows) out.push_back(r.uid);
  return out;
}

// The count constructor of std::string repeats one char, and "é" is two bytes in UTF-8, so longer
// units need this loop.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Controls are removed, not replaced by a space: the tab in "Mic\tone" joins the two halves into
// "Micone". A byte that is not UTF-8 is kept visible as U+FFFD instead.
TEST(DeviceNames, CutThenCleaned) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The limit of 200 counts characters: 120 "a" and 80 "é" pass although they are 280 bytes. The
  // cut comes before the cleaning: of 199 "a", a control and "bc" the first 200 characters are the
  // "a"s and the control, so 199 remain. Cleaning first would have let the "b" in.
  const std::vector<Case> cases = {
      {"plain", "Built-in Microphone", "Built-in Microphone"},
      {"controls_removed", "Mic\tone\x01\x7f\u0085", "Micone"},
      {"bidi_marks_removed", "Mic" + kRlo + "A" + kIsolate + "\u2069\u202a", "MicA"},
      {"non_ascii_kept", "Microfone embutido — São Paulo", "Microfone embutido — São Paulo"},
      {"cut_to_200_characters", std::string(250, 'a'), std::string(200, 'a')},
      {"cut_counts_characters_not_bytes", std::string(120, 'a') + repeat("é", 130),
       std::string(120, 'a') + repeat("é", 80)},
      {"cut_before_cleaning", std::string(199, 'a') + "\x01" + "bc", std::string(199, 'a')},
      {"only_controls", "\x01\x02", ""},
      {"broken_utf8_replaced", "Mic\xff", "Mic\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(nereo::cleanDeviceName(c.in), c.out) << c.name;
}

// Ten sources give three rows. A name is cleaned and drops the row only when nothing is left of
// it, but a UID is taken as it is or not at all: an empty one, one of 257 bytes, or one holding a
// control or a direction mark drops its row.
TEST(DeviceRows, InputsOnlyEachOnceInServerOrder) {
  auto d = nereo::devicesFrom(inventory(
      {
          source("out.monitor", "Monitor of Out", 0, true),
          source("mic-b", "Mic B", 1),
          source("mic-a", "Mic A", 2, false, false),
          source("mic-b", "Again", 3),
          source("ctl", "\x01\x02", 4),
          source("", "No name", 5),
          source(std::string(257, 'u'), "Long UID", 6),
          source(std::string(256, 'u'), "Longest UID", 7),
          source("bad\x01uid", "Control in UID", 8),
          source("rlo" + kRlo, "Mark in UID", 9),
      },
      "mic-a"));
  // Order is the server's, not alphabetical: "mic-b" stays ahead of "mic-a". The UID of 256 bytes
  // is the longest that passes.
  EXPECT_EQ(uids(d), (std::vector<std::string>{"mic-b", "mic-a", std::string(256, 'u')}));
  EXPECT_EQ(d.default_uid, "mic-a");
  EXPECT_FALSE(d.rows[0].is_default);
  EXPECT_TRUE(d.rows[1].is_default);
  // Being unavailable neither hides a microphone nor stops it from being the default; the row just
  // says so.
  EXPECT_FALSE(d.rows[1].available);
  EXPECT_EQ(d.rows[0].name, "Mic B");
  // The map leads from a UID to the server's index. "mic-b" came twice, with 1 and 3, and the
  // first one counts for both the name and the index.
  EXPECT_EQ(d.id.at("mic-b"), 1u);
  EXPECT_EQ(d.id.at("mic-a"), 2u);
}

TEST(DeviceRows, EmptyWhenTheListIsUnusable) {
  std::vector<audio::Source> many;
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (std::uint32_t i = 0; i < 65; ++i) many.push_back(source("s" + std::to_string(i), "Source", i));
#pragma GCC diagnostic pop
  // One source over the limit empties the whole list; it is not cut to the first 64. The default
  // goes with it, even though "s0" is the first source.
  EXPECT_TRUE(nereo::devicesFrom(inventory(many, "s0")).rows.empty());
  EXPECT_FALSE(nereo::devicesFrom(inventory(many, "s0")).default_uid);
  // Taking one away leaves 64, the largest list that is accepted.
  many.pop_back();
  EXPECT_EQ(nereo::devicesFrom(inventory(many, "s0")).rows.size(), 64u);

  audio::Inventory unread = inventory({source("mic", "Mic", 1)}, "mic");
  // The sources are still in the object, so the flag alone has to make the list count as unread.
  unread.listed = false;
  EXPECT_TRUE(nereo::devicesFrom(unread).rows.empty());

  // A default that is the monitor of an output is no default input.
  auto d = nereo::devicesFrom(
      inventory({source("out.monitor", "Monitor", 0, true), source("mic", "Mic", 1)}, "out.monitor"));
  EXPECT_EQ(uids(d), std::vector<std::string>{"mic"});
  // The monitor has no row, so the default is left empty instead of naming a UID that the list
  // lacks. In the reply the key stays, with null as its value.
  EXPECT_FALSE(d.default_uid);
  EXPECT_EQ(nereo::devicesReply(d), json::parse(R"({"devices":[{"uid":"mic","name":"Mic","isDefault":false,
      "available":true}],"defaultUID":null})"));
}

// Speech counts only for an engine other than "whisper", which is why a denied speech permission
// still gives "ready" there.
TEST(StatusObject, OverallWordFollowsTheRelevantPermissions) {
  struct Case {
    const char* name;
    std::string engine;
    std::string microphone;
    std::string speech;
    bool screen;
    std::string expected;
  };
  // A refusal outranks an open question: a restricted microphone without a screen gives "denied",
  // not "not-determined". "restricted" is reported as "denied", while a missing screen by itself
  // gives only "not-determined".
  const std::vector<Case> cases = {
      {"all_granted", "apple", "authorized", "authorized", true, "ready"},
      {"whisper_needs_no_speech", "whisper", "authorized", "denied", true, "ready"},
      {"apple_speech_restricted", "apple", "authorized", "restricted", true, "denied"},
      {"apple_speech_undetermined", "apple", "authorized", "not-determined", true, "not-determined"},
      {"microphone_denied", "whisper", "denied", "authorized", true, "denied"},
      {"microphone_restricted", "apple", "restricted", "authorized", false, "denied"},
      {"microphone_undetermined", "apple", "not-determined", "authorized", true, "not-determined"},
      {"no_screen", "apple", "authorized", "authorized", false, "not-determined"},
      {"no_screen_whisper", "whisper", "authorized", "denied", false, "not-determined"},
  };
  for (const auto& c : cases) {
    nereo::StatusFacts f;
    f.microphone = c.microphone;
    f.speech = c.speech;
    f.screen = c.screen;
    // The facts hold no devices here, so the overall word has to come from the permissions alone:
    // "ready" is expected although there is no microphone in the list.
    json s = nereo::statusObject(f, "pt-BR", c.engine, "default");
    EXPECT_EQ(s["status"], c.expected) << c.name;
    EXPECT_EQ(s["requiresSpeech"], c.engine != "whisper") << c.name;
  }
}

TEST(StatusObject, MicrophoneAvailability) {
  nereo::StatusFacts f;
  f.devices = nereo::devicesFrom(inventory({source("mic-a", "A", 1), source("mic-b", "B", 2, false, false)}, "mic-a"));
  // Captures `f` by reference, so the change to the default further down is seen by the calls
  // after it.
  auto available = [&](const std::string& id) {
    return nereo::statusObject(f, "pt-BR", "apple", id)["microphoneAvailable"];
  };
  EXPECT_EQ(available("default"), true);
  EXPECT_EQ(available("mic-a"), true);
  EXPECT_EQ(available("mic-b"), false);    // listed, not available
  EXPECT_EQ(available("unknown"), false);  // not listed
  // Only the word "default" depends on this field. A microphone asked for by its UID is looked up
  // in the rows and stays available.
  f.devices.default_uid.reset();
  EXPECT_EQ(available("default"), false);  // no default input
  EXPECT_EQ(available("mic-a"), true);
}

// ---- the built tool against real servers ----

json devices_of(const Environment& env) {
  // Exit status 0 is checked for every caller, including the tests without a usable server: having
  // no devices is an answer, not a failure.
  auto r = desktop_test::runTool("orlim-quorla-nereo", "{\"action\":\"devices\"}\n", env);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.onlyMessage();
}

TEST(DevicesCommand, ListsTheServersInputsInItsOrder) {
  // A null sink brings its own monitor source along. That the reply has three devices and no
  // monitor shows that the filter works on a real server's list too.
  PulseServer pulse({"module-null-sink sink_name=speakers", PulseServer::nullSource("mic-b", "Mic B"),
                     "module-sine-source source_name=sine", PulseServer::nullSource("mic-a", "Mic A")});
  ASSERT_EQ(pulse.error(), "");
  // Set by hand, because the default would otherwise be the server's own choice.
  ASSERT_EQ(pulse.pactl({"set-default-source", "mic-a"}), 0);
  json reply = devices_of({{"PULSE_SERVER", pulse.server()}});
  // Comparing json values ignores the order of keys but not that of array elements, so this also
  // checks the order of the devices.
  EXPECT_EQ(reply, json::parse(R"({"defaultUID":"mic-a","devices":[
      {"uid":"mic-b","name":"Mic B","isDefault":false,"available":true},
      {"uid":"sine","name":"Sine source at 440 Hz","isDefault":false,"available":true},
      {"uid":"mic-a","name":"Mic A","isDefault":true,"available":true}]})"));
}

TEST(DevicesCommand, NamesAreCleanedAndCut) {
  PulseServer pulse({PulseServer::nullSource("ctl", "Mic\x01 one"),
                     PulseServer::nullSource("rlo", "Mic " + kRlo + "two"),
                     PulseServer::nullSource("long", std::string(250, 'x'))});
  ASSERT_EQ(pulse.error(), "");
  json reply = devices_of({{"PULSE_SERVER", pulse.server()}});
  // Indexing a mutable json array past its end adds null elements, so the size is checked before
  // the rows are read.
  ASSERT_EQ(reply["devices"].size(), 3u) << reply;
  EXPECT_EQ(reply["devices"][0]["name"], "Mic one");
  EXPECT_EQ(reply["devices"][1]["name"], "Mic two");
  EXPECT_EQ(reply["devices"][2]["name"], std::string(200, 'x'));
}

TEST(DevicesCommand, MoreThan64SourcesGiveNone) {
  // Numbered from 0, so these are 64 sources, exactly at the limit; "mic64" below is the 65th.
  std::vector<std::string> modules;
  for (int i = 0; i < 64; ++i) modules.push_back(PulseServer::nullSource("mic" + std::to_string(i), "Mic"));
  {
    // The inner scope ends this server object before the second one is built from the longer
    // module list.
    PulseServer pulse(modules);
    ASSERT_EQ(pulse.error(), "");
    EXPECT_EQ(devices_of({{"PULSE_SERVER", pulse.server()}})["devices"].size(), 64u);
  }
  modules.push_back(PulseServer::nullSource("mic64", "Mic"));
  PulseServer pulse(modules);
  ASSERT_EQ(pulse.error(), "");
  EXPECT_EQ(devices_of({{"PULSE_SERVER", pulse.server()}}), json::parse(R"({"devices":[],"defaultUID":null})"));
}

TEST(DevicesCommand, NoServerOrARefusingOneGivesNone) {
  desktop_test::TempDir dir;
  const json none = json::parse(R"({"devices":[],"defaultUID":null})");
  // Nobody listening and a server that refuses the client give the same reply, so a caller can't
  // tell them apart from a server without inputs.
  EXPECT_EQ(devices_of({{"PULSE_SERVER", desktop_test::absentPulseServer(dir.path())}}), none);
  PulseServer refusing({PulseServer::nullSource("mic", "Mic")}, PulseServer::Clients::refused);
  ASSERT_EQ(refusing.error(), "");
  EXPECT_EQ(devices_of({{"PULSE_SERVER", refusing.server()}}), none);
}

}  // namespace
