// Helpers shared by the tests: temporary directories and running the built program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace testsupport {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// The permission bits (07777) of the file; 0 and a test failure when it cannot be read.
unsigned mode_of(const std::filesystem::path& p);

// A loopback port that nobody listens on at the moment of the call (bound, then released). A peer
// of its own process should bind port 0 instead and say which port it got (`port_in_log`): the port
// this gives may be taken by a server of a test running beside before the peer binds it.
std::uint16_t unused_loopback_port();
// The port a peer wrote that it listens on: the number after the last ':' of the text that follows
// `line` in `log`, up to the first quote, blank or line end; 0 until that is there whole.
std::uint16_t port_in_log(std::string_view log, std::string_view line);
// Whether a connection to 127.0.0.1:`port` is taken within a moment: a started peer listens.
bool loopback_accepts(std::uint16_t port);

// The threads this process runs now (/proc/self/status); -1 when it cannot be read.
int thread_count();

// An S3-compatible server (s3rver, installed by scripts/install-test-peers) on 127.0.0.1 with
// one bucket, for as long as the object lives; its files and log go under `dir`.
//
//   S3rver server(dir.path(), "tallyroom-audio");
//   ASSERT_EQ(server.error(), "");
//   ... S3Store::create({server.endpoint(), "tallyroom-audio", "us-east-1", "S3RVER", "S3RVER"}, ...)
class S3rver {
 public:
  S3rver(const std::filesystem::path& dir, const std::string& bucket);
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  // "" once the server accepts connections; otherwise why it did not start.
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT".
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool accepts() const;

