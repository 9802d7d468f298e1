// The services the desktop tools' tests start for real: an X server, a sound server and a
// D-Bus session. Each peer lives in its own temporary directory (its home and runtime
// directory), reports error() until it is ready (every wait bounded by kWaitLimit, and a
// failed one says what it waited for and what the peer wrote), and is ended by its process id
// in the destructor. A tool reaches a peer through the environment a test gives
// it: Xvfb::display() as DISPLAY, PulseServer::server() as PULSE_SERVER,
// SessionBus::address() as DBUS_SESSION_BUS_ADDRESS.
//
// Running as root (CI does): pulseaudio refuses nothing but prints a warning; it is run with
// --system=no, --daemonize=no and its own HOME and XDG_RUNTIME_DIR, so it never touches the
// real user's files, and with -n, so it loads only the modules a test names.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace desktop_test {

// A fresh directory (mode 0755) removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using Environment = std::map<std::string, std::string>;

// Runs a program with exactly `env` and waits (up to kWaitLimit); its exit status, or -1 when it
// could not run or did not end in time. Its output goes to `output` when given.
int runQuietly(const std::vector<std::string>& argv, const Environment& env, std::string* output = nullptr);

// Xvfb -displayfd N -nolisten tcp -noreset +extension RECORD: like a session's server, it does not
// reset when its last client leaves. Made with `LastClient::resets` it leaves out -noreset and
// resets then, as an X server does by default, dropping the connections it is still setting up.
//
//   Xvfb x;
//   ASSERT_EQ(x.error(), "");
//   env["DISPLAY"] = x.display();
class Xvfb {
 public:
  enum class LastClient { keeps, resets };
  explicit Xvfb(LastClient last = LastClient::keeps);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& error() const { return error_; }
  // ":N".
  const std::string& display() const { return display_; }

  // Ends the server and waits for it, but keeps its display number until this object goes:
  // other programs on the machine start X servers too, and one that took the number would
  // answer a client still connecting to ":N" in place of the server that ended. The number is
  // kept by holding the name of the server's abstract socket, bound but not listening, so that
  // a client is refused there and a new server passes the number by.
  void end();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int number_holder_ = -1;
  std::string display_;
  std::string error_;
};

// pulseaudio -n on its own socket with the modules a test asks for.
//
//   PulseServer pulse({PulseServer::nullSource("mic-a", "Mic A"), "module-sine-source source_name=sine"});
//   ASSERT_EQ(pulse.error(), "");
//   env["PULSE_SERVER"] = pulse.server();
//   pulse.pactl({"set-default-source", "mic-a"});
class PulseServer {
 public:
  enum class Clients {
    anonymous,  // a unix socket that lets every client in
    refused,    // a loopback TCP port that refuses every client for access (no shared cookie)
  };

  // Each module is a "load-module" line without those words: "NAME ARGUMENTS".
  explicit PulseServer(const std::vector<std::string>& modules = {}, Clients clients = Clients::anonymous);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& error() const { return error_; }
  // The PULSE_SERVER value: "unix:PATH" or "tcp:127.0.0.1:PORT".
  const std::string& server() const { return server_; }
  // Runs pactl against this server; its exit status.
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;

  // "module-null-source source_name=NAME description='DESCRIPTION'" (quotes and backslashes
  // in the description escaped).
  static std::string nullSource(const std::string& name, const std::string& description);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string server_;
  std::string error_;
};

// A D-Bus session bus (dbus-daemon --session --nofork) on a socket in its own directory; the
// services it starts on demand (the accessibility bus and its registry) run in its process
// group and are ended with it.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& error() const { return error_; }
  // The DBUS_SESSION_BUS_ADDRESS value.
  const std::string& address() const { return address_; }
  // The home of the bus and of the services it starts (HOME and the XDG directories under it).
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string error_;
};

// The user's secret store on a session bus: gnome-keyring-daemon --foreground --unlock
// --components=secrets, its login collection created and unlocked with a password given on
// its standard input, its files in its own home.
//
//   SessionBus bus;
//   Keyring keyring(bus);
//   ASSERT_EQ(keyring.error(), "");
//   env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
class Keyring {
 public:
  explicit Keyring(const SessionBus& bus);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  const std::string& error() const { return error_; }
  // The environment for clients of this store (secret-tool): its bus and nothing else.
  Environment clientEnvironment() const;

 private:
  TempDir dir_;
  std::string bus_address_;
  pid_t pid_ = -1;
  std::string error_;
};

// A PULSE_SERVER value that names no running server.
std::string absentPulseServer(const std::filesystem::path& dir);

}  // namespace desktop_test
