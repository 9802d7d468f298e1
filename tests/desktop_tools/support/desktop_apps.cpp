#include "desktop_apps.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "spawn.hpp"
#include "wait.hpp"

namespace desktop_test {

namespace fs = std::filesystem;

namespace {

// Reads `fd` until a line feed or for at most `limit`; the line, "" when none came.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is fixed before the loop, so bytes that trickle in do not extend the wait.
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    char c;  // one byte at a time: nothing past the line is taken
    // End of input before a line feed counts as no line, and the part read so far is dropped.
    if (::read(fd, &c, 1) != 1) return {};
    text.push_back(c);
  }
  text.pop_back();
  return text;
}

}  // namespace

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
  // The process name comes from the last part of the path executed, here the link's, not its
  // target's. An empty `program` throws from at(0).
  fs::create_symlink(program.at(0), link, ec);
  if (ec) {
    error_ = "no link: " + ec.message();
    return;
  }
  std::vector<std::string> argv{link.string()};
  argv.insert(argv.end(), program.begin() + 1, program.end());
  int in[2], ready[2];
  // Close-on-exec keeps this side's ends out of the child, which would otherwise hold its own
  // input open and never see it end.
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
  answers_ = ready[0];
  // With this process's copy of the write end closed, a program that dies early ends the read at
  // once instead of using up the limit.
  std::string text = pid_ > 0 ? read_line(answers_, kWaitLimit) : std::string();
  std::istringstream words(text);
  std::string word;
  // "ready 41 42" passes this check and leaves 41 and 42 for windows_.
  if (!(words >> word) || word != "ready") {
    std::ifstream in_log(log);
    std::ostringstream s;
    s << in_log.rdbuf();
    error_ = name + " wrote no \"ready\" line within " + std::to_string(kWaitLimit.count()) + " s (it wrote \"" + text +
             "\"); its log: " + s.str();
    return;
  }
  while (words >> word) windows_.push_back(word);
}

std::string TestApp::log() const {
  std::ifstream in(dir_.path() / "log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TestApp::ask(const std::string& line) {
  std::string bytes = line + "\n";
  if (input_ < 0 || ::write(input_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  return read_line(answers_, kWaitLimit);
}

TestApp::~TestApp() {
  if (input_ >= 0) ::close(input_);
  if (answers_ >= 0) ::close(answers_);
  if (pid_ > 0) endProcess(pid_, std::chrono::seconds(2));
}

int focusWindow(const std::string& window, const Environment& env) {
  return runQuietly({"xdotool", "windowfocus", "--sync", window}, env);
}

}  // namespace desktop_test
