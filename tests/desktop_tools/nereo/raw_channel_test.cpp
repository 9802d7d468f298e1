// WAV segments on a real temporary directory: the directory rule, the files and their events,
// the error codes, and format changes.
#include "raw_channel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/peers.hpp"
#include "wav.hpp"

namespace {

namespace fs = std::filesystem;
namespace pcm = tools::platform::pcm;
using nereo::RawChannel;
using nlohmann::json;

// This is also the format of the segment files, so buffers in it pass through unchanged and byte
// counts are exact: two bytes per frame.
const pcm::Format kMono16{pcm::SampleType::int16, 16000, 1, true};

// A "quorla-live-" directory with mode 0700 inside a temporary directory.
struct PrivateDir {
  // Must stay ahead of `path`, whose initialiser uses it; members are initialised in the order of
  // their declaration.
  desktop_test::TempDir parent;
  fs::path path = parent.path() / "quorla-live-test";
  // The umask decides the mode of a newly created directory, so the mode is set explicitly
  // afterwards. With any group or other bits left, such as 0755, the channel would refuse the
  // directory.
  PrivateDir() {
    fs::create_directory(path);
    ::chmod(path.c_str(), 0700);
  }
};

// A file that can't be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, so 00 7D 00 00 becomes 0x7D00, which is 32000. The cast keeps
  // bytes from 0x80 up from being sign-extended where char is signed. The caller makes sure that
  // four bytes exist from `at`.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// `frames` frames of 16 kHz mono s16 counting up from `first`.
pcm::Buffer ramp(std::size_t frames, std::int16_t first = 0) {
  pcm::Buffer b = pcm::Buffer::silence(kMono16, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The count starts again after 1000 frames, which keeps the values within 16 bits for long
    // buffers too.
    auto v = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i % 1000));
    std::memcpy(b.planes[0].data() + 2 * i, &v, 2);
  }
  return b;
}

// The member order matters: the channel is created last because it needs the directory and its
// callback writes to `events`. The callback holds `this`, so the object must stay where it was
// built. `channel` is null when the directory is refused.
struct Channel {
  PrivateDir dir;
  std::vector<json> events;
  std::unique_ptr<RawChannel> channel =
      RawChannel::create("microphone", dir.path.string(), [this](const json& e) { events.push_back(e); });
};

TEST(RawChannel, TenSecondsMakeTheFirstFileWithItsHeaderAndEvent) {
  Channel c;
  ASSERT_NE(c.channel, nullptr);
  std::string samples;
  // 160 buffers of 1,000 frames are 160,000 frames, ten seconds at 16 kHz. Each buffer starts one
  // higher than the last, so a lost or swapped buffer shows when the file is compared.
  for (int i = 0; i < 160; ++i) {
    pcm::Buffer b = ramp(1000, static_cast<std::int16_t>(i));
    samples.append(reinterpret_cast<const char*>(b.planes[0].data()), b.planes[0].size());
    ASSERT_TRUE(c.channel->append(b).has_value()) << i;
    // Nothing is written before ten seconds are full. The last append then writes the file by
    // itself, without a flush.
    if (i < 159) {
      EXPECT_TRUE(c.events.empty()) << i;
    }
  }
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0], json({{"type", "audio"},
                               {"channel", "microphone"},
                               {"segment", 0},
                               {"file", "microphone-0.wav"},
                               {"frames", 160000},
                               {"sampleRate", 16000},
                               {"startMs", 0},
                               {"endMs", 10000}}));
  EXPECT_EQ(c.channel->pendingBytes(), 0u);

  const fs::path file = c.dir.path / "microphone-0.wav";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with the set-id and sticky
  // bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string bytes = read_file(file);
  // 44 bytes of header and 160,000 frames of two bytes.
  ASSERT_EQ(bytes.size(), 320044u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own field and the tag before it: 320,044 less 8.
  EXPECT_EQ(le32(bytes, 4), 320036u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(bytes, 24), 16000u);
  // Bytes per second: 16,000 frames of one channel with two bytes each.
  EXPECT_EQ(le32(bytes, 28), 32000u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(le32(bytes, 40), 320000u);
  EXPECT_EQ(bytes.substr(44), samples) << "16 kHz mono 16-bit passes through unchanged";

  // The next segment carries on the channel's time and number.
  ASSERT_TRUE(c.channel->append(ramp(800)).has_value());
  // 800 frames are 50 ms, far less than a full segment; the flush writes them anyway, so this
  // segment ends at 10,050 ms.
  ASSERT_TRUE(c.channel->flush().has_value());
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[1]["file"], "microphone-1.wav");
  EXPECT_EQ(c.events[1]["startMs"], 10000);
  EXPECT_EQ(c.events[1]["endMs"], 10050);
  EXPECT_EQ(read_file(c.dir.path / "microphone-1.wav").size(), 44u + 1600u);

  // Nothing pending: no file and no event.
  ASSERT_TRUE(c.channel->flush().has_value());
  EXPECT_EQ(c.events.size(), 2u);
}

