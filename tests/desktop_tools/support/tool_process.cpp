/*
 * Runs a child process for a test and shows its state while it lives. The constructor gives the
 * child a pipe for input and two files in io_ for its outputs; the observers read those files and
 * /proc afresh on each call, and the waiting methods poll them through eventually. Tests write the
 * input, close it, then call wait, which reaps the child and sets waited_; the destructor ends a
 * child that was not waited for.
 */
#include "tool_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "spawn.hpp"

namespace desktop_test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives "", so a /proc entry that has vanished reads as empty rather
// than as an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first line of a /proc file that starts with `key`, without the key; "" when none.
std::string proc_field(const fs::path& file, const std::string& key) {
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

}  // namespace

fs::path toolPath(const std::string& name) { return fs::path(TOOLS_BIN_DIR) / name; }
fs::path hostPath() { return toolPath("app.orlim.quorla"); }

std::vector<std::string> ToolResult::lines() const {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = this->out.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The member needs this-> because the local vector has the same name. "a\nb" gives only "a".
    out.push_back(this->out.substr(start, nl - start));
  }
  return out;
}

nlohmann::json ToolResult::onlyMessage() const {
  auto all = lines();
  EXPECT_EQ(all.size(), 1u) << "output: " << out << "\nstandard error: " << err;
  // One line followed by unfinished text, such as "{}\nx", passes the count but still gives null
  // here.
  if (all.size() != 1 || out.back() != '\n') return nullptr;
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  return nlohmann::json::parse(all[0], nullptr, false);
}

ToolProcess::ToolProcess(const std::vector<std::string>& argv, const Environment& env) {
  ::signal(SIGPIPE, SIG_IGN);  // a tool that ends early closes its input
  int in[2];
  // Close-on-exec matters for in[1]: a child holding a copy of the write end would never see its
  // own input end. When the pipe fails, pid_ stays -1 and the other methods take the process as
  // not running.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  // Files, unlike a pipe, never fill up and block a child whose output nobody is reading yet, and
  // they can be read again from the start at any time.
  int out = ::open((io_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((io_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawnProcess(argv, env, {in[0], out, err, -1});
  ::close(in[0]);
  ::close(out);
  ::close(err);
  input_ = in[1];
}

ToolProcess::~ToolProcess() {
  closeInput();
  // This runs before the members are destroyed, so the process is ended while io_ still exists.
  if (pid_ > 0 && !waited_) endProcess(pid_);
}

bool ToolProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take only part of the bytes, so the loop goes on with the rest. SIGPIPE is
    // ignored since the constructor, so a closed reader shows as an error here and gives false.
    ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ToolProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // The -1 makes a second call, such as the destructor's, do nothing.
  input_ = -1;
}

::testing::AssertionResult ToolProcess::waitUntilChildHandles(int signal, std::chrono::milliseconds limit) const {
  // The kernel lists the children of one thread here, separated by spaces; the main thread has the
  // process's own number.
  const fs::path task = fs::path("/proc") / std::to_string(pid_) / "task" / std::to_string(pid_) / "children";
  return eventually(
      [&] {
        std::istringstream children(read_text(task));
        long child = 0;
        if (!(children >> child)) return false;
        std::string caught = proc_field(fs::path("/proc") / std::to_string(child) / "status", "SigCgt:");
        // SigCgt is a hexadecimal mask of the signals with a handler, signal N at bit N - 1:
        // SIGTERM (15) is 0x4000. A child that is gone reads as 0, and polling goes on.
        unsigned long long mask = caught.empty() ? 0 : std::stoull(caught, nullptr, 16);
        return (mask & (1ULL << (signal - 1))) != 0;
      },
      "the tool to handle signal " + std::to_string(signal) + " itself", [&] { return describe(); }, limit);
}

bool ToolProcess::running() const {
  // A process that ended but was not waited for yet is a zombie ("Z") in /proc.
  const std::string stat = pid_ > 0 && !waited_ ? read_text(fs::path("/proc") / std::to_string(pid_) / "stat") : "";
  // The command name stands in parentheses and may itself hold spaces or ")", so the search is
  // from the end. In "42 (tool) Z 1" the last ")" is at 8 and the state at 10.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string ToolProcess::describe() const {
  return std::string(running() ? "the process still runs" : "the process has ended") + "; standard output:\n" +
         outputSoFar() + "\nstandard error:\n" + errorsSoFar();
}

void ToolProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

std::string ToolProcess::outputSoFar() const { return read_text(io_.path() / "out"); }

std::string ToolProcess::errorsSoFar() const { return read_text(io_.path() / "err"); }

::testing::AssertionResult ToolProcess::waitForOutput(const std::function<bool(const std::string&)>& done,
                                                      std::chrono::milliseconds limit) const {
  return eventually([&] { return done(outputSoFar()); }, "the output the test looks for", [&] { return describe(); },
                    limit);
}

::testing::AssertionResult ToolProcess::waitForLines(size_t count, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const std::string out = outputSoFar();
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
      },
      std::to_string(count) + " lines of output", [&] { return describe(); }, limit);
}

pid_t ToolProcess::childPid() const {
  std::istringstream children(
      read_text(fs::path("/proc") / std::to_string(pid_) / "task" / std::to_string(pid_) / "children"));
  long child = -1;
  // With an empty list the read fails before any conversion, which leaves child at -1.
  children >> child;
  return static_cast<pid_t>(child);
}

ToolResult ToolProcess::wait(std::chrono::milliseconds limit) {
  ToolResult r;
  bool killed = false;
  // A second call skips this block, gives the status kept from the first and reads the files
  // again.
  if (pid_ > 0 && !waited_) {
    status_ = waitFor(pid_, limit);
    if (status_ == -1) {
      // status_ stays -1 after the kill, so a timeout is not mistaken for the tool's own death by
      // a signal.
      endProcess(pid_);
      killed = true;
    }
    waited_ = true;
  }
  r.status = status_;
  r.out = read_text(io_.path() / "out");
  r.err = read_text(io_.path() / "err");
  if (killed) {
    r.err += "\n[the test ended the process: it had not ended within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s]\n";
  }
  return r;
}

ToolResult runTool(const std::string& name, const std::string& input, const Environment& env) {
  ToolProcess p({hostPath().string(), toolPath(name).string()}, env);
  // The result is not checked, because a tool may rightly answer and end before it has read
  // everything.
  p.write(input);
  p.closeInput();
  return p.wait();
}

}  // namespace desktop_test
