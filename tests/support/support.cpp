#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "domain/percent.hpp"
#include "support/builders.hpp"
#include "support/forms.hpp"
#include "support/wait.hpp"
#include "top/boot.hpp"

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("tallyroom-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tallyroom_bin() { return TALLYROOM_BIN; }

namespace {

// A null-terminated array of C strings for posix_spawn (argv or envp), owning its strings. Neither
// copied nor moved, so that the pointers stay valid.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
  }
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

// The environment of a started `tallyroom`: PATH and `env`, nothing else.
CStrings clean_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> items;
  if (const char* path = std::getenv("PATH")) items.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : env) items.push_back(k + "=" + v);
  return CStrings(std::move(items));
}

// Starts `command` (its first word the program's path) in the clean environment with `env`: its
// standard input /dev/null, its output on the descriptor `out`, its errors in the file `err`. Its
// pid, or nothing when it could not start.
std::optional<pid_t> spawn(std::vector<std::string> command, const std::map<std::string, std::string>& env, int out,
                           const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  CStrings argv(std::move(command));
  CStrings envp = clean_environment(env);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv.data()[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

// `tallyroom` and its arguments, as a command.
std::vector<std::string> tallyroom_command(const std::vector<std::string>& args) {
  std::vector<std::string> command{tallyroom_bin()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot read the mode of " << p;
    return 0;
  }
  return st.st_mode & 07777;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

std::uint16_t unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::uint16_t port_in_log(std::string_view log, std::string_view line) {
  const std::size_t at = log.find(line);
  if (at == std::string_view::npos) return 0;
  const std::size_t from = at + line.size();
  const std::size_t end = log.find_first_of("' \t\r\n", from);
  if (end == std::string_view::npos) return 0;  // still being written
  const std::size_t colon = log.rfind(':', end);
  if (colon == std::string_view::npos || colon < from || end - colon < 2 || end - colon > 6) return 0;
  unsigned long port = 0;
  for (std::size_t i = colon + 1; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(log[i]))) return 0;
    port = port * 10 + static_cast<unsigned long>(log[i] - '0');
  }
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// ---- S3rver ----

S3rver::S3rver(const std::filesystem::path& dir, const std::string& bucket) {
  std::string script = std::string(TALLYROOM_SOURCE_DIR) + "/tests/node_modules/s3rver/bin/s3rver.js";
  if (!std::filesystem::exists(script)) {
    error_ = "s3rver is not installed: run scripts/install-test-peers";
    return;
  }
  // The legacy provider gives Node the DES cipher that s3rver's listing continuation tokens use.
  CStrings argv({"node", "--openssl-legacy-provider", script, "-d", dir.string(), "-a", "127.0.0.1", "-p", "0",
                 "--configure-bucket", bucket, "--silent"});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "s3rver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = "node could not be started";
    return;
  }
  pid_ = pid;
  bool exited = false;
  auto listening = eventually(
      [&] {
        int status = 0;
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (exited) return true;
        // Its own port, of the system's choosing, is written once it listens.
        port_ = port_in_log(read_file(dir / "s3rver.log"), "S3rver listening on ");
        return port_ != 0 && accepts();
      },
      "s3rver to say where it listens and accept connections there",
      [&] { return "its log: " + read_file(dir / "s3rver.log"); });
  if (exited) {
    pid_ = 0;
    error_ = "s3rver exited: " + read_file(dir / "s3rver.log");
  } else if (!listening) {
    error_ = listening.message();
  }
}

S3rver::~S3rver() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool S3rver::accepts() const { return loopback_accepts(port_); }

bool loopback_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A peer that listens but does not accept yet (a Python server still starting, whose queue of
  // connections is five long) fills its queue with these tries; past that a connect waits out
  // the kernel's retries of its handshake, two minutes. Each try waits a moment instead.
  const timeval moment{.tv_sec = 0, .tv_usec = 250000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &moment, sizeof moment);
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

RunResult run_tallyroom(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  TempDir io;
  auto out_path = io.path() / "out";
  auto err_path = io.path() / "err";
  RunResult r;
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return r;
  const std::optional<pid_t> pid = spawn(tallyroom_command(args), env, out, err_path);
  ::close(out);
  if (!pid) return r;
  int status = 0;
  waitpid(*pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

RunningCommand::RunningCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const int out = ::open((io_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  if (const std::optional<pid_t> pid = spawn(tallyroom_command(args), env, out, io_.path() / "err")) pid_ = *pid;
  ::close(out);
}

RunningCommand::~RunningCommand() { kill(); }

bool RunningCommand::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

void RunningCommand::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RunningCommand::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RunningCommand::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string RunningCommand::out() const { return read_file(io_.path() / "out"); }

std::string RunningCommand::err() const { return read_file(io_.path() / "err"); }

RunResult run_tallyroom_held(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const std::function<void(int pid)>& at_first_write) {
  RunResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  // Filled to the brim, then blocking again for the command's write.
  std::size_t filled = 0;
  const std::string block(4096, 'x');
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::write(out[1], block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(out[1], F_SETFL, 0);

  TempDir io;
  const auto err_path = io.path() / "err";
  const std::optional<pid_t> spawned = spawn(tallyroom_command(args), env, out[1], err_path);
  ::close(out[1]);
  if (!spawned) {
    ::close(out[0]);
    return r;
  }
  const pid_t pid = *spawned;

  // The kernel tells where a process sleeps: in a pipe's write, once it writes its first bytes.
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  auto writing = [&] {
    std::ifstream in(wchan);
    std::string where;
    return std::getline(in, where) && where.find("pipe_write") != std::string::npos;
  };
  auto ended = [&] {
    return !std::filesystem::exists(wchan) ||
           read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
  };
  if (eventually([&] { return writing() || ended(); }, "the command's first write") && writing()) at_first_write(pid);

  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = all.size() > filled ? all.substr(filled) : std::string();
  r.err = read_file(err_path);
  return r;
}

RunResult run_program(const std::vector<std::string>& args) {
  TempDir io;
  auto out_path = io.path() / "out";
  auto err_path = io.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  CStrings argv(args);
  pid_t pid = 0;
  RunResult r;
  int rc = posix_spawnp(&pid, argv.data()[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// ---- ServerProcess ----

namespace {

using Clock = std::chrono::steady_clock;

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

ServerProcess::ServerProcess(const std::map<std::string, std::string>& extra, std::optional<unsigned> descriptors) {
  std::map<std::string, std::string> env{
      {"TALLYROOM_BIND", "127.0.0.1:0"},
      {"TALLYROOM_DATA_DIR", data_dir().string()},
      {"TALLYROOM_WORKER", "0"},
  };
  for (const auto& [k, v] : extra) env[k] = v;

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // prlimit(1) sets the limit and then runs the server in its place, under the same pid.
  std::vector<std::string> command = tallyroom_command({"serve"});
  if (descriptors) {
    const std::string n = std::to_string(*descriptors);
    command.insert(command.begin(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"});
  }
  const std::optional<pid_t> pid = spawn(std::move(command), env, out[1], dir_.path() / "stderr");
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    throw std::runtime_error("cannot start tallyroom serve");
  }
  pid_ = *pid;
  out_fd_ = out[0];
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  reader_ = std::thread([this] { read_output(); });

  auto line = wait_for_line([](std::string_view l) { return l.starts_with("Tallyroom em http://"); });
  if (!line) {
    ::kill(pid_, SIGKILL);
    throw std::runtime_error("tallyroom serve did not print \"Tallyroom em http://...\" within " +
                             std::to_string(kWaitLimit.count()) + " s; " + describe());
  }
  url_ = line->substr(std::string_view("Tallyroom em ").size());
  port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

ServerProcess::~ServerProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ServerProcess::read_output() {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  changed_.notify_all();
}

std::vector<std::string> ServerProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<std::string> ServerProcess::wait_for_line(const std::function<bool(std::string_view)>& pred,
                                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  auto deadline = Clock::now() + limit;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (pred(lines_[seen])) return lines_[seen];
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; seen < lines_.size(); ++seen)
        if (pred(lines_[seen])) return lines_[seen];
      return std::nullopt;
    }
  }
}

std::string ServerProcess::err() const { return read_file(dir_.path() / "stderr"); }

namespace {

// What a running process's descriptors are, by kind ("socket 12, anon_inode:[eventpoll] 4, ..."),
// with every file named.
std::string descriptors_of(int pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec) continue;
    if (target.starts_with("socket:")) target = "socket";
    else if (target.starts_with("pipe:")) target = "pipe";
    ++kinds[target];
  }
  if (ec) return "unknown (" + ec.message() + ")";
  int total = 0;
  std::string out;
  for (const auto& [kind, n] : kinds) {
    total += n;
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", kind, n);
  }
  return fmt::format("{}: {}", total, out);
}

}  // namespace

std::string ServerProcess::describe() const {
  std::string out = "standard output:";
  for (const auto& line : lines()) out += "\n  " + line;
  out += "\nstandard error:\n" + err();
  if (!exited_ && pid_ > 0) out += "\ndescriptors " + descriptors_of(pid_);
  return out;
}

int ServerProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return -1;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  exited_ = true;
  status_ = decode_status(status);
  return status_;
}

int ServerProcess::interrupt(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  ::kill(pid_, SIGINT);
  return wait_exit(limit);
}

// ---- HTTP client ----

namespace {

size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t collect_header(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<HeaderList*>(out);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a 100 Continue came first
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers->emplace_back(lower_ascii(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == name) out.push_back(v);
  return out;
}

std::optional<std::string> HttpResponse::cookie(std::string_view name) const {
  for (const auto& line : all("set-cookie")) {
    std::string_view pair = std::string_view(line).substr(0, line.find(';'));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

HttpResponse http_call(const std::string& base_url, const HttpRequest& request) {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  HttpResponse response;
  CURL* curl = curl_easy_init();
  std::string url = base_url + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!request.from.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + request.from).c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(patient(std::chrono::seconds(30)).count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* list = nullptr;
  bool has_type = false, has_expect = false;
  for (const auto& [k, v] : request.headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
    has_type = has_type || lower_ascii(k) == "content-type";
    has_expect = has_expect || lower_ascii(k) == "expect";
  }
  if (request.body && !has_type) list = curl_slist_append(list, "Content-Type:");
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  } else {
    response.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return response;
}

HttpResponse http_get(const std::string& base_url, const std::string& path, const HeaderList& headers) {
  return http_call(base_url, HttpRequest{"GET", path, headers, std::nullopt});
}

HttpResponse http_post_form(const std::string& base_url, const std::string& path, const std::string& body,
                            const HeaderList& headers) {
  HeaderList all{{"Content-Type", "application/x-www-form-urlencoded"}};
  all.insert(all.end(), headers.begin(), headers.end());
  return http_call(base_url, HttpRequest{"POST", path, all, body});
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += domain::percent::form_encode(k) + "=" + domain::percent::form_encode(v);
  }
  return out;
}

// ---- RawConnection ----

RawConnection::RawConnection(std::uint16_t port, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  sockaddr_in addr = loopback(port);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RawConnection> sending(std::uint16_t port, std::string_view request, const char* from) {
  auto c = std::make_unique<RawConnection>(port, from);
  if (!c->send(request)) return nullptr;
  return c;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<long> RawConnection::receive_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) ended_ = true;
    return n;
  }
}

std::optional<std::string> RawConnection::read_response(std::chrono::milliseconds limit) {
  return read_answer(limit, true);
}

std::optional<std::string> RawConnection::read_head_response(std::chrono::milliseconds limit) {
  return read_answer(limit, false);
}

std::optional<std::string> RawConnection::read_answer(std::chrono::milliseconds limit, bool with_body) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = lower_ascii(buffer_.substr(0, end));
      std::size_t length = 0;
      auto cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos && with_body) length = std::stoul(head.substr(cl + 17));
      if (buffer_.size() >= end + 4 + length) {
        std::string out = buffer_.substr(0, end + 4 + length);
        buffer_.erase(0, end + 4 + length);
        return out;
      }
    }
    auto n = receive_until(deadline);
    if (!n || *n <= 0) return std::nullopt;
  }
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto n = receive_until(deadline);
    if (!n) return false;
    if (*n == 0 || (*n < 0 && errno == ECONNRESET)) return true;
  }
}

}  // namespace testsupport

namespace testsupport {

Config default_config(const std::filesystem::path& data_dir) {
  auto c = Config::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    if (name == "TALLYROOM_DATA_DIR") return data_dir.string();
    return std::nullopt;
  });
  return *c;
}

TestApp::TestApp(Config config, Context::With with) : TestApp(std::move(config), with, Context::Sizes{}) {}

TestApp::TestApp(Config config, Context::With with, Context::Sizes sizes, const Adjust& adjust)
    : context(std::make_shared<Context>(with, sizes)), config_(std::move(config)) {
  using namespace std::chrono;
  if (config_.data_dir.empty()) config_ = default_config(dir.path());
  clock = std::make_shared<ManualClock>(sys_days{year{2025} / 3 / 4} + hours{12});
  make(adjust, true);
}

void TestApp::make(const Adjust& adjust, bool migrate) {
  auto conn = db::open(config_.data_dir / "tallyroom.sqlite");
  if (!conn) throw std::runtime_error(conn.error().detail());
  if (migrate)
    if (auto m = db::migrate(*conn, std::chrono::system_clock::now()); !m) throw std::runtime_error(m.error().detail());
  crypto::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  outbound::Outbound outbound = boot::outbound(*context);
  const outbound::HttpClient client = outbound.client();
  providers::calendar::CalendarSettings calendar{
      providers::calendar::GoogleCalendar{config_.google_auth_url, config_.google_token_url, config_.google_api_base,
                                          config_.public_url + "/oauth/google/callback", std::nullopt, std::nullopt,
                                          config_.calendar_timeout, client},
      providers::calendar::MicrosoftCalendar{config_.microsoft_authority, config_.microsoft_graph_base,
                                             config_.public_url + "/oauth/microsoft/callback", std::nullopt,
                                             std::nullopt, config_.calendar_timeout, client},
      std::nullopt,
      std::chrono::seconds(15),
      false,
      true,
  };
  AppParts parts{
      .outbound = std::move(outbound),
      .config = config_,
      .conn = std::move(*conn),
      .clock = clock,
      .key = key,
      .storage = providers::storage::LocalStore(config_.data_dir / "objects"),
      .speech = std::make_shared<providers::speech::FakeSpeech>(),
      .llm = std::make_shared<providers::llm::FakeLlm>(),
      .calendar = std::move(calendar),
  };
  boot::make_caches(parts);
  if (adjust) adjust(parts);
  app = std::make_shared<App>(*context, std::move(parts));
}

void TestApp::remake(const Adjust& adjust) {
  app.reset();
  make(adjust, false);
}

TestApp::~TestApp() {
  if (context->has_runtime()) context->runtime().end_fibers();
  app.reset();
}

// ---- a person using a running server ----

HeaderList Person::headers(const HeaderList& extra) const {
  HeaderList h{{"Cookie", "tr_session=" + token}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

Person sign_up(const ServerProcess& server, const std::string& email, const std::string& zone) {
  std::string url = server.url();
  return forms::sign_up(url, email, zone);
}

HttpResponse post_as(const ServerProcess& server, const Person& p, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> fields, const HeaderList& extra) {
  std::string url = server.url();
  return forms::post_as(url, p, path, std::move(fields), extra);
}

std::string create_meeting(const ServerProcess& server, const Person& p, const std::string& title) {
  std::string url = server.url();
  return forms::create_meeting(url, p, title);
}

namespace {

void checked_exec(db::Connection& c, std::string_view sql, const std::vector<db::Value>& params) {
  auto r = c.execute(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().detail());
}

db::Row checked_row(db::Connection& c, std::string_view sql, const std::vector<db::Value>& params) {
  auto r = c.query_one(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().detail());
  return r ? *r : db::Row({});
}

}  // namespace

void AppFixture::run(std::string_view sql, const std::vector<db::Value>& params) const {
  checked_exec(*t->conn(), sql, params);
}

db::Row AppFixture::row(std::string_view sql, const std::vector<db::Value>& params) const {
  return checked_row(*t->conn(), sql, params);
}

std::vector<db::Row> AppFixture::rows(std::string_view sql, const std::vector<db::Value>& params) const {
  auto r = t->conn()->query(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().detail());
  return r ? *r : std::vector<db::Row>{};
}

std::int64_t AppFixture::count(std::string_view sql, const std::vector<db::Value>& params) const {
  auto r = t->conn()->query_one(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().detail());
  return r ? r->i64(0) : -1;
}

void AppFixture::add_user(const std::string& id, const std::string& email, const std::string& display_name) const {
  seed::user(*t->conn(), id, t->now_stamp(), email, display_name);
}

Session AppFixture::user(const std::string& id, const std::string& zone) const {
  add_user(id);
  Session s;
  s.id = id;
  s.timezone = zone;
  return s;
}

ServerDb::ServerDb(const ServerProcess& server) : ServerDb(server.database()) {}

ServerDb::ServerDb(const std::filesystem::path& database) {
  auto conn = db::open(database);
  if (!conn) throw std::runtime_error(conn.error().detail());
  c = std::move(*conn);
}

void ServerDb::run(std::string_view sql, const std::vector<db::Value>& params) { checked_exec(c, sql, params); }

db::Row ServerDb::row(std::string_view sql, const std::vector<db::Value>& params) {
  return checked_row(c, sql, params);
}

}  // namespace testsupport