  int pid_ = 0;
  std::uint16_t port_ = 0;
  std::string error_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built `tallyroom` with the arguments, a clean environment holding only `env`
// (plus PATH), and waits for it.
RunResult run_tallyroom(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// As run_tallyroom, its standard output a pipe already full as it starts: the command's first
// write there waits until `at_first_write` has been called with its process id, so that the
// process can be looked at as it is then (its threads, after everything it did before); its
// output is read after that. A command that ends without writing is not looked at.
RunResult run_tallyroom_held(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const std::function<void(int pid)>& at_first_write);

// A `tallyroom` command left running while the test looks at it (a start or a copy to be killed
// in the middle of its work): its standard output and errors in files, its environment as
// run_tallyroom's. Killed (SIGKILL) at the end if still running. A server that is to serve is a
// ServerProcess.
class RunningCommand {
 public:
  RunningCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;

  bool started() const { return pid_ > 0; }
  // False once the command has ended (on its own or killed).
  bool running();
  // Stops the command where it is (SIGSTOP), and lets it go on again (SIGCONT).
  void pause();
  void resume();
  // Kills the command (SIGKILL) and waits for it to end.
  void kill();
  // Standard output and standard error so far.
  std::string out() const;
  std::string err() const;

 private:
  TempDir io_;
  int pid_ = -1;
};

// Path of the built program.
std::string tallyroom_bin();

// Runs a program found on PATH (argv[0]) with the test's environment and waits for it; its
// standard input is empty.
RunResult run_program(const std::vector<std::string>& argv);

// A running `tallyroom serve` on 127.0.0.1:0 with a fresh data directory and the worker off.
//
//   ServerProcess server({{"TALLYROOM_EMBED_TOKEN", token}});
//   auto r = http_get(server.url(), "/health");
//   EXPECT_EQ(server.interrupt(), 0);
//
// The constructor waits (up to kWaitLimit) for the "Tallyroom em http://..." line and throws,
// with the lines and standard error it saw, when none comes; standard output is read all the
// time into lines that tests can wait on. The destructor kills a server that is still running.
class ServerProcess {
 public:
  // `env` adds to or replaces the defaults (TALLYROOM_BIND, TALLYROOM_DATA_DIR, TALLYROOM_WORKER).
  // `descriptors`, when given, is the process's descriptor limit (soft and hard) from its start.
  explicit ServerProcess(const std::map<std::string, std::string>& env = {},
                         std::optional<unsigned> descriptors = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;

  // "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path database() const { return data_dir() / "tallyroom.sqlite"; }

  // Sends SIGINT and waits for the process to end; its exit status (128 + signal when killed),
  // or -1 when it did not end within the limit.
  int interrupt(std::chrono::milliseconds limit = kWaitLimit);
  // Waits for the process to end by itself; as interrupt.
  int wait_exit(std::chrono::milliseconds limit);

  // Standard output lines so far.
  std::vector<std::string> lines() const;
  // The first output line (from the start) that satisfies the predicate, waiting up to the limit.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& pred,
                                           std::chrono::milliseconds limit = kWaitLimit) const;
  // The lines so far and standard error, for a failure message.
  std::string describe() const;
  // Standard error so far.
  std::string err() const;

 private:
  void read_output();

  TempDir dir_;
  int pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string url_;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// ---- a small HTTP client for the integration tests (libcurl, no redirects followed) ----

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  HeaderList headers{};               // sent as given, in order (several lines of one name allowed)
  std::optional<std::string> body{};  // sent as is; no content type is added
  std::string from{};                 // the loopback address to send from ("127.0.0.2"); "" for any
};

struct HttpResponse {
  long status = 0;     // 0 when the request failed; `error` then says why
  HeaderList headers;  // names in lower case, in order
  std::string body;
  std::string error;

  // The first header of that name (lower case).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  // The value of a cookie set by a Set-Cookie header of the answer ("" for a cleared one).
  std::optional<std::string> cookie(std::string_view name) const;
};

HttpResponse http_call(const std::string& base_url, const HttpRequest& request);
HttpResponse http_get(const std::string& base_url, const std::string& path, const HeaderList& headers = {});
// POST of an application/x-www-form-urlencoded body.
HttpResponse http_post_form(const std::string& base_url, const std::string& path, const std::string& body,
                            const HeaderList& headers = {});
// "a=1&b=2" with each name and value form-encoded.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// A plain TCP connection to 127.0.0.1 for what curl will not send (partial requests, chunked
// bodies at a chosen pace), from 127.0.0.1 or another loopback address (`from`, such as
// "127.0.0.2": a client of an address of its own). Every read waits at most `limit`.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const char* from = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // The port of this side (0 when not connected), by which the server's side can be told apart.
  std::uint16_t local_port() const;
  bool send(std::string_view bytes);
  // Shuts down this side's sending, as a client that has sent all it will and waits for its
  // answers: the server reads the end of the stream, and this side still reads.
  bool finish_sending();
  // Leaves at once: the connection is reset (closed with a linger of zero), as a client that
  // abandons its request; nothing more is read or sent.
  void reset();
  // One complete answer (headers and a Content-Length body); nothing on close or time-out.
  std::optional<std::string> read_response(std::chrono::milliseconds limit = kWaitLimit);
  // The answer to a HEAD request: its headers alone, whatever length they announce.
  std::optional<std::string> read_head_response(std::chrono::milliseconds limit = kWaitLimit);
  // True when the server closed the connection within the limit (after any pending bytes).
  bool closed_by_peer(std::chrono::milliseconds limit = kWaitLimit);
  // True once a read has met the end of the connection (the server closed it, or it failed).
  bool ended() const { return ended_; }

 private:
  // Waits until the deadline for bytes and appends what arrives to the buffer: what recv
  // returned (0 at the end of the stream, -1 with errno set on an error), or nothing when the
  // time ran out.
  std::optional<long> receive_until(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_answer(std::chrono::milliseconds limit, bool with_body);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// A connection from `from` (as RawConnection) that has sent `request`; null when it could not.
std::unique_ptr<RawConnection> sending(std::uint16_t port, std::string_view request, const char* from = nullptr);

// A crowd of `n` connections, the i-th made by `open(i)`: a connection that has sent its request,
// or null when it could not, where the crowd stops. Assert its size: every connection sent its
// request when it has `n`, and otherwise the one at its size could not.
template <class Open>
std::vector<std::unique_ptr<RawConnection>> fill_crowd(std::size_t n, Open open) {
  std::vector<std::unique_ptr<RawConnection>> crowd;
  crowd.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::unique_ptr<RawConnection> c = open(i);
    if (!c) break;
    crowd.push_back(std::move(c));
  }
  return crowd;
}

}  // namespace testsupport

#include <memory>

#include "app/app_parts.hpp"
#include "core/auth.hpp"
#include "runtime/context.hpp"

namespace testsupport {

// A clock the test moves by hand.
class ManualClock final : public base::Clock {
 public:
  explicit ManualClock(domain::time::Instant start) : now_(start) {}
  domain::time::Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(domain::time::Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  domain::time::Instant now_;
};

// An App on a fresh data directory with a migrated database, the offline providers, local
// storage and a manual clock (2025-03-04T12:00:00Z unless set).
struct TestApp {
  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  // The test's own runtime context: its lanes and lookups, and a runtime when asked for (a test
  // that serves). It outlives the App.
  std::shared_ptr<runtime::Context> context;
  std::shared_ptr<app::App> app;

