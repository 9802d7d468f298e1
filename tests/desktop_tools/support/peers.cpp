/*
 * Starts private X, sound, D-Bus and keyring servers for tests and ends them again. Each
 * constructor prepares a temporary home, spawns its daemon with an environment built from
 * base_environment(), and waits until the daemon proves ready: Xvfb and the bus write a line to
 * descriptor 3, while the sound server and the keyring are polled with client programs or a
 * connection. A failed start is kept in error_ with the daemon's log. Keyring takes its address
 * from a SessionBus, so the bus must be up first and outlive it.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "spawn.hpp"
#include "wait.hpp"

namespace desktop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A peer's start-up on a busy machine may take tens of seconds.
const auto& kStartLimit = kWaitLimit;

// A file that cannot be opened gives "", which live_in_group() relies on for /proc entries that
// are not processes or have just gone.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void make_private_dir(const fs::path& p) {
  fs::create_directories(p);
  ::chmod(p.c_str(), 0700);
}

// Reads descriptor `fd` until a line feed, end of input or the deadline; "" on failure.
std::string read_first_line(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  // Ends when the buffer holds a line feed; each round waits only for what is left of the one
  // deadline.
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    char buf[512];
    // Reads in blocks, so bytes after the first line may be taken and lost; the caller wants one
    // line and then closes the descriptor.
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return {};
    text.append(buf, static_cast<size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

// Starts a program that tells it is ready by writing one line to descriptor 3; that line.
std::string start_with_ready_line(const std::vector<std::string>& argv, const Environment& env, const fs::path& log,
                                  pid_t& pid, bool own_group, std::string& error) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    error = "no pipe";
    return {};
  }
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The child's standard input is left unset (-1), and the pipe's write end becomes its descriptor
  // 3. With this side's copy closed next, a child that exits early ends the wait at once.
  pid = spawnProcess(argv, env, {-1, log_fd, log_fd, ready[1]}, own_group);
  ::close(ready[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (pid < 0) {
    ::close(ready[0]);
    error = argv[0] + " could not be started";
    return {};
  }
  std::string line = read_first_line(ready[0], kStartLimit);
  ::close(ready[0]);
  // An empty line counts as a failure too. The process may still be running then, so `pid` stays
  // set for the owner's destructor to end it.
  if (line.empty()) {
    error = argv[0] + " wrote no ready line on descriptor 3 within " + std::to_string(kStartLimit.count()) +
            " s; its output: " + read_text(log);
  }
  return line;
}

std::uint16_t unused_loopback_port() {
  // The address is zeroed, so its port is 0 and bind lets the kernel choose a free one;
  // getsockname then tells which.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A completed connection shows only that something listens on the port; no PulseAudio login
  // takes place.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Some process of the group has not ended yet (an ended one waiting to be reaped by another
// parent does not count).
bool live_in_group(pid_t group) {
  // With an error code given, a /proc that cannot be opened yields an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string stat = read_text(entry.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one: "12 (a) b) S 1 7" gives state S, parent 1, group 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0, pgid = 0;
    fields >> state >> parent >> pgid;
    if (pgid == group && state != "Z" && state != "X") return true;
  }
  return false;
}

Environment base_environment(const fs::path& home) {
  // The "disabled:" bus address keeps a peer from finding or launching some other session bus;
  // Keyring replaces it and SessionBus removes it.
  return {{"HOME", home.string()},
          {"PATH", "/usr/bin:/bin"},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
}

}  // namespace

// ---- TempDir ----

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's in place, so it needs a buffer of its own that can
  // be changed.
  std::string templ = (fs::temp_directory_path() / "desktop-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int runQuietly(const std::vector<std::string>& argv, const Environment& env, std::string* output) {
  // Output goes to a file, not a pipe, so a talkative program cannot block on a full pipe while
  // this side only waits for it to end.
  TempDir io;
  fs::path out = io.path() / "out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawnProcess(argv, env, {-1, fd, fd, -1});
  ::close(fd);
  if (pid < 0) return -1;
  int status = waitFor(pid, kWaitLimit);
  // After a timeout the program is ended first, then whatever it had written is still handed to
  // the caller.
  if (status == -1) endProcess(pid);
  if (output) *output = read_text(out);
  return status;
}

std::string absentPulseServer(const fs::path& dir) { return "unix:" + (dir / "no-sound-server").string(); }

// ---- Xvfb ----

Xvfb::Xvfb(LastClient last) {
  make_private_dir(dir_.path() / "run");
  std::vector<std::string> argv = {"Xvfb",       "-displayfd", "3",       "-nolisten", "tcp",
                                   "+extension", "RECORD",     "-screen", "0",         "1280x800x24"};
  if (last == LastClient::keeps) argv.push_back("-noreset");
  // With -displayfd the server picks a free display number itself and writes it to descriptor 3,
  // so "99" becomes the display ":99".
  std::string line =
      start_with_ready_line(argv, base_environment(dir_.path()), dir_.path() / "xvfb.log", pid_, false, error_);
  if (!line.empty()) display_ = ":" + line;
}

Xvfb::~Xvfb() {
  endProcess(pid_);
  if (number_holder_ >= 0) ::close(number_holder_);
}

void Xvfb::end() {
  // The server must be gone before the bind below, since its own socket holds the name until then.
  endProcess(pid_);
  pid_ = -1;
  // Without a display there is no number to keep, and a second call must not replace the socket
  // already holding it.
  if (display_.empty() || number_holder_ >= 0) return;
  number_holder_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
  // An abstract name is as long as the address length says, with no ending zero, so the exact
  // length is passed. For ":99" the name has 18 characters and the length is 2 + 1 + 18 = 21; a
  // longer one would bind a different name.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: the abstract name
  ::bind(number_holder_, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
}

// ---- PulseServer ----

PulseServer::PulseServer(const std::vector<std::string>& modules, Clients clients) {
  const fs::path home = dir_.path();
  make_private_dir(home / "run");
  // The daemon's own descriptor limit (256 by default) would stop it near 60 sources.
  fs::create_directories(home / ".config/pulse");
  std::ofstream(home / ".config/pulse/daemon.conf") << "rlimit-nofile = 4096\n";
  std::ofstream(home / ".config/pulse/client.conf") << "autospawn = no\n";  // for pactl
  std::ostringstream script;
  std::uint16_t port = 0;
  if (clients == Clients::anonymous) {
    server_ = "unix:" + (home / "native").string();
    script << "load-module module-native-protocol-unix socket=" << (home / "native").string() << " auth-anonymous=1\n";
  } else {
    // Same-user clients of a unix socket are let in by their credentials, so the refusing
    // server listens on loopback TCP and knows a cookie no client has.
    std::random_device random;
    std::string cookie(256, '\0');
    for (char& c : cookie) c = static_cast<char>(random());
    std::ofstream(home / "server-cookie", std::ios::binary) << cookie;
    port = unused_loopback_port();
    server_ = "tcp:127.0.0.1:" + std::to_string(port);
    script << "load-module module-native-protocol-tcp listen=127.0.0.1 port=" << port
           << " auth-anonymous=0 auth-cookie=" << (home / "server-cookie").string() << "\n";
  }
  // These follow the protocol module, which is why the module count further down expects one more
  // than the test asked for.
  for (const auto& m : modules) script << "load-module " << m << "\n";
  std::ofstream(home / "script.pa") << script.str();

  int log_fd = ::open((home / "pulse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawnProcess({"pulseaudio", "-n", "-F", (home / "script.pa").string(), "--daemonize=no", "--system=no",
                       "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                      base_environment(home), {-1, log_fd, log_fd, -1});
  ::close(log_fd);
  if (pid_ < 0) {
    error_ = "pulseaudio could not be started";
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The refusing server would turn pactl away too, so an accepted connection is all that is
    // asked of it and its modules are not counted. The other must also answer pactl, as a socket
    // file alone does not show that it serves.
    if (clients == Clients::refused ? accepts_tcp(port) : fs::exists(home / "native")) {
      // The startup script goes on past a module that does not load: count them.
      std::string listed;
      if (clients == Clients::refused) return;
      if (pactl({"list", "short", "modules"}, &listed) == 0) {
        // pactl prints one line per module: two requested modules plus the protocol module make
        // three lines.
        auto loaded = static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n'));
        if (loaded != modules.size() + 1) error_ = "a module did not load: " + read_text(home / "pulse.log");
        return;
      }
    }
    // This is both the pause between tries and the check for an early exit. A daemon that has
    // exited is already reaped, so pid_ is cleared to keep the destructor from ending a process
    // that no longer exists.
    if (waitFor(pid_, 20ms) != -1) {
      pid_ = -1;
      error_ = "pulseaudio exited: " + read_text(home / "pulse.log");
      return;
    }
  }
  error_ = "pulseaudio did not answer within " + std::to_string(kStartLimit.count()) +
           " s; its log: " + read_text(home / "pulse.log");
}

PulseServer::~PulseServer() { endProcess(pid_); }

int PulseServer::pactl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Environment env = base_environment(dir_.path());
  // Points pactl at this server instead of whichever one it would find by default.
  env["PULSE_SERVER"] = server_;
  return runQuietly(argv, env, output);
}

std::string PulseServer::nullSource(const std::string& name, const std::string& description) {
  std::string quoted;
  for (char c : description) {
    // The description sits in single quotes in the module line, so Bob's mic becomes Bob\'s mic.
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "module-null-source source_name=" + name + " description='" + quoted + "'";
}

// ---- SessionBus ----

SessionBus::SessionBus() {
  make_private_dir(dir_.path() / "run");
  Environment env = base_environment(dir_.path());
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  // The daemon gets a process group of its own (the `true`), so pid_ is also the group's id, which
  // the destructor needs to reach the services. The line it prints on descriptor 3 is its address.
  address_ = start_with_ready_line({"dbus-daemon", "--session", "--nofork",
                                    "--address=unix:path=" + (dir_.path() / "bus").string(), "--print-address=3"},
                                   env, dir_.path() / "dbus.log", pid_, true, error_);
}

SessionBus::~SessionBus() {
  // Negating pid_ is only right for a real process: -1 would become process 1, and 0 would mean
  // the caller's own group.
  if (pid_ <= 0) return;
  // The services the bus started (reparented away from it) share its process group.
  ::kill(-pid_, SIGTERM);
  endProcess(pid_);
  // The daemon has been ended, but its services get up to three seconds to finish after SIGTERM
  // before the group is killed.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (live_in_group(pid_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (live_in_group(pid_)) ::kill(-pid_, SIGKILL);
}

// ---- Keyring ----

Keyring::Keyring(const SessionBus& bus) : bus_address_(bus.address()) {
  make_private_dir(dir_.path() / "run");
  make_private_dir(dir_.path() / ".local/share/keyrings");
  Environment env = base_environment(dir_.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  int password[2];
  // Close-on-exec matters here: a daemon that inherited the write end would never see the end of
  // its password.
  if (::pipe2(password, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  int log_fd = ::open((dir_.path() / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawnProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                      {password[0], log_fd, log_fd, -1});
  ::close(password[0]);
  if (log_fd >= 0) ::close(log_fd);
  // The daemon reads the password up to the end of its input, so closing the write end is what
  // completes it. No line feed is added, as it would become part of the password.
  const std::string secret = "keyring-test-password";
  (void)!::write(password[1], secret.data(), secret.size());
  ::close(password[1]);
  if (pid_ < 0) {
    error_ = "gnome-keyring-daemon could not be started";
    return;
  }
  // Ready once it owns the store's name (asked of the bus itself, which would otherwise start
  // a store of its own on the first call) and has its default collection.
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  bool owned = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out;
    if (!owned) {
      // Once true this stays true, so later rounds go straight to asking for the default
      // collection.
      owned =
          runQuietly({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                     clientEnvironment(), &out) == 0 &&
          out.find("boolean true") != std::string::npos;
    } else if (runQuietly({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                          clientEnvironment(), &out) == 0 &&
               out.find("/org/freedesktop/secrets/collection/") != std::string::npos) {
      // Without a default collection the alias is answered with the path "/", so only a path below
      // collection/ counts as ready.
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The message names the stage that was not reached: owning the name, or having the collection.
  error_ = std::string("gnome-keyring-daemon ") + (owned ? "had no default collection" : "did not own its bus name") +
           " within " + std::to_string(kStartLimit.count()) + " s; its log: " + read_text(dir_.path() / "keyring.log");
}

Keyring::~Keyring() {
  if (pid_ > 0) endProcess(pid_);
}

Environment Keyring::clientEnvironment() const {
  return {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

}  // namespace desktop_test
