/*
 * Runs programs as child processes, builds an app inside the test process, and checks what either
 * leaves in its database. The command runners share parts::spawn, which gives a child a clean
 * environment and sends its output to a descriptor and a file; they differ in when they wait for
 * it and whether the test may act meanwhile. TestApp assembles an app from fakes, a local store
 * and a manual clock, and can build it anew over the same data directory. The database helpers
 * report a failed statement as a test failure and go on with an empty result, while failing to
 * open a database throws.
 */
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
#include "support/support_parts.hpp"
#include "support/wait.hpp"
#include "top/boot.hpp"

using core::Config;
using runtime::Context;

extern char** environ;

namespace testsupport {

using namespace parts;

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false for a name that is taken, so the loop draws another; other
  // errors throw from it.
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
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string tallyroom_bin() { return TALLYROOM_BIN; }

namespace parts {

// The child gets PATH and the entries of env, nothing else of the test's environment, so a setting
// on the developer's machine cannot change a result.
CStrings clean_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> items;
  if (const char* path = std::getenv("PATH")) items.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : env) items.push_back(k + "=" + v);
  return CStrings(std::move(items));
}

// Starts command with out as its standard output, err as a fresh file for its errors and nothing
// to read. command[0] must be a path, as posix_spawn does not search PATH. The caller still owns
// out and must close its copy, and must reap the returned pid; nullopt means nothing was started.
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