TEST(RawChannel, WavHeaderOfAnEmptyAndAShortFile) {
  std::vector<std::uint8_t> two = {0x01, 0x02};
  auto wav = tools::pcmWav(two);
  // Numbers are little-endian: 0x80 0x3E is 16,000 and 0x00 0x7D is 32,000. The RIFF size is 36
  // bytes of header after that field plus the 2 bytes of data, which gives 38.
  const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 38, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                     ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D,
                                     0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  2,    0,   0,   0};
  ASSERT_EQ(wav.size(), 46u);
  EXPECT_EQ(std::memcmp(wav.data(), expected, 44), 0);
  EXPECT_EQ(wav[44], 0x01);
  // No samples still make a complete header, with no data behind it.
  EXPECT_EQ(tools::pcmWav({}).size(), 44u);
}

TEST(RawChannel, ErrorCodes) {
  struct Case {
    const char* name;
    pcm::Format format;
    std::size_t frames;
    int code;
  };
  // The rates and the frame count lie one step outside what is accepted: the part below gets 8,000
  // Hz and 65,536 frames past this check.
  const Case cases[] = {
      {"7,999 Hz", {pcm::SampleType::int16, 7999, 1, true}, 100, 1},
      {"384,001 Hz", {pcm::SampleType::int16, 384001, 1, true}, 100, 1},
      {"33 channels", {pcm::SampleType::float32, 48000, 33, true}, 100, 1},
      {"no channel", {pcm::SampleType::float32, 48000, 0, true}, 100, 1},
      {"65,537 frames", kMono16, 65537, 1},
  };
  for (const auto& k : cases) {
    // A new channel for each case, so that nothing pending from one can influence the next.
    Channel c;
    auto r = c.channel->append(pcm::Buffer::silence(k.format, k.frames));
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().code, k.code) << k.name;
  }
  {
    // 8 kHz doubles on the way to 16 kHz: 65,536 frames more on top of 300,000 pending bytes.
    Channel c;
    // 65,536 + 65,536 + 18,928 frames are 150,000, or 300,000 bytes. That stays below the 320,000
    // at which a segment would be written.
    ASSERT_TRUE(c.channel->append(ramp(65536)).has_value());
    ASSERT_TRUE(c.channel->append(ramp(65536)).has_value());
    ASSERT_TRUE(c.channel->append(ramp(18928)).has_value());
    ASSERT_EQ(c.channel->pendingBytes(), 300000u);
    // 65,536 frames at 8 kHz become about 131,072 at 16 kHz, some 262,000 bytes more. The buffer
    // is refused as a whole: no segment is written first to make room, although there would be
    // enough for one.
    auto r = c.channel->append(pcm::Buffer::silence({pcm::SampleType::int16, 8000, 1, true}, 65536));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, 4);
    EXPECT_TRUE(c.events.empty());
  }
}

