// Captures through the host stand-in against a real sound server (a null sink as the default
// output, sine and pipe sources as microphones) and a real X server for the screen access that
// system audio needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/spawn.hpp"
#include "support/tool_process.hpp"
#include "wav.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::Environment;
using desktop_test::PulseServer;
using desktop_test::ToolProcess;
using nlohmann::json;

// The one line a refused start and most failed captures end with. Tests compare it as a whole
// object, so an added or missing field fails them too.
const json kError = {{"type", "error"}, {"message", "capture-unavailable"}};

// Parses without exceptions: a line that is not JSON becomes a discarded value and keeps its
// place, so sizes and positions still match the lines written. While the tool runs, the last
// element may be such a value, because getline also returns a half-written line without its
// newline.
std::vector<json> messages(const std::string& out) {
  std::vector<json> all;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) all.push_back(json::parse(line, nullptr, false));
  return all;
}

// The is_object() test must come first, since value() throws on anything but an object, such as a
// discarded half line. The comparison adds 1 or 0.
std::size_t count(const std::string& out, const std::string& type) {
  std::size_t n = 0;
  for (const auto& m : messages(out)) n += m.is_object() && m.value("type", "") == type;
  return n;
}

// A file that cannot be opened gives an empty string, which the callers' size checks then report.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The servers of one capture and the directory its segments go to.
struct World {
  // Declared first because `captures` is built from its path, and because members are destroyed in
  // reverse order: the servers go before the directory does.
  desktop_test::TempDir dir;
  std::unique_ptr<PulseServer> pulse;
  // Stays null when the world is made without a display; the tool's environment then gets no
  // DISPLAY from here.
  std::unique_ptr<desktop_test::Xvfb> x;
  Environment env;
  fs::path captures = dir.path() / "quorla-live-test";
  // What went wrong while setting up, joined together. A constructor cannot use ASSERT, so each
  // test checks that this is empty before it goes on.
  std::string error;

  // An empty `default_source` leaves the server's own choice of default source in place.
  World(const std::vector<std::string>& modules, const std::string& default_source, bool display = true) {
    // The mode is set in a separate step because the one given at creation depends on the umask.
    // Refusals shows that a directory with mode 0755 is turned down.
    fs::create_directory(captures);
    ::chmod(captures.c_str(), 0700);
    pulse = std::make_unique<PulseServer>(modules);
    error += pulse->error();
    env["PULSE_SERVER"] = pulse->server();
    if (!default_source.empty() && pulse->pactl({"set-default-source", default_source}) != 0) error += "no default";
    if (display) {
      x = std::make_unique<desktop_test::Xvfb>();
      error += x->error();
      env["DISPLAY"] = x->display();
    }
  }

  // The server's number of the module loaded with `arguments` in its line; -1 when none.
  int module(const std::string& arguments) const {
    std::string listed;
    pulse->pactl({"list", "short", "modules"}, &listed);
    std::istringstream in(listed);
    for (std::string line; std::getline(in, line);) {
      // The line starts with the module's number and stoi stops at the tab after it:
      // "23\tmodule-sine-source\t..." gives 23. The first line containing the text wins, so
      // callers pass an argument that singles out one module, such as "source_name=mic-b".
      if (line.find(arguments) != std::string::npos) return std::stoi(line);
    }
    return -1;
  }

  // False when the module is not loaded, and the -1 never reaches pactl; tests assert on the
  // result so that they do not wait for an unplugging that did not happen.
  bool unload(const std::string& arguments) const {
    int index = module(arguments);
    return index >= 0 && pulse->pactl({"unload-module", std::to_string(index)}) == 0;
  }

  // The options are laid over a valid local start, so a test names just what differs. update()
  // replaces values and keeps nulls: {"mode", nullptr} sends "mode":null instead of dropping the
  // key. dump() without indentation puts the command on one line, which the newline ends.
  std::string start(json options) const {
    json command = {{"action", "start"}, {"consent", true}, {"mode", "local"}};
    command.update(options);
    return command.dump() + "\n";
  }

  std::unique_ptr<ToolProcess> run(const json& options) const {
    auto p =
        std::make_unique<ToolProcess>(std::vector<std::string>{desktop_test::hostPath().string(),
                                                               desktop_test::toolPath("orlim-quorla-nereo").string()},
                                      env);
    p->write(start(options));
    return p;
  }
};