std::vector<std::string> tallyroom_command(const std::vector<std::string>& args) {
  std::vector<std::string> command{tallyroom_bin()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace parts

// A file that cannot be opened reads as "", so callers can poll for one that is not there yet.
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
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

namespace parts {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace parts

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Binding to port 0 makes the system pick a free port, which getsockname then reads back. The
// socket is closed before returning so that the caller can bind the port; nothing holds it in
// between.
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
  // The colon must belong to the address, not to the text before it, and be followed by one to
  // five digits, so the sum below stays under 100000 and cannot overflow.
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
  // Unlike spawn, this searches PATH for node and passes on the test's whole environment.
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = "node could not be started";
    return;
  }
  pid_ = pid;
  bool exited = false;
  // The wait also ends when the process does, so a failed start is reported at once with its log
  // instead of after the full limit. exited then tells the two outcomes apart.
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
    // waitpid has already reaped it, and the number may be given to another process: 0 keeps the
    // destructor from signalling that one.
    pid_ = 0;
    error_ = "s3rver exited: " + read_file(dir / "s3rver.log");
  } else if (!listening) {
    // The process is still running here; pid_ stays set so that the destructor ends it.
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
  // Success means the kernel completed the handshake into the listener's queue, not that the
  // program has called accept.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs the command to its end. Its output goes to files rather than pipes, so a command that
// writes a lot never blocks for want of a reader. When it cannot be started, r comes back as it
// was constructed.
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
  // A death by signal becomes 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

RunningCommand::RunningCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const int out = ::open((io_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  // pid_ is set only when the spawn succeeded; the other methods do nothing to a process while it
  // is not positive.
  if (const std::optional<pid_t> pid = spawn(tallyroom_command(args), env, out, io_.path() / "err")) pid_ = *pid;
  ::close(out);
}

RunningCommand::~RunningCommand() { kill(); }

// Asks without waiting, and reaps the command if it has ended. A paused command still counts as
// running, since waitpid reports stops only when asked to. Once reaped, pid_ is cleared so that no
// later signal can reach a process that was given the same number.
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

// SIGKILL ends a paused command too, so the wait that follows returns without a resume. A second
// call finds pid_ cleared and does nothing.
void RunningCommand::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// May be read while the command runs, and then gives what it has written so far.
std::string RunningCommand::out() const { return read_file(io_.path() / "out"); }

std::string RunningCommand::err() const { return read_file(io_.path() / "err"); }

// Stops the command at its first write to standard output, calls at_first_write with its pid while
// it is stuck there, then lets it finish. The stop comes from a pipe that is already full: the
// command sleeps in the kernel until the read loop below makes room.
RunResult run_tallyroom_held(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const std::function<void(int pid)>& at_first_write) {
  RunResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  // Filled to the brim, then blocking again for the command's write.
  std::size_t filled = 0;
  const std::string block(4096, 'x');
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  // Ends when the full pipe refuses a block: one of 65536 bytes takes 16 blocks. The non-blocking
  // flag belongs to the open pipe, which the child shares, so it must be off again before the
  // spawn or the command's write would fail instead of waiting.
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
    // A command that has ended but is not yet reaped keeps its /proc entry, so its state is read
    // too: Z, right after the name in parentheses.
    return !std::filesystem::exists(wchan) ||
           read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
  };
  // eventually also succeeds for a command that ended without writing, so writing is asked again
  // before the callback runs.
  if (eventually([&] { return writing() || ended(); }, "the command's first write") && writing()) at_first_write(pid);

  std::string all;
  char buf[65536];
  // read returns 0 once no write end is left open, which is why this process closed its own after
  // the spawn. The reaping comes after this loop, because a command still blocked on the full pipe
  // would never end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The first filled bytes are the filler: after 65536 of them, the command's own output starts at
  // offset 65536.
  r.out = all.size() > filled ? all.substr(filled) : std::string();
  r.err = read_file(err_path);
  return r;
}

// For programs other than tallyroom: args[0] is looked up in PATH and the test's environment is
// inherited whole.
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

}  // namespace testsupport

namespace testsupport {

using parts::Clock;

// The lookup answers for the data directory alone, so every other setting takes its default
// whatever the test's environment holds.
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
  // An empty data_dir replaces the whole config, not just the directory: a test that sets anything
  // else must set data_dir as well.
  if (config_.data_dir.empty()) config_ = default_config(dir.path());
  // Noon UTC on 4 March 2025, so that results do not depend on the day the tests run.
  clock = std::make_shared<ManualClock>(sys_days{year{2025} / 3 / 4} + hours{12});
  // Last, as make reads the config and the clock set above.
  make(adjust, true);
}

// Builds the app over the database in the data directory, for the constructor and for remake.
// Failing to open or migrate it throws.
void TestApp::make(const Adjust& adjust, bool migrate) {
  auto conn = db::open(config_.data_dir / "tallyroom.sqlite");
  if (!conn) throw std::runtime_error(conn.error().detail());
  if (migrate)
    if (auto m = db::migrate(*conn, std::chrono::system_clock::now()); !m) throw std::runtime_error(m.error().detail());
  crypto::Key key{};
  // The bytes count up from 0, the same on every call, so an app made by remake has the key of the
  // one before it.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  outbound::Outbound outbound = boot::outbound(*context);
  // Taken before outbound is moved into the parts below; the calendar providers are built with it.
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
  app::AppParts parts{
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
  // Runs after the caches are made and just before the app takes the parts, so a test can replace
  // any of them, the caches included.
  if (adjust) adjust(parts);
  app = std::make_shared<app::App>(*context, std::move(parts));
}

// Lets go of the old app before opening its database again, as a restart would. The schema is
// already there, so nothing is migrated. The constructor's adjust is not remembered: a test that
// needs it again passes it here.
void TestApp::remake(const Adjust& adjust) {
  app.reset();
  make(adjust, false);
}

TestApp::~TestApp() {
  // The fibers are ended first, while the app they may be using still exists. The check avoids
  // asking for a runtime that the context does not have.
  if (context->has_runtime()) context->runtime().end_fibers();
  app.reset();
}

// ---- a person using a running server ----

HeaderList Person::headers(const HeaderList& extra) const {
  // extra is appended, so a Cookie given there is sent beside this one and does not replace it.
  HeaderList h{{"Cookie", "tr_session=" + token}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// This and the two functions below turn the server into its base URL and leave the work to forms.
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

// EXPECT rather than ASSERT: the failure is recorded with the statement and its error, and the
// test goes on.
void checked_exec(db::Connection& c, std::string_view sql, const std::vector<db::Value>& params) {
  auto r = c.execute(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().detail());
}

db::Row checked_row(db::Connection& c, std::string_view sql, const std::vector<db::Value>& params) {
  auto r = c.query_one(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().detail());
  // A failed query gives a row without columns, so callers that need a value should expect the
  // test to have failed already.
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
  // -1 marks a failed query, as no COUNT gives it; otherwise the first column of the row is
  // returned.
  return r ? r->i64(0) : -1;
}

void AppFixture::add_user(const std::string& id, const std::string& email, const std::string& display_name) const {
  seed::user(*t->conn(), id, t->now_stamp(), email, display_name);
}

// Stores the user and returns a session made in memory; no sign-in is stored. zone goes into the
// session only, not to add_user.
core::Session AppFixture::user(const std::string& id, const std::string& zone) const {
  add_user(id);
  core::Session s;
  s.id = id;
  s.timezone = zone;
  return s;
}

ServerDb::ServerDb(const ServerProcess& server) : ServerDb(server.database()) {}

ServerDb::ServerDb(const std::filesystem::path& database) {
  auto conn = db::open(database);
  // Throws instead of recording a failure, as a constructor has no result to return and the
  // methods below need an open connection.
  if (!conn) throw std::runtime_error(conn.error().detail());
  c = std::move(*conn);
}

void ServerDb::run(std::string_view sql, const std::vector<db::Value>& params) { checked_exec(c, sql, params); }

db::Row ServerDb::row(std::string_view sql, const std::vector<db::Value>& params) {
  return checked_row(c, sql, params);
}

}  // namespace testsupport