TEST(RawChannel, FlushRefusesWhenTenWavFilesArePresentOrTheNameIsTaken) {
  {
    Channel c;
    // The content is not audio; the ending of the name is enough to make a file count.
    for (int i = 0; i < 10; ++i) std::ofstream(c.dir.path / ("other-" + std::to_string(i) + ".wav")) << "x";
    std::ofstream(c.dir.path / "notes.WAV") << "x";
    ASSERT_TRUE(c.channel->append(ramp(100)).has_value());
    auto r = c.channel->flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, 6);
    // 100 frames of two bytes are still held after the refusal.
    EXPECT_EQ(c.channel->pendingBytes(), 200u) << "nothing is dropped";
    EXPECT_TRUE(c.events.empty());
  }
  {
    Channel c;
    // The files are counted before the new one is added, so nine pass and the new segment becomes
    // the tenth.
    for (int i = 0; i < 9; ++i) std::ofstream(c.dir.path / ("other-" + std::to_string(i) + ".wav")) << "x";
    ASSERT_TRUE(c.channel->append(ramp(100)).has_value());
    EXPECT_TRUE(c.channel->flush().has_value()) << "nine files leave room for one";
  }
  {
    Channel c;
    // The channel's first segment would get this very name. It is refused with the same code as a
    // full directory, and the existing file is neither replaced nor written to.
    std::ofstream(c.dir.path / "microphone-0.wav") << "someone else's";
    ASSERT_TRUE(c.channel->append(ramp(100)).has_value());
    auto r = c.channel->flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, 6);
    EXPECT_EQ(read_file(c.dir.path / "microphone-0.wav"), "someone else's");
  }
}

// The directory is held from the start: renaming it and putting a link to another directory
// in its place sends later segments into the directory that was checked, never the link's.
TEST(RawChannel, SegmentsStayInTheCheckedDirectoryWhenItIsSwappedForALink) {
  Channel c;
  ASSERT_NE(c.channel, nullptr);
  ASSERT_TRUE(c.channel->append(ramp(100)).has_value());
  ASSERT_TRUE(c.channel->flush().has_value());
  const fs::path moved = c.dir.parent.path() / "moved";
  const fs::path elsewhere = c.dir.parent.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // The old path is free after the rename, so the link can take exactly the name the channel was
  // created with.
  fs::rename(c.dir.path, moved);
  fs::create_directory_symlink(elsewhere, c.dir.path);

  ASSERT_TRUE(c.channel->append(ramp(100)).has_value());
  ASSERT_TRUE(c.channel->flush().has_value());
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "a segment went through the link";
  EXPECT_TRUE(fs::exists(moved / "microphone-0.wav"));
  EXPECT_TRUE(fs::exists(moved / "microphone-1.wav"));
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[1]["file"], "microphone-1.wav");

  // Ten ".wav" files behind the link do not count; ten in the held directory do.
  for (int i = 0; i < 10; ++i) std::ofstream(elsewhere / ("other-" + std::to_string(i) + ".wav")) << "x";
  ASSERT_TRUE(c.channel->append(ramp(100)).has_value());
  ASSERT_TRUE(c.channel->flush().has_value());
  // The held directory has three segments by now, numbers 0 to 2, so seven more files make ten and
  // the next flush is refused.
  for (int i = 0; i < 7; ++i) std::ofstream(moved / ("other-" + std::to_string(i) + ".wav")) << "x";
  ASSERT_TRUE(c.channel->append(ramp(100)).has_value());
  auto r = c.channel->flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 6);
  // Segment 2 was written and segment 3 was refused; neither may turn up behind the link.
  EXPECT_FALSE(fs::exists(elsewhere / "microphone-2.wav"));
  EXPECT_FALSE(fs::exists(elsewhere / "microphone-3.wav"));
}