const std::string kSink = "module-null-sink sink_name=speakers";
// A 16 kHz microphone: its 1024-frame fragments last 64 ms, so eight in flight leave the tool
// half a second on a loaded test machine.
const std::string kSine = "module-sine-source source_name=sine rate=16000";

// Used as a condition on all output so far. A level shows that sound has reached the tool, which
// "ready" alone does not, so tests wait for one before they stop or disturb a capture.
bool ready_with_levels(const std::string& out, std::size_t levels) {
  return count(out, "ready") == 1 && count(out, "level") >= levels;
}

// Every case is a fresh run of the tool against the same servers, and must end with status 1, the
// error line as its single message and nothing on standard error.
TEST(CaptureStart, Refusals) {
  World w({kSink, kSine}, "sine");
  ASSERT_EQ(w.error, "");
  // Placed beside the usable directory and named with the same prefix, so that its mode is what
  // sets it apart.
  const fs::path open = w.dir.path() / "quorla-live-open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  // The same environment except for a sound server that is not there; cases with `sound` false run
  // in it.
  Environment silent = w.env;
  silent["PULSE_SERVER"] = desktop_test::absentPulseServer(w.dir.path());
  const std::string captures = w.captures.string();

  // `options` go over the defaults of World::start, so a case that says nothing of consent still
  // has it.
  struct Case {
    const char* name;
    json options;
    bool sound = true;
  };
  // Cases supply the other options a start needs, so that the named fault is the one under test.
  // Whisper in the cloud, for example, comes with cloudConsent, and the long microphone ID is 257
  // units, one more than the 256 tried further down.
  const Case cases[] = {
      {"consent as a string", {{"consent", "true"}, {"engine", "whisper"}, {"rawDirectory", captures}}},
      {"no consent", {{"consent", false}, {"engine", "whisper"}, {"rawDirectory", captures}}},
      {"no mode", {{"mode", nullptr}, {"engine", "whisper"}, {"rawDirectory", captures}}},
      {"whisper in the cloud",
       {{"mode", "cloud"}, {"cloudConsent", true}, {"engine", "whisper"}, {"rawDirectory", captures}}},
      {"cloud without its consent", {{"mode", "cloud"}, {"engine", "apple"}, {"locale", "en-US"}}},
      {"both sources off",
       {{"engine", "whisper"}, {"rawDirectory", captures}, {"microphone", false}, {"systemAudio", false}}},
      {"microphone ID of 257 units",
       {{"engine", "whisper"}, {"rawDirectory", captures}, {"microphoneID", std::string(257, 'm')}}},
      {"microphone not listed", {{"engine", "whisper"}, {"rawDirectory", captures}, {"microphoneID", "nowhere"}}},
      {"no sound server", {{"engine", "whisper"}, {"rawDirectory", captures}, {"systemAudio", false}}, false},
      {"no directory", {{"engine", "whisper"}}},
      {"directory open to others", {{"engine", "whisper"}, {"rawDirectory", open.string()}}},
      {"directory with a trailing slash", {{"engine", "whisper"}, {"rawDirectory", captures + "/"}}},
      {"recognition in pt-BR", {{"engine", "apple"}, {"locale", "pt-BR"}}},
  };
  for (const auto& k : cases) {
    auto r = desktop_test::runTool("orlim-quorla-nereo", w.start(k.options), k.sound ? w.env : silent);
    EXPECT_EQ(r.status, 1) << k.name;
    EXPECT_EQ(r.onlyMessage(), kError) << k.name;
    EXPECT_EQ(r.err, "") << k.name;
  }
  // Checked once after all the cases, as they share this directory: a refused start leaves no file
  // behind.
  EXPECT_TRUE(fs::is_empty(w.captures));

  // 256 UTF-16 units (128 characters outside the basic plane) are not too long: that start
  // fails only because no such microphone exists, after its options were read.
  std::string astral;
  // Each turn adds four UTF-8 bytes that make a surrogate pair in UTF-16: 128 turns give 512 bytes
  // but 256 units.
  for (int i = 0; i < 128; ++i) astral += "\xF0\x9F\x8E\xA4";
  auto r = desktop_test::runTool("orlim-quorla-nereo",
                                 w.start({{"engine", "whisper"}, {"rawDirectory", captures}, {"microphoneID", astral}}),
                                 w.env);
  EXPECT_EQ(r.onlyMessage(), kError);
}

