// A TLS server on a free 127.0.0.1 port that offers only finite-field Diffie-Hellman with the
// largest standard group (ffdhe8192): `openssl s_server` with a certificate made for the test, in
// TLS 1.2 (DHE suites only) or TLS 1.3 (key shares of that group only); or, as Ordinary, the same
// server with its usual suites and curves. Its log tells how each handshake went.
//
//   testtls::DhePeer peer(dir.path(), testtls::DhePeer::Tls12);
//   ASSERT_EQ(peer.error(), "");
//   ... a request to peer.url("/") ...
//   EXPECT_TRUE(peer.wait_for_log("no shared cipher"));
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

extern char** environ;

namespace testtls {

class DhePeer {
 public:
  enum Version { Tls12, Tls13, Ordinary };

  DhePeer(const std::filesystem::path& dir, Version version) : log_(dir / "s_server.log") {
    const std::string key = (dir / "key.pem").string();
    const std::string cert = (dir / "cert.pem").string();
    const std::string params = (dir / "ffdhe8192.pem").string();
    auto made = testsupport::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                          "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "1"});
    if (made.status != 0) {
      error_ = "openssl req: " + made.err;
      return;
    }
    made = testsupport::run_program(
        {"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe8192", "-out", params});
    if (made.status != 0) {
      error_ = "openssl genpkey: " + made.err;
      return;
    }
    // A port of the system's choosing, which s_server writes as it starts ("ACCEPT 127.0.0.1:PORT"):
    // one picked here and let go first could be taken by another test's server meanwhile.
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"};
    if (version == Tls12) {
      for (const char* a : {"-no_tls1_3", "-cipher", "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384", "-dhparam"})
        args.emplace_back(a);
      args.push_back(params);
    } else if (version == Tls13) {
      for (const char* a : {"-tls1_3", "-groups", "ffdhe8192"}) args.emplace_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      error_ = "openssl s_server could not be started";
      return;
    }
    pid_ = pid;
    if (!wait_for_log("ACCEPT")) {
      error_ = "openssl s_server did not start: " + log();
      return;
    }
    auto said = testsupport::eventually([&] { return (port_ = testsupport::port_in_log(log(), "ACCEPT ")) != 0; },
                                        "openssl s_server to say its port", [&] { return "its log: " + log(); });
    if (!said) error_ = said.message();
  }

  ~DhePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  DhePeer(const DhePeer&) = delete;
  DhePeer& operator=(const DhePeer&) = delete;

  // "" once the server accepts connections; otherwise why it did not start.
  const std::string& error() const { return error_; }
  // "https://127.0.0.1:{port}" followed by the path.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // What the server wrote so far.
  std::string log() const { return testsupport::read_file(log_); }
  // Waits until the log holds the text.
  ::testing::AssertionResult wait_for_log(const std::string& text) const {
    return testsupport::eventually([&] { return log().find(text) != std::string::npos; },
                                   "openssl s_server to write \"" + text + "\"", [&] { return "its log: " + log(); });
  }

 private:
  std::filesystem::path log_;
  int pid_ = 0;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace testtls