  // What a test changes in the parts of its App before the App is made: an App is given
  // everything at once and nothing of it changes afterwards.
  using Adjust = std::function<void(app::AppParts& parts)>;

  explicit TestApp(core::Config config = {}, runtime::Context::With with = runtime::Context::With::NoRuntime);
  // With a context of these sizes (the threads of its lanes), the parts adjusted.
  TestApp(core::Config config, runtime::Context::With with, runtime::Context::Sizes sizes, const Adjust& adjust = {});
  // The fibers of the context's runtime end before the App goes.
  ~TestApp();
  TestApp(const TestApp&) = delete;
  app::App& operator*() const { return *app; }
  app::App* operator->() const { return app.get(); }

  // Makes the App again on the same database, directory, clock and context, its parts as the
  // first were and then adjusted; the App before goes first (a reference to it is left
  // dangling). Nothing else may hold that App: a server serving it is stopped first.
  void remake(const Adjust& adjust);

 private:
  void make(const Adjust& adjust, bool migrate);
  core::Config config_;
};

// The configuration of an empty environment, with the data directory set.
core::Config default_config(const std::filesystem::path& data_dir);

// The base of the in-process fixtures: a TestApp and checked access to its database. A failing
// statement or query fails the test.
struct AppFixture {
  TestApp t;

  app::App& app() const { return *t; }
  // Runs one statement.
  void run(std::string_view sql, const std::vector<db::Value>& params = {}) const;
  // The first row; an empty row when the query fails.
  db::Row row(std::string_view sql, const std::vector<db::Value>& params = {}) const;
  // Every row; none when the query fails.
  std::vector<db::Row> rows(std::string_view sql, const std::vector<db::Value>& params = {}) const;
  // The first value of the first row as a number; -1 when the query fails.
  std::int64_t count(std::string_view sql, const std::vector<db::Value>& params = {}) const;
  // A user row created now, with the password hash 'h'; the email is id@example.com and the
  // display name the id unless given.
  void add_user(const std::string& id, const std::string& email = "", const std::string& display_name = "") const;
  // A new user (as add_user) and the session a request of theirs would carry: the id and the zone.
  core::Session user(const std::string& id, const std::string& zone = "America/Sao_Paulo") const;
};

// ---- a person using a running server through its forms ----

// A signed-up person: their session cookie and the CSRF token of their pages.
struct Person {
  std::string token;
  std::string csrf;

  // The session cookie, then `extra`.
  HeaderList headers(const HeaderList& extra = {}) const;
};

// Signs a person up through the form (name "Pessoa", password "correct horse battery"), each
// email from a client address of its own so that the sign-up limit is not shared, and reads the
// CSRF token from the home page. What goes wrong fails the test.
Person sign_up(const ServerProcess& server, const std::string& email, const std::string& zone = "America/Sao_Paulo");

// Posts the form fields to `path` with the person's CSRF token first.
HttpResponse post_as(const ServerProcess& server, const Person& p, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> fields, const HeaderList& extra = {});

// Creates a meeting through the form and returns its id from the redirect ("" and a test
// failure when the answer is not the redirect to the new meeting).
std::string create_meeting(const ServerProcess& server, const Person& p, const std::string& title = "Reunião");

class RouteClient;

// A connection of its own to a running server's database (or the in-process client's), for what
// no form does.
struct ServerDb {
  db::Connection c;

  explicit ServerDb(const ServerProcess& server);
  explicit ServerDb(const RouteClient& client);
  explicit ServerDb(const std::filesystem::path& database);
  // Runs one statement; a failure fails the test.
  void run(std::string_view sql, const std::vector<db::Value>& params = {});
  // The first row; on failure, a test failure and an empty row.
  db::Row row(std::string_view sql, const std::vector<db::Value>& params = {});
};

}  // namespace testsupport