// Four ways to end a running capture in good order. All must give the same last lines, except that
// a status query adds its reply after them.
enum class Ending { stop_command, end_of_input, sigterm, status_query };

class WhisperCapture : public ::testing::TestWithParam<Ending> {};

// Lets the capture run until three levels have come, ends it in the way of the parameter, then
// walks the output in order: ready, levels, audio segments, stopped. Each segment's event is
// checked against the file it names.
TEST_P(WhisperCapture, StopsWithTheLastSegmentsThenStopped) {
  World w({kSink, kSine}, "sine");
  ASSERT_EQ(w.error, "");
  const auto began = std::chrono::steady_clock::now();
  auto p = w.run({{"engine", "whisper"}, {"rawDirectory", w.captures.string()}});
  ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return ready_with_levels(out, 3); }))
      << p->outputSoFar() << p->errorsSoFar();
  switch (GetParam()) {
    case Ending::stop_command: p->write("{\"action\":\"stop\"}\n"); break;
    case Ending::end_of_input: p->closeInput(); break;
    case Ending::sigterm:
      // Until the tool has its own handler, SIGTERM would kill it by default, with no last
      // segments and no "stopped" line.
      ASSERT_TRUE(p->waitUntilChildHandles(SIGTERM));
      p->signal(SIGTERM);
      break;
    case Ending::status_query: p->write("{\"action\":\"status\",\"engine\":\"whisper\"}\n"); break;
  }
  auto r = p->wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto all = messages(r.out);
  ASSERT_GE(all.size(), 4u) << r.out;
  EXPECT_EQ(all[0]["type"], "ready");
  EXPECT_EQ(all[0]["status"], "ready");
  EXPECT_EQ(all[0]["engine"], "whisper");

  // `last` is the index of "stopped". With eight messages it is 7, or 6 after a status query,
  // whose reply takes 7; the loop below then covers what lies between "ready" and "stopped".
  std::size_t levels = 0, last = all.size() - 1;
  if (GetParam() == Ending::status_query) {
    // The reply comes last, after the capture has ended.
    EXPECT_EQ(all[last].size(), 10u) << all[last];
    EXPECT_EQ(all[last]["engine"], "whisper");
    --last;
  }
  EXPECT_EQ(all[last], json({{"type", "stopped"}}));
  // Segments seen per channel. While it is empty no audio event has come yet, which is how the
  // loop notices a level that follows the flush.
  std::map<std::string, int> audio;
  for (std::size_t i = 1; i < last; ++i) {
    const json& m = all[i];
    if (m["type"] == "level") {
      ++levels;
      EXPECT_EQ(m["channel"], "microphone") << "only the microphone is metered";
      EXPECT_GT(m["level"].get<double>(), 0.0);
      EXPECT_LE(m["level"].get<double>(), 1.0);
      EXPECT_EQ(audio.size(), 0u) << "no level after the stop";
      continue;
    }
    ASSERT_EQ(m["type"], "audio") << m;
    ++audio[m["channel"].get<std::string>()];
    const std::string file = m["file"];
    EXPECT_EQ(file, m["channel"].get<std::string>() + "-0.wav");
    // The capture is stopped within its first segment, so the number, the start time and the file
    // name all carry zero.
    EXPECT_EQ(m["segment"], 0);
    EXPECT_EQ(m["sampleRate"], 16000);
    EXPECT_EQ(m["startMs"], 0);
    const std::int64_t frames = m["frames"];
    EXPECT_GT(frames, 0);
    // At 16000 Hz a millisecond is 16 frames, and the integer division drops the rest: 16100
    // frames end at 1006 ms.
    EXPECT_EQ(m["endMs"], frames / 16);
    const std::string bytes = read_file(w.captures / file);
    // A 44-byte header and two bytes for each mono sample: 16000 frames make 32044 bytes. The
    // assertion also guards the iterator arithmetic on the next line, which needs the header to be
    // there.
    ASSERT_EQ(bytes.size(), 44u + 2u * static_cast<std::size_t>(frames)) << file;
    std::vector<std::uint8_t> data(bytes.begin() + 44, bytes.end());
    // Builds a WAV anew from the samples alone and compares all bytes, which checks every header
    // field without listing them here.
    EXPECT_EQ(tools::pcmWav(data), std::vector<std::uint8_t>(bytes.begin(), bytes.end())) << file;
    struct stat st {};
    ASSERT_EQ(::stat((w.captures / file).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so the file must be
    // readable and writable by its owner and nobody else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The microphone's segment is certain; system audio's depends on when the sink first
  // rendered (SystemAudio tests it on its own).
  EXPECT_EQ(audio["microphone"], 1);
  // operator[] adds a zero for a channel that never came, so a missing system segment passes here.
  EXPECT_LE(audio["system"], 1);
  EXPECT_GE(levels, 3u);
  // The tool spaces its levels on its own clock; the time seen here encloses its whole run, so a
  // busy machine only widens the bound.
  EXPECT_LE(static_cast<double>(levels), 4 * seconds + 1) << "at most four a second";
}

INSTANTIATE_TEST_SUITE_P(Endings, WhisperCapture,
                         ::testing::Values(Ending::stop_command, Ending::end_of_input, Ending::sigterm,
                                           Ending::status_query));

// Unlike a stop, these errors end the capture at once: the error line comes last, and the audio
// gathered so far is neither announced nor written.
TEST(WhisperCaptureFails, SecondStartOrMalformedLineEndsWithoutStopped) {
  World w({kSine}, "sine", false);
  ASSERT_EQ(w.error, "");
  struct Case {
    const char* name;
    std::string line;
    json error;
  };
  const Case cases[] = {
      {"second start", w.start({{"engine", "whisper"}, {"rawDirectory", w.captures.string()}}), kError},
      {"malformed line", "{\"action\":\n", {{"type", "error"}, {"message", "invalid-command"}}},
  };
  for (const auto& k : cases) {
    auto p = w.run({{"engine", "whisper"}, {"rawDirectory", w.captures.string()}, {"systemAudio", false}});
    // With a level seen, there is audio pending when the bad line arrives, so the checks for no
    // segments mean something.
    ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return ready_with_levels(out, 1); }))
        << k.name << p->outputSoFar();
    p->write(k.line);
    auto r = p->wait();
    EXPECT_EQ(r.status, 1) << k.name;
    EXPECT_EQ(messages(r.out).back(), k.error) << k.name;
    EXPECT_EQ(count(r.out, "stopped"), 0u) << k.name;
    EXPECT_EQ(count(r.out, "audio"), 0u) << k.name << ": nothing is flushed";
  }
  EXPECT_TRUE(fs::is_empty(w.captures));
}

