#include "desktop_apps.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "spawn.hpp"

namespace desktop_test {

namespace fs = std::filesystem;

std::vector<std::string> TestApp::xWindow(const std::vector<std::string>& titles) {
  std::vector<std::string> program{TEST_WINDOW_PROGRAM};
  program.insert(program.end(), titles.begin(), titles.end());
  return program;
}

std::vector<std::string> TestApp::gtkWindow(const std::vector<std::string>& args) {
  std::vector<std::string> program{"/usr/bin/python3", std::string(TEST_PROGRAMS_DIR) + "/meeting_app.py"};
  program.insert(program.end(), args.begin(), args.end());
  return program;
}

TestApp::TestApp(const std::string& name, const std::vector<std::string>& program, const Environment& env) {
  fs::path link = dir_.path() / name;
  std::error_code ec;
  fs::create_symlink(program.at(0), link, ec);
  if (ec) {
    error_ = "no link: " + ec.message();
    return;
  }
  std::vector<std::string> argv{link.string()};
  argv.insert(argv.end(), program.begin() + 1, program.end());
  int in[2], ready[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  fs::path log = dir_.path() / "log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawnProcess(argv, env, {in[0], log_fd, log_fd, ready[1]});
  ::close(in[0]);
  ::close(ready[1]);
  ::close(log_fd);
  input_ = in[1];
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (text.find('\n') == std::string::npos && pid_ > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[512];
    ssize_t got = ::read(ready[0], buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(ready[0]);
  std::istringstream words(text.substr(0, text.find('\n')));
  std::string word;
  if (!(words >> word) || word != "ready") {
    std::ifstream in_log(log);
    std::ostringstream s;
    s << in_log.rdbuf();
    error_ = name + " did not start: " + s.str();
    return;
  }
  while (words >> word) windows_.push_back(word);
}

TestApp::~TestApp() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) endProcess(pid_, std::chrono::seconds(2));
}

int focusWindow(const std::string& window, const Environment& env) {
  return runQuietly({"xdotool", "windowfocus", "--sync", window}, env);
}

}  // namespace desktop_test
