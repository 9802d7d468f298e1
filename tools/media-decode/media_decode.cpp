// orlim-quorla-media-decode: turns one approved audio or video file into a 16 kHz mono 16-bit
// WAV file. One JSON request on standard input, one JSON line on standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <expected>
#include <string>

#include "bounded_input.hpp"
#include "caller_check.hpp"
#include "emit.hpp"
#include "json.hpp"
#include "media_reader.hpp"
#include "wav.hpp"

namespace {

using nlohmann::json;
namespace media = tools::platform::media;

constexpr size_t kMaxRequestBytes = 16384;
constexpr size_t kMaxAnswerBytes = 2048;
constexpr size_t kMaxPathBytes = 4096;
constexpr off_t kMaxInputBytes = 268435456;
constexpr double kMaxDurationSeconds = 7200;
constexpr size_t kMaxBlockBytes = 4194304;
constexpr std::uint64_t kMaxDecodedBytes = 230400000;

constexpr std::array<std::string_view, 8> kExtensions = {"wav", "aif", "aiff", "caf", "mp3", "m4a", "mp4", "mov"};

// The request bytes, as read.
std::string mediaInputBytes;

enum class MediaDecodeError { invalid, unsupported, limit, platform, stopped };

// Set by SIGTERM or SIGINT once the decode has begun: the decode stops at its next block.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

// From here on SIGTERM and SIGINT stop the decode, which fails as any failure does and
// removes its output, instead of ending the process with the output half written.
void stopOnTerminationSignals() {
  struct sigaction action {};
  action.sa_handler = requestStop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool trustedMediaCaller() { return tools::trustedQuorlaCaller(); }

// Writes one answer and its line feed; an answer that cannot be serialised or is too long is
// not written.
void emitMedia(const json& answer) {
  auto line = tools::serialise(answer);
  if (!line || line->size() > kMaxAnswerBytes) return;
  tools::emitTo(STDOUT_FILENO, answer);
}

[[noreturn]] void fail() {
  emitMedia({{"status", "error"}});
  tools::exitProcess(1);
}

// The file name's extension in lower case; "" when it has none.
std::string lowerExtension(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return ext;
}

bool writeAll(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The output file, created by this process: removed at the end unless kept, and only while
// its path still names the file that was created.
class OutputFile {
 public:
  OutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~OutputFile() {
    if (keep_) return;
    struct stat mine {
    }, named{};
    bool same = ::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
                mine.st_ino == named.st_ino;
    if (same) ::unlink(path_.c_str());
    ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int fd() const { return fd_; }
  void keep() {
    keep_ = true;
    ::close(fd_);
  }

 private:
  std::string path_;
  int fd_;
  bool keep_ = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<json, MediaDecodeError> decodeMediaFile(const std::string& approved_path,
                                                      const std::string& output_path) {
  using E = MediaDecodeError;
  // 1. The path pair.
  if (approved_path.empty() || approved_path[0] != '/' || output_path.empty() || output_path[0] != '/')
    return std::unexpected(E::invalid);
  if (approved_path == output_path) return std::unexpected(E::invalid);
  if (approved_path.size() > kMaxPathBytes || output_path.size() > kMaxPathBytes) return std::unexpected(E::invalid);
  if (approved_path.find('\0') != std::string::npos || output_path.find('\0') != std::string::npos)
    return std::unexpected(E::invalid);

  // 2. The extension.
  const std::string extension = lowerExtension(approved_path);
  if (std::find(kExtensions.begin(), kExtensions.end(), extension) == kExtensions.end())
    return std::unexpected(E::unsupported);

  // 3. The input, opened once (no link followed, no FIFO waited for), judged by its own
  // descriptor; nothing may exist at the output path.
  Descriptor input(::open(approved_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (input.get() < 0) return std::unexpected(errno == ELOOP ? E::limit : E::platform);
  struct stat st {};
  if (::fstat(input.get(), &st) != 0) return std::unexpected(E::platform);
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxInputBytes) return std::unexpected(E::limit);
  struct stat existing {};
  if (::lstat(output_path.c_str(), &existing) == 0 || errno != ENOENT) return std::unexpected(E::limit);

  // 4. and 5. The media and its length.
  auto reader = media::MediaReader::open(input.get(), extension);
  if (!reader) return std::unexpected(E::unsupported);
  auto seconds = (*reader)->durationSeconds();
  if (!seconds || !(*seconds > 0) || *seconds > kMaxDurationSeconds) return std::unexpected(E::limit);

  // 6. and 7. The first audio track and its conversion.
  if (auto selected = (*reader)->selectFirstAudio(); !selected) {
    return std::unexpected(selected.error() == media::ReadError::no_audio ? E::limit : E::unsupported);
  }

  // 8. The output, created here and nowhere else, holding the header for no data yet.
  if (stopRequested) return std::unexpected(E::stopped);
  int out_fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return std::unexpected(E::invalid);
  OutputFile output(output_path, out_fd);
  if (::fchmod(out_fd, 0600) != 0) return std::unexpected(E::invalid);
  auto empty_header = tools::wavHeader(0);
  if (!writeAll(out_fd, empty_header.data(), empty_header.size())) return std::unexpected(E::invalid);

  // 13. The blocks, appended after the header.
  std::uint64_t total = 0;
  for (;;) {
    auto block = (*reader)->next();
    if (!block) return std::unexpected(E::unsupported);
    if (!*block) break;
    const auto& bytes = **block;
    if (bytes.size() > kMaxBlockBytes || total + bytes.size() > kMaxDecodedBytes) return std::unexpected(E::limit);
    if (!bytes.empty() && !writeAll(out_fd, bytes.data(), bytes.size())) return std::unexpected(E::platform);
    total += bytes.size();
    if (stopRequested) return std::unexpected(E::stopped);
  }

  // 14. and 15. A complete, non-empty, whole-sample result gets its final header.
  if (total < 1 || total % 2 != 0) return std::unexpected(E::unsupported);
  auto header = tools::wavHeader(static_cast<std::uint32_t>(total));
  if (::pwrite(out_fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
    return std::unexpected(E::platform);
  if (::fsync(out_fd) != 0) return std::unexpected(E::platform);
  if (stopRequested) return std::unexpected(E::stopped);

  // 16. and 17.
  json duration = total % 32 == 0 ? json(total / 32) : json(static_cast<double>(total) / 32.0);
  output.keep();
  return json{{"status", "decoded"},
              {"sampleRate", 16000},
              {"channels", 1},
              {"durationMs", duration},
              {"bytes", total + tools::kWavHeaderBytes}};
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);

  // 1. and 2. The request, at most its limit.
  auto bytes = tools::readBoundedInput(STDIN_FILENO, kMaxRequestBytes);
  if (!bytes) fail();
  mediaInputBytes = std::move(*bytes);

  // 3. to 5. Its form.
  json request = json::parse(mediaInputBytes, nullptr, false);
  if (request.is_discarded() || !request.is_object()) fail();
  for (const auto& [key, value] : request.items()) {
    if (key != "action" && key != "approvedPath" && key != "outputPath") fail();
  }
  auto text = [&request](const char* key) { return request.contains(key) && request[key].is_string(); };
  if (!text("action") || request["action"] != "decode" || !text("approvedPath") || !text("outputPath")) fail();

  // 6. The caller.
  if (!trustedMediaCaller()) {
    emitMedia({{"status", "unavailable"}});
    tools::exitProcess(0);
  }

  // 7. The decode.
  stopOnTerminationSignals();
  auto answer = decodeMediaFile(request["approvedPath"].get<std::string>(), request["outputPath"].get<std::string>());
  if (!answer) fail();
  emitMedia(*answer);
  tools::exitProcess(0);
}