// The full directory does not prevent the start: the capture gets ready and meters sound, and
// fails when the stop has it write its segment.
TEST(WhisperCaptureFails, TenWavFilesAtStopGiveTheErrorLine) {
  World w({kSine}, "sine", false);
  ASSERT_EQ(w.error, "");
  // Each temporary stream is closed at the end of its statement, so all ten files are complete
  // before the tool starts. One letter of content is enough for them to count.
  for (int i = 0; i < 10; ++i) std::ofstream(w.captures / ("old-" + std::to_string(i) + ".wav")) << "x";
  auto p = w.run({{"engine", "whisper"}, {"rawDirectory", w.captures.string()}, {"systemAudio", false}});
  ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return ready_with_levels(out, 1); })) << p->outputSoFar();
  p->write("{\"action\":\"stop\"}\n");
  auto r = p->wait();
  EXPECT_EQ(r.status, 1);
  auto all = messages(r.out);
  EXPECT_EQ(all.back(), kError);
  EXPECT_EQ(count(r.out, "stopped"), 0u);
  EXPECT_EQ(count(r.out, "audio"), 0u);
  EXPECT_FALSE(fs::exists(w.captures / "microphone-0.wav"));
}

// Records from a named microphone that is not the default, unloads it, and expects the same
// capture to carry on from the default source and stop normally.
TEST(MicrophoneInput, UnpluggedMicrophoneMovesToTheDefaultSource) {
  const std::string other = "module-sine-source source_name=mic-b rate=16000 frequency=880";
  World w({kSine, other}, "sine", false);
  ASSERT_EQ(w.error, "");
  auto p = w.run({{"engine", "whisper"},
                  {"rawDirectory", w.captures.string()},
                  {"systemAudio", false},
                  {"microphoneID", "mic-b"}});
  ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return ready_with_levels(out, 1); })) << p->outputSoFar();
  ASSERT_TRUE(w.unload("source_name=mic-b"));
  // Compared with the whole of standard error, so a second round of reconnecting, or any other
  // line, fails the test.
  const std::string expected = "quorla-nereo: microphone-reconnecting\nquorla-nereo: microphone-reconnected\n";
  EXPECT_TRUE(desktop_test::eventually([&] { return p->errorsSoFar() == expected; },
                                       "the reconnection's two lines on standard error",
                                       [&] { return p->describe(); }));
  // The record stream now runs on the default source.
  std::string sources, outputs;
  w.pulse->pactl({"list", "short", "sources"}, &sources);
  w.pulse->pactl({"list", "short", "source-outputs"}, &outputs);
  // Takes the number at the head of the first listed line. This relies on the sine source being
  // listed first: its module is loaded first, and this world loads no sink whose monitor would be
  // listed too.
  const std::string sine_index = sources.substr(0, sources.find('\t'));
  ASSERT_NE(sources.find("\tsine\t"), std::string::npos) << sources;
  std::istringstream lines(outputs);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line)) << "no record stream";
  std::istringstream fields(line);
  std::string stream, source;
  // The second column of a short source-outputs line is the number of the source the stream
  // records from.
  fields >> stream >> source;
  EXPECT_EQ(source, sine_index) << sources << outputs;

  // Two more levels are asked for, not one: with 5 counted here, the wait ends at 7. A single new
  // one could have been on its way since before the move.
  const std::size_t before = count(p->outputSoFar(), "level");
  ASSERT_TRUE(p->waitForOutput([&](const std::string& out) { return count(out, "level") > before + 1; }))
      << "the capture goes on";
  p->write("{\"action\":\"stop\"}\n");
  auto r = p->wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(messages(r.out).back(), json({{"type", "stopped"}}));
}

