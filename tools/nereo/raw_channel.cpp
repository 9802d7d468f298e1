/*
 * Converts captured buffers to 16-bit mono PCM and stores them as numbered WAV files in a private
 * directory. create checks the directory and keeps it open, and files are then created and counted
 * through that descriptor instead of the path. append gathers converted bytes in pending_ and
 * calls flush once a segment is full; flush writes and syncs a file before emitting its event. The
 * destructor only closes the directory, so a shorter tail needs a flush from the caller.
 */
#include "raw_channel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "wav.hpp"

namespace nereo {

namespace pcm = tools::platform::pcm;

namespace {

const pcm::Format kTarget{pcm::SampleType::int16, tools::kWavSampleRate, 1, true};

// Code 0 goes with a system error number; the other codes used here leave it at 0.
std::unexpected<AudioError> failure(int code, int system_error = 0) {
  return std::unexpected(AudioError{code, system_error});
}

bool ends_with_wav(const char* name) {
  std::string_view n(name);
  return n.size() >= 4 && n.substr(n.size() - 4) == ".wav";
}

// The ".wav" entries of the open `directory`; -errno when it cannot be listed.
int count_wav_files(int directory) {
  // fdopendir takes over its descriptor and closedir closes it, so a separate one is opened to
  // keep `directory` usable.
  int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return -errno;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    int error = errno;
    ::close(listed);
    return -error;
  }
  int count = 0;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (ends_with_wav(entry->d_name)) ++count;
  }
  int error = errno;
  ::closedir(dir);
  return error ? -error : count;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, and the caller reports errno, so one is supplied.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The mask includes the setuid, setgid and sticky bits, so 01700 is refused as well as 0750.
bool private_directory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == ::getuid();
}

// The segment directory at `path`, open, when privateCaptureDirectory holds for the path and
// the open directory is the one the path named, with the same type, permissions and owner;
// -1 otherwise.
int open_private_directory(const std::string& path) {
  if (!privateCaptureDirectory(path)) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat held {
  }, named{};
  // The path could come to name another directory between the check and the open; equal device and
  // inode numbers show that both are still the same one.
  if (::fstat(fd, &held) == 0 && private_directory(held) && ::lstat(path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    return fd;
  ::close(fd);
  return -1;
}

}  // namespace

bool privateCaptureDirectory(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > 4096) return false;
  // A trailing slash leaves this empty, so such a path is refused.
  const std::string last = path.substr(path.rfind('/') + 1);
  if (last.rfind("quorla-live-", 0) != 0) return false;
  char resolved[PATH_MAX];
  // Equality with the resolved path rules out symbolic links, "." and ".." in every component.
  if (!::realpath(path.c_str(), resolved) || path != resolved) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return private_directory(st);
}

std::unique_ptr<RawChannel> RawChannel::create(std::string name, std::string directory, Emit emit) {
  int fd = open_private_directory(directory);
  if (fd < 0) return nullptr;
  return std::unique_ptr<RawChannel>(new RawChannel(std::move(name), fd, std::move(emit)));
}

RawChannel::~RawChannel() { ::close(directory_); }

std::expected<void, AudioError> RawChannel::append(const pcm::Buffer& buffer) {
  const pcm::Format& f = buffer.format;
  if (buffer.frames > 65536 || f.channels == 0 || f.channels > 32 || f.rate < 8000 || f.rate > 384000) {
    return failure(1);
  }
  // The converter is kept while the input format stays the same and replaced when it changes.
  if (!converter_ || !(converter_->input() == f)) {
    converter_ = pcm::Converter::create(f, kTarget);
    if (!converter_) return failure(2);
  }
  // The frame count is rounded up, with 64 to spare: at a target rate of 16000, 4800 frames at
  // 48000 give 1600 + 64 = 1664.
  const std::size_t capacity = (buffer.frames * kTarget.rate + f.rate - 1) / f.rate + 64;
  pcm::Buffer out;
  if (!converter_->convert(buffer, capacity, out)) return failure(3);
  if (out.planes.size() != 1 || out.planes[0].size() < out.frames * 2) return failure(3);
  pending_.insert(pending_.end(), out.planes[0].begin(),
                  out.planes[0].begin() + static_cast<std::ptrdiff_t>(out.frames * 2));
  // A failed flush keeps its bytes in pending_, so this bounds the growth when flushes go on
  // failing.
  if (pending_.size() > kMaxPendingBytes) return failure(4);
  if (pending_.size() >= kSegmentBytes) return flush();
  return {};
}

std::expected<void, AudioError> RawChannel::flush() {
  if (pending_.empty()) return {};
  const auto n = static_cast<std::int64_t>(pending_.size() / 2);
  if (frames_ + n > kMaxChannelFrames || segment_ > kMaxSegment) return failure(5);
  const std::string file = name_ + "-" + std::to_string(segment_) + ".wav";
  // Counts every ".wav" entry, not just this channel's; files taken out of the directory make room
  // again.
  int present = count_wav_files(directory_);
  if (present < 0) return failure(0, -present);
  if (present >= kMaxWavFiles) return failure(6);
  // O_EXCL means that an existing file is never overwritten; a name already present fails with
  // code 6.
  int fd = ::openat(directory_, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(6);
  const std::vector<std::uint8_t> bytes = tools::pcmWav(pending_);
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    // Saved before close and unlinkat can change it. Removing the partial file frees its name for
    // another attempt, which O_EXCL would otherwise refuse.
    int error = errno;
    ::close(fd);
    ::unlinkat(directory_, file.c_str(), 0);
    return failure(0, error);
  }
  ::close(fd);
  // Sent after the sync, so the named file is complete. Sixteen frames make a millisecond: with
  // 16000 frames before and 8000 now, the times are 1000 and 1500.
  emit_({{"type", "audio"},
         {"channel", name_},
         {"segment", segment_},
         {"file", file},
         {"frames", n},
         {"sampleRate", kTarget.rate},
         {"startMs", frames_ / 16},
         {"endMs", (frames_ + n) / 16}});
  // The state advances only after success, so a failed flush can be repeated with the same bytes,
  // segment number and start time.
  pending_.clear();
  frames_ += n;
  segment_ += 1;
  return {};
}

}  // namespace nereo
