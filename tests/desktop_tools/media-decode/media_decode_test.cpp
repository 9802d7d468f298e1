// The media decode tool on files made here by sox and ffmpeg, run through the host stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/tool_process.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::runQuietly;
using desktop_test::runTool;
using desktop_test::TempDir;
using desktop_test::toolPath;
using desktop_test::ToolProcess;
using nlohmann::json;

// Has the decode tool turn generated sound and video files into 16 kHz mono 16-bit WAV, then
// checks its JSON answer and what is left on disk. The inputs are made once for the suite in a
// shared directory, while outputs go to a directory of each test's own. On success the reported
// size and duration, the header's fields and the file itself must agree. On failure the answer is
// the bare error, and the output path must be as it was before the request.
const std::string kTool = "orlim-quorla-media-decode";
// The whole answer is compared with this, so an added reason or detail would fail the tests.
const json kError = {{"status", "error"}};

// A file that can't be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads four bytes, lowest first, by starting at the last and shifting: 80 3E 00 00 gives 0x3E80,
// or 16000. The cast keeps bytes above 0x7F from being sign-extended into the result. The caller
// must make sure that four bytes exist at the offset.
std::uint32_t le32(const std::string& bytes, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// Exactly these three keys make a valid request; a fourth or a missing one is refused, as the
// refusal cases show.
std::string request(const fs::path& in, const fs::path& out) {
  return json{{"action", "decode"}, {"approvedPath", in.string()}, {"outputPath", out.string()}}.dump();
}

// Media made once for all tests of this program.
class MediaDecode : public testing::Test {
 protected:
  // GoogleTest calls this once, before the first test and without a fixture object, so what it
  // makes has to be reached through the static dir.
  static void SetUpTestSuite() {
    dir = new TempDir;
    auto make = [](std::vector<std::string> argv) {
      std::string out;
      EXPECT_EQ(runQuietly(argv, {{"PATH", "/usr/bin:/bin"}}, &out), 0) << argv.back() << ": " << out;
    };
    auto at = [](const char* name) { return (dir->path() / name).string(); };
    auto ff = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
      argv.insert(argv.end(), args.begin(), args.end());
      make(argv);
    };
    // Already in the tool's output form, so its samples can be compared byte for byte without
    // resampling in between.
    make({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", at("tone.wav"), "synth", "1", "sine", "440"});
    // Another rate and two channels, so files derived from it make the tool resample and mix down.
    make({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", at("stereo.wav"), "synth", "1", "sine", "440", "sine",
          "660"});
    make({"sox", at("stereo.wav"), at("stereo.aiff")});
    make({"sox", at("stereo.wav"), at("stereo.flac")});
    // The faststart flag puts the index ahead of the audio data. The broken-file test relies on
    // this to damage the data and leave the index readable.
    ff({"-i", at("stereo.wav"), "-c:a", "aac", "-movflags", "+faststart", at("stereo.m4a")});
    ff({"-i", at("stereo.wav"), "-c:a", "libmp3lame", at("stereo.mp3")});
    ff({"-i", at("stereo.wav"), "-c:a", "pcm_s16le", at("stereo.caf")});
    ff({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x64:rate=5", "-i", at("stereo.wav"), "-c:v", "mpeg4", "-c:a",
        "aac", "-shortest", at("video.mp4")});
    ff({"-i", at("video.mp4"), "-c", "copy", at("video.mov")});
    // Dropping the audio stream leaves valid containers with video alone, for the refusal cases.
    ff({"-i", at("video.mp4"), "-an", "-c", "copy", at("silent-video.mp4")});
    ff({"-i", at("video.mp4"), "-an", "-c", "copy", at("silent-video.mov")});
    // The same sound under an upper-case name, to show that the extension's case does not matter.
    fs::copy_file(at("tone.wav"), at("TONE.WAV"));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static fs::path media(const char* name) { return dir->path() / name; }

  // New for each test, as the fixture object is, while dir is shared by the whole suite.
  TempDir out;
  static TempDir* dir;
};
TempDir* MediaDecode::dir = nullptr;

TEST_F(MediaDecode, OneSecondOfSixteenKilohertzMono) {
  auto output = out.path() / "tone-out.wav";
  auto r = runTool(kTool, request(media("tone.wav"), output));
  EXPECT_EQ(r.status, 0);
  // One second is 16,000 samples of 2 bytes, or 32,000 bytes; the 44-byte header makes 32,044.
  EXPECT_EQ(
      r.onlyMessage(),
      (json{{"status", "decoded"}, {"sampleRate", 16000}, {"channels", 1}, {"durationMs", 1000}, {"bytes", 32044}}));
  EXPECT_EQ(r.err, "");
  std::string wav = read_file(output);
  ASSERT_EQ(wav.size(), 32044u);
  // The samples come through unchanged.
  std::string source = read_file(media("tone.wav"));
  // Guards the subtraction below, which is unsigned and would wrap for a shorter file. Counting
  // from the end makes the comparison independent of the length of the source's header.
  ASSERT_GE(source.size(), 32000u);
  EXPECT_EQ(wav.substr(44), source.substr(source.size() - 32000));
}

TEST_F(MediaDecode, EveryAcceptedFormatGivesAConsistentFile) {
  for (const char* name :
       {"stereo.m4a", "stereo.aiff", "stereo.mp3", "stereo.caf", "video.mp4", "video.mov", "TONE.WAV"}) {
    SCOPED_TRACE(name);
    auto output = out.path() / (std::string(name) + ".wav");
    auto r = runTool(kTool, request(media(name), output));
    ASSERT_EQ(r.status, 0) << r.out;
    json answer = r.onlyMessage();
    EXPECT_EQ(answer["status"], "decoded");
    EXPECT_EQ(answer["sampleRate"], 16000);
    EXPECT_EQ(answer["channels"], 1);
    std::uint64_t bytes = answer["bytes"].get<std::uint64_t>();
    // 16,000 samples of 2 bytes a second are 32 bytes a millisecond, so 32,044 bytes would give
    // 32,000 / 32 = 1000 ms.
    EXPECT_DOUBLE_EQ(answer["durationMs"].get<double>(), static_cast<double>(bytes - 44) / 32.0);
    EXPECT_NEAR(answer["durationMs"].get<double>(), 1000.0, 120.0);  // codecs pad their frames

    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    // Only the owner may read and write the output. The mask takes in the set-id and sticky bits
    // too, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), bytes);
    std::string wav = read_file(output);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file, so a file of 32,044 bytes says
    // 32,036. Here and at offset 40, where the length of the samples stands, the header must match
    // the finished file.
    EXPECT_EQ(le32(wav, 4), bytes - 8);
    EXPECT_EQ(le32(wav, 24), 16000u);
    EXPECT_EQ(wav[22], 1);  // mono
    EXPECT_EQ(le32(wav, 40), bytes - 44);
  }
}

// The cases share one output path and check it after each run. A leftover would also spoil later
// cases, which would then be refused for an existing output and not for their own reason.
TEST_F(MediaDecode, RefusalsLeaveNoOutput) {
  const fs::path o = out.path() / "out.wav";
  fs::path empty = out.path() / "empty.wav";
  std::ofstream(empty).close();
  fs::path huge = out.path() / "huge.wav";
  // One byte more than 256 MiB (268,435,456), made sparse so that it takes almost no disk space.
  ASSERT_EQ(runQuietly({"truncate", "-s", "268435457", huge.string()}, {{"PATH", "/usr/bin:/bin"}}), 0);
  fs::path fifo = out.path() / "fifo.wav";  // nobody writes it: opening must not wait
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path link = out.path() / "link.wav";
  // Points at a file that decodes, so the refusal is due to the link itself.
  fs::create_symlink(media("tone.wav"), link);
  // 7,201 s of 1 kHz 8-bit audio: a header and a sparse data chunk.
  fs::path long_media = out.path() / "long.wav";
  {
    // 1,000 one-byte samples a second for 7,201 seconds, one second more than two hours.
    const std::uint32_t data = 7201000;
    auto u32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
    };
    // The RIFF size is the data plus the 36 header bytes that follow that field. The short pieces
    // contain zero bytes and so need their explicit length of 4, or they would be cut and shift
    // the rest of the header.
    std::string header = "RIFF" + u32(data + 36) + "WAVEfmt " + u32(16) + std::string("\x01\x00\x01\x00", 4) +
                         u32(1000) + u32(1000) + std::string("\x01\x00\x08\x00", 4) + "data" + u32(data);
    std::ofstream(long_media, std::ios::binary) << header;
    // The temporary stream above is closed at the end of its statement, so the header is on disk
    // before the file is extended with zeros.
    fs::resize_file(long_media, 44 + data);
  }

  struct Case {
    const char* name;
    std::string input;
  };
  // FLAC content under an accepted name: the extension alone does not get a file decoded.
  fs::copy_file(media("stereo.flac"), out.path() / "flac-inside.wav");
  const std::string valid = request(media("tone.wav"), o);
  std::string oversized = valid;
  // The padding goes inside the object, before its closing brace, so the request stays valid JSON
  // and only its length, 16,385 bytes, can refuse it.
  oversized.insert(oversized.size() - 1, std::string(16385 - oversized.size(), ' '));
  const std::vector<Case> cases = {
      {"request_of_16385_bytes", oversized},
      {"endless_request", std::string(1 << 20, ' ')},
      {"fourth_key",
       json{{"action", "decode"}, {"approvedPath", media("tone.wav")}, {"outputPath", o}, {"overwrite", true}}.dump()},
      {"action_in_other_case",
       json{{"action", "Decode"}, {"approvedPath", media("tone.wav")}, {"outputPath", o}}.dump()},
      {"path_not_text", json{{"action", "decode"}, {"approvedPath", 7}, {"outputPath", o}}.dump()},
      {"missing_output", json{{"action", "decode"}, {"approvedPath", media("tone.wav")}}.dump()},
      {"not_an_object", "[]"},
      {"relative_input", request("tone.wav", o)},
      {"relative_output", request(media("tone.wav"), "out.wav")},
      {"same_paths", request(media("tone.wav"), media("tone.wav"))},
      {"flac", request(media("stereo.flac"), o)},
      {"flac_named_wav", request(out.path() / "flac-inside.wav", o)},
      {"empty_input", request(empty, o)},
      {"input_of_268435457_bytes", request(huge, o)},
      {"input_is_a_link", request(link, o)},
      {"input_is_a_directory", request(out.path(), o)},
      {"input_is_a_fifo", request(fifo, o)},
      {"7201_seconds", request(long_media, o)},
      {"mp4_without_audio", request(media("silent-video.mp4"), o)},
      {"mov_without_audio", request(media("silent-video.mov"), o)},
      {"missing_input", request(out.path() / "absent.wav", o)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTool(kTool, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.onlyMessage(), kError);
    EXPECT_EQ(r.err, "");
    // Looks at the path itself without following links, so a dangling link left there would count
    // as output too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(o)));
  }
}

TEST_F(MediaDecode, ExistingOutputIsNeverTouched) {
  fs::path existing = out.path() / "existing.wav";
  std::ofstream(existing) << "keep me";
  fs::path target = out.path() / "target.wav";
  fs::path dangling = out.path() / "dangling.wav";
  // The link's target does not exist, so a tool that followed the link would create it; the last
  // check of the test looks for that.
  fs::create_symlink(target, dangling);

  for (const fs::path& o : {existing, dangling}) {
    SCOPED_TRACE(o);
    auto r = runTool(kTool, request(media("tone.wav"), o));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.onlyMessage(), kError);
  }
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(MediaDecode, FailureAfterTheOutputExistsRemovesIt) {
  // An AAC file (its index ahead of its data) whose audio data is overwritten midway: the
  // container reads, the decoding fails after the output was created.
  fs::path broken = out.path() / "broken.m4a";
  fs::copy_file(media("stereo.m4a"), broken);
  std::string bytes = read_file(broken);
  // The tag of the container's media data box. Overwriting starts 3,000 bytes after it and covers
  // 5,000 bytes, so the first frames can still be decoded. The file's length stays the same, which
  // keeps the offsets in the index valid.
  size_t mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  ASSERT_GT(bytes.size(), mdat + 8000);
  for (size_t i = mdat + 3000; i < mdat + 8000; ++i) bytes[i] = static_cast<char>(0xFF);
  std::ofstream(broken, std::ios::binary | std::ios::trunc) << bytes;

  fs::path o = out.path() / "broken-out.wav";
  auto r = runTool(kTool, request(broken, o));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.onlyMessage(), kError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(o)));
}

// The size of `p`, or -1 while it does not exist.
std::intmax_t size_of(const fs::path& p) {
  // This form of file_size reports a missing file through ec; the other would throw while the
  // output has not been created yet.
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<std::intmax_t>(n);
}

TEST_F(MediaDecode, StoppedBySignalRemovesItsOutputAndARetryDecodes) {
  // About twenty minutes of MP3, made by repeating the frames of one second (no header
  // frame, no tag): seconds of decoding, long enough to be stopped midway.
  fs::path one = out.path() / "one.mp3";
  ASSERT_EQ(runQuietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", media("stereo.wav").string(), "-c:a",
                        "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", one.string()},
                       {{"PATH", "/usr/bin:/bin"}}),
            0);
  const std::string frames = read_file(one);
  ASSERT_FALSE(frames.empty());
  fs::path long_mp3 = out.path() / "long.mp3";
  {
    std::ofstream f(long_mp3, std::ios::binary);
    // 1,200 copies of about a second each. MP3 frames follow one another without an overall index,
    // so the joined file plays as one stream.
    for (int i = 0; i < 1200; ++i) f << frames;
  }

  const fs::path o = out.path() / "long-out.wav";
  // Both rounds use the same output path, so the second can only start decoding if the first
  // removed its file: an existing output is refused.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Started by hand because the test needs the process while it runs; runTool hands back just
    // the finished result.
    ToolProcess p({desktop_test::hostPath().string(), toolPath(kTool).string()}, {});
    p.write(request(long_mp3, o));
    p.closeInput();
    // Decoding has begun once samples follow the output's header.
    const auto deadline = std::chrono::steady_clock::now() + desktop_test::kWaitLimit;
    // Ends when more than the 44 header bytes are there or the time is up. A size of -1, for no
    // file yet, keeps it waiting as well.
    while (size_of(o) <= 44 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Without this, a signal sent before any samples were written would not test the removal of a
    // half-written file.
    ASSERT_GT(size_of(o), 44) << "the output never grew; output: " << p.outputSoFar();
    p.signal(signal);
    auto r = p.wait();
    // The stopped tool still exits by itself, with status 1 and the usual error answer, after
    // removing its output.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.onlyMessage(), kError);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(o))) << "the stopped decode left " << size_of(o) << " bytes";
  }

  // The same request to the same path now runs to its end, so neither stopped run left anything in
  // its way.
  auto r = runTool(kTool, request(long_mp3, o));
  ASSERT_EQ(r.status, 0) << r.out;
  json answer = r.onlyMessage();
  EXPECT_EQ(answer["status"], "decoded");
  EXPECT_EQ(answer["bytes"].get<std::intmax_t>(), size_of(o));
  // An MP3 frame at 44.1 kHz holds 1,152 samples, about 26.1 ms, so 40 frames make up roughly
  // 1,045 ms for each copy. The range is 1,254,000 ms give or take 72,000.
  EXPECT_NEAR(answer["durationMs"].get<double>(), 1200 * 1045.0, 1200 * 60.0);
}

// Started without the host, the tool answers a valid request with "unavailable" and status 0,
// while a malformed one still gets the error and status 1. The form of the request therefore
// counts for such a caller too.
TEST_F(MediaDecode, UntrustedCaller) {
  fs::path o = out.path() / "untrusted.wav";
  for (const auto& [input, status, answer] : std::vector<std::tuple<std::string, int, json>>{
           {request(media("tone.wav"), o), 0, {{"status", "unavailable"}}}, {R"({"action":"Decode"})", 1, kError}}) {
    ToolProcess direct({toolPath(kTool).string()}, {});
    direct.write(input);
    direct.closeInput();
    auto r = direct.wait();
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.onlyMessage(), answer);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(o)));
}

}  // namespace