TEST(MicrophoneInput, NoSourceLeftFailsAfterThreeAttempts) {
  World w({kSine}, "sine", false);
  ASSERT_EQ(w.error, "");
  auto p = w.run({{"engine", "whisper"}, {"rawDirectory", w.captures.string()}, {"systemAudio", false}});
  ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return ready_with_levels(out, 1); })) << p->outputSoFar();
  // Taken before the unload, so that the measured time includes all of the tool's waits.
  const auto unplugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.unload("source_name=sine"));
  auto r = p->wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - unplugged).count();
  EXPECT_EQ(r.status, 1);
  // No "reconnected" line in between: with its one microphone source unloaded, the tool gives up
  // by itself, without a command.
  EXPECT_EQ(r.err, "quorla-nereo: microphone-reconnecting\nquorla-nereo: microphone-reconnect-failed\n");
  EXPECT_EQ(messages(r.out).back(), kError);
  EXPECT_EQ(count(r.out, "audio"), 0u) << "pending audio is dropped";
  // A floor, which a busy machine can only raise: the tool's own timers never fire early.
  EXPECT_GE(seconds, 3.5) << "three waits of 0.5, 1 and 2 seconds";
}

TEST(SystemAudio, WhatIsPlayedOnTheDefaultOutputIsMeteredAndWritten) {
  World w({kSink, kSine}, "sine");
  ASSERT_EQ(w.error, "");
  const fs::path tone = w.dir.path() / "tone.wav";
  // Thirty seconds of tone, so that it is still playing while the test waits for a level.
  ASSERT_EQ(
      desktop_test::runQuietly({"sox", "-n", "-r", "16000", "-c", "1", tone.string(), "synth", "30", "sine", "440"},
                               {{"PATH", "/usr/bin:/bin"}}),
      0);
  // The sine microphone exists but is switched off, so an event of its channel would show that the
  // option was ignored.
  auto p = w.run({{"engine", "whisper"}, {"rawDirectory", w.captures.string()}, {"microphone", false}});
  ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return count(out, "ready") == 1; }))
      << p->outputSoFar() << p->errorsSoFar();
  Environment play = w.env;
  // PATH lets paplay be found, and a HOME in the temporary directory keeps it away from the user's
  // own sound settings.
  play["PATH"] = "/usr/bin:/bin";
  play["HOME"] = w.dir.path().string();
  pid_t player = desktop_test::spawnProcess({"paplay", tone.string()}, play, {});
  ASSERT_GT(player, 0);
  // The result is kept instead of asserted on the spot: a failed ASSERT returns from the test, and
  // the player has to be ended first. The threshold of 0.1 keeps levels of near silence from
  // counting as the tone.
  const bool heard = p->waitForOutput([](const std::string& out) {
    for (const auto& m : messages(out)) {
      if (m.is_object() && m.value("type", "") == "level" && m.value("level", 0.0) > 0.1) return true;
    }
    return false;
  });
  desktop_test::endProcess(player);
  ASSERT_TRUE(heard) << p->outputSoFar();
  p->write("{\"action\":\"stop\"}\n");
  auto r = p->wait();
  EXPECT_EQ(r.status, 0);
  auto all = messages(r.out);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back(), json({{"type", "stopped"}}));
  // The segment is flushed just before "stopped", so it is the last message but one. The size
  // check above makes sure there is one besides "ready".
  const json& audio = all[all.size() - 2];
  EXPECT_EQ(audio["type"], "audio");
  EXPECT_EQ(audio["channel"], "system");
  EXPECT_EQ(audio["file"], "system-0.wav");
  for (const auto& m : all) {
    if (m["type"] == "level") {
      EXPECT_EQ(m["channel"], "system");
    }
  }
  const std::string bytes = read_file(w.captures / "system-0.wav");
  EXPECT_EQ(bytes.size(), 44u + 2u * audio["frames"].get<std::size_t>());
}

