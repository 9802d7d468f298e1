// A Radicale CalDAV server on a free 127.0.0.1 port for as long as the object lives, with one
// account (htpasswd, plain passwords, no delay after a failed login) and its storage under the
// given directory. Radicale is installed by `scripts/install-deps --test`.
//
// Radicale binds a port of the system's choosing and the port is read from its log: a port
// picked here and let go before Radicale binds it may be taken meanwhile by a server of another
// test running beside this one, whose requests and this test's would then cross.
//
//   testradicale::Radicale server(dir.path(), "ana", "segredo");
//   ASSERT_EQ(server.error(), "");
//   server.mkcalendar("/ana/trabalho/", "Trabalho", "VEVENT");
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "outbound/http.hpp"
#include "support/support.hpp"

extern char** environ;

namespace testradicale {

class Radicale {
 public:
  Radicale(const std::filesystem::path& dir, std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {
    {
      std::ofstream users(dir / "users");
      users << user_ << ":" << password_ << "\n";
      std::ofstream config(dir / "radicale.conf");
      config << "[server]\nhosts = 127.0.0.1:0\n"
             << "[auth]\ntype = htpasswd\nhtpasswd_filename = " << (dir / "users").string()
             << "\nhtpasswd_encryption = plain\ndelay = 0\n"
             << "[storage]\nfilesystem_folder = " << (dir / "collections").string() << "\n"
             << "[web]\ntype = none\n[logging]\nlevel = info\n";
    }
    std::string conf = (dir / "radicale.conf").string();
    std::string log = (dir / "radicale.log").string();
    std::vector<std::string> args{"/usr/bin/python3", "-m", "radicale", "--config", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      error_ = "radicale could not be started: run scripts/install-deps --test";
      return;
    }
    pid_ = pid;
    bool exited = false;
    auto listening = testsupport::eventually(
        [&] {
          int status = 0;
          exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
          if (exited) return true;
          // Radicale writes "Listening on '[127.0.0.1]:PORT'" once it has bound its port.
          port_ = testsupport::port_in_log(testsupport::read_file(log), "Listening on '");
          return port_ != 0 && accepts();
        },
        "radicale to say where it listens and accept connections there",
        [&] { return "its log: " + testsupport::read_file(log); });
    if (exited) {
      pid_ = 0;
      error_ = "radicale exited: " + testsupport::read_file(log);
    } else if (!listening) {
      error_ = listening.message();
    }
  }

  ~Radicale() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  Radicale(const Radicale&) = delete;
  Radicale& operator=(const Radicale&) = delete;

  // "" once the server accepts connections; otherwise why it did not start.
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:{port}" followed by the path.
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Makes a calendar collection at the path for the component ("VEVENT", "VTODO"); the status.
  int mkcalendar(const std::string& path, const std::string& name, const std::string& component) const {
    outbound::HttpRequest request;
    request.method = "MKCALENDAR";
    request.url = url(path);
    std::string pair = user_ + ":" + password_;
    request.headers = {{"Authorization", "Basic " + crypto::base64_encode(crypto::bytes_of(pair))},
                       {"Content-Type", "application/xml; charset=utf-8"}};
    request.body = R"(<?xml version="1.0" encoding="utf-8"?>)"
                   R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop>)"
                   "<d:displayname>" +
                   name + "</d:displayname><c:supported-calendar-component-set><c:comp name=\"" + component +
                   "\"/></c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>";
    request.timeout = testsupport::patient(std::chrono::seconds(10));
    auto answer = outbound::http_client().send(request);
    return answer ? answer->status : -1;
  }

 private:
  bool accepts() const { return testsupport::loopback_accepts(port_); }

  std::string user_;
  std::string password_;
  int pid_ = 0;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace testradicale