TEST(RawChannel, AcceptsStereoFloatAndMono16WithANewConverterPerFormat) {
  Channel c;
  const pcm::Format stereo{pcm::SampleType::float32, 48000, 2, true};
  ASSERT_TRUE(c.channel->append(pcm::Buffer::silence(stereo, 4800)).has_value());
  // Kept to compare addresses: a second buffer of the same format must not replace the converter,
  // as a new one would start without what the resampler still holds.
  const auto* first = c.channel->converter();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->input(), stereo);
  ASSERT_TRUE(c.channel->append(pcm::Buffer::silence(stereo, 4800)).has_value());
  EXPECT_EQ(c.channel->converter(), first) << "the same format keeps its converter";
  ASSERT_TRUE(c.channel->append(ramp(1600)).has_value());
  ASSERT_NE(c.channel->converter(), nullptr);
  // The format is checked and not the address, because a new converter may be given the memory of
  // one that was freed.
  EXPECT_EQ(c.channel->converter()->input(), kMono16);
  // Differs from `stereo` in its rate and in having one plane per channel.
  const pcm::Format planar{pcm::SampleType::float32, 44100, 2, false};
  ASSERT_TRUE(c.channel->append(pcm::Buffer::silence(planar, 4410)).has_value());
  EXPECT_EQ(c.channel->converter()->input(), planar);
  // About 0.2 s + 0.1 s + 0.1 s at 16 kHz, less what the resampler still holds.
  EXPECT_GT(c.channel->pendingBytes(), 2u * 6000u);
  // 9,600 frames at 48 kHz give 3,200, then come 1,600 unchanged and 4,410 at 44.1 kHz give 1,600:
  // 6,400 frames of two bytes at most. The lower bound allows up to 400 frames to be still inside
  // the resamplers.
  EXPECT_LE(c.channel->pendingBytes(), 2u * 6400u);
}

TEST(PrivateCaptureDirectory, AcceptsOnlyAnOwnPrivateDirectoryNamedAsAgreed) {
  desktop_test::TempDir tmp;
  // The one directory that meets every rule. Those below break a single rule each, so a wrong
  // answer points to the rule concerned.
  const fs::path good = tmp.path() / "quorla-live-ok";
  fs::create_directory(good);
  ::chmod(good.c_str(), 0700);
  const fs::path open = tmp.path() / "quorla-live-open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  const fs::path named = tmp.path() / "captures";
  fs::create_directory(named);
  ::chmod(named.c_str(), 0700);
  // Leads to the good directory, so the link itself must be the reason for the refusal.
  const fs::path link = tmp.path() / "quorla-live-link";
  fs::create_directory_symlink(good, link);
  // Has the right name and mode but is a regular file.
  const fs::path file = tmp.path() / "quorla-live-file";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0700);

  struct Case {
    std::string path;
    bool accepted;
  };
  const std::string g = good.string();
  // Several entries are other spellings of the good directory: a slash at the end, a doubled
  // slash, "/./" and a relative path. They are refused because the path must be absolute and
  // already in its plain form, even where it leads to the right place.
  const Case cases[] = {
      {g, true},
      {g + "/", false},
      {tmp.path().string() + "//quorla-live-ok", false},
      {tmp.path().string() + "/./quorla-live-ok", false},
      {(tmp.path() / "x" / ".." / "quorla-live-ok").string(), false},
      {link.string(), false},
      {open.string(), false},
      {named.string(), false},
      {file.string(), false},
      {(tmp.path() / "quorla-live-missing").string(), false},
      {fs::relative(good, fs::current_path()).string(), false},
      {"", false},
      {"/" + std::string(4096, 'a') + "/quorla-live-x", false},
  };
  for (const auto& k : cases) EXPECT_EQ(nereo::privateCaptureDirectory(k.path), k.accepted) << k.path;
  // Creating a channel applies the same rule and answers with null.
  EXPECT_EQ(RawChannel::create("system", link.string(), [](const json&) {}), nullptr);
}

TEST(PrivateCaptureDirectory, RefusesAnotherOwnersDirectory) {
  // Giving a file away needs privileges, so the test is skipped for ordinary users.
  if (::getuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  desktop_test::TempDir tmp;
  const fs::path theirs = tmp.path() / "quorla-live-theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  // Name and mode stay correct, and root could still enter the directory, so the owner is the only
  // thing left to refuse it for.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(nereo::privateCaptureDirectory(theirs.string()));
}

}  // namespace