// The root mean square of the 16-bit samples after a WAV file's 44-byte header, from 0 to 1.
double wavLevel(const std::string& bytes) {
  double sum = 0;
  std::size_t n = 0;
  // Needs both bytes of a sample, so an odd last byte is ignored, and a file no longer than its
  // header gives 0.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2, ++n) {
    // Low byte first. Without the casts to unsigned, a byte of 0x80 or more would be sign-extended
    // and spoil the other half. Bytes 00 40 give 16384, which counts as 0.5 below.
    const auto sample =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    sum += (sample / 32768.0) * (sample / 32768.0);
  }
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

// The first audio of a capture reaches its WAV segment: a capture stopped as soon as its first
// level came holds audio, from a microphone at either rate and from system audio. (The sine
// sources post two seconds at a time, rendered ahead; the first of them comes while the
// record stream is being set up.)
TEST(FirstAudio, ACaptureStoppedAtItsFirstLevelHoldsAudio) {
  // An empty `default_source` leaves the default alone, and `display` is true just for system
  // audio, which needs the X server.
  struct Case {
    const char* name;
    std::vector<std::string> modules;
    std::string default_source;
    json options;
    std::string channel;
    bool display;
  };
  const Case cases[] = {
      {"microphone at 48 kHz",
       {"module-sine-source source_name=sine rate=48000"},
       "sine",
       {{"systemAudio", false}},
       "microphone",
       false},
      {"microphone at 16 kHz", {kSine}, "sine", {{"systemAudio", false}}, "microphone", false},
      {"system audio", {kSink, "module-sine sink=speakers frequency=440"}, "", {{"microphone", false}}, "system", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.modules, c.default_source, c.display);
    ASSERT_EQ(w.error, "");
    // A copy, because the cases are const and the directory is known only once this case's world
    // exists.
    json options = c.options;
    options["engine"] = "whisper";
    options["rawDirectory"] = w.captures.string();
    auto p = w.run(options);
    ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return ready_with_levels(out, 1); }))
        << "waited for \"ready\" and a first \"level\"; the tool wrote: " << p->outputSoFar() << p->errorsSoFar();
    p->write("{\"action\":\"stop\"}\n");
    auto r = p->wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto all = messages(r.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), json({{"type", "stopped"}}));
    // Stays empty when the channel has no segment, so the assertion below can tell that apart from
    // a segment with no frames.
    std::optional<json> audio;
    for (const auto& m : all) {
      if (m["type"] == "audio" && m["channel"] == c.channel) audio = m;
    }
    ASSERT_TRUE(audio) << "no audio event of the " << c.channel << " channel: " << r.out;
    EXPECT_GT((*audio)["frames"].get<std::int64_t>(), 0);
    const std::string bytes = read_file(w.captures / (*audio)["file"].get<std::string>());
    ASSERT_EQ(bytes.size(), 44u + 2u * (*audio)["frames"].get<std::size_t>());
    // A file of the right size could still be all zeros, which would give a level of 0.
    EXPECT_GT(wavLevel(bytes), 0.05) << "the segment holds the sine, not silence";
  }
}

// A lost output is treated differently from a lost microphone: there is no attempt to reconnect,
// so standard error stays empty and the tool ends with the error line.
TEST(SystemAudio, UnloadedSinkEndsTheCaptureWithTheErrorLine) {
  World w({kSink, kSine}, "sine");
  ASSERT_EQ(w.error, "");
  auto p = w.run({{"engine", "whisper"}, {"rawDirectory", w.captures.string()}, {"microphone", false}});
  ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return count(out, "ready") == 1; }))
      << p->outputSoFar() << p->errorsSoFar();
  ASSERT_TRUE(w.unload("sink_name=speakers"));
  auto r = p->wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  auto all = messages(r.out);
  EXPECT_EQ(all.back(), kError);
  for (const auto& m : all) {
    if (m["type"] == "level") {
      EXPECT_EQ(m["channel"], "system");
    }
  }
}

// Speech is synthesised to a WAV, converted to raw samples and written to a pipe that the sound
// server offers as a microphone; the tool then has to turn it into text.
TEST(SpeechCapture, SpokenEnglishGivesAFinalTextBeforeStopped) {
  desktop_test::TempDir work;
  const fs::path fifo = work.path() / "speech.fifo";
  const fs::path spoken = work.path() / "spoken.wav";
  const fs::path raw = work.path() / "spoken.raw";
  const Environment tools_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", work.path().string()}};
  ASSERT_EQ(desktop_test::runQuietly({"espeak-ng", "-w", spoken.string(),
                                      "Good morning everyone. Let us review the budget and the project schedule."},
                                     tools_env),
            0);
  // Raw, because the pipe source takes bare samples, and a header would be played as sound. Rate,
  // width and channel count must match those given to the module below.
  ASSERT_EQ(desktop_test::runQuietly({"sox", spoken.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                                      "signed-integer", "-t", "raw", raw.string()},
                                     tools_env),
            0);
  // Loading the module creates the pipe, so the world must exist before the test opens it for
  // writing.
  World w({"module-pipe-source source_name=speech format=s16le rate=16000 channels=1 file=" + fifo.string()}, "speech",
          false);
  ASSERT_EQ(w.error, "");
  auto p = w.run({{"engine", "apple"}, {"locale", "en-US"}, {"systemAudio", false}});
  ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return count(out, "ready") == 1; }))
      << p->outputSoFar() << p->errorsSoFar();
  {
    // Opened after "ready", so that the capture is already listening when the first word comes.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string bytes = read_file(raw);
    std::size_t done = 0;
    // A write to a pipe may take fewer bytes than offered, so the loop goes on from where the last
    // one ended.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // A partial text shows that speech has reached the recogniser; a stop sent before that could
  // leave nothing to finalise.
  ASSERT_TRUE(p->waitForOutput([](const std::string& out) { return count(out, "partial") > 0; })) << p->outputSoFar();
  p->write("{\"action\":\"stop\"}\n");
  auto r = p->wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto all = messages(r.out);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), json({{"type", "stopped"}}));
  bool final = false;
  for (const auto& m : all) {
    if (m["type"] == "partial" || m["type"] == "final") {
      EXPECT_EQ(m["channel"], "microphone");
    }
    // One final text with something in it is enough. The words are not compared, since recognition
    // of synthetic speech need not be exact.
    if (m["type"] == "final" && !m["text"].get<std::string>().empty()) final = true;
  }
  EXPECT_TRUE(final) << r.out;
}

}  // namespace
