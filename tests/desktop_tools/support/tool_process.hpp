// Running the built tools the way the host app does: as the child of the host stand-in
// app.orlim.quorla in build/tools/, with a given environment and standard input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json.hpp"
#include "peers.hpp"
#include "wait.hpp"

namespace desktop_test {

// build/tools/NAME.
std::filesystem::path toolPath(const std::string& name);
// build/tools/app.orlim.quorla.
std::filesystem::path hostPath();

struct ToolResult {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it did not end in time
                    // (standard error then ends with a line that says so)
  std::string out;
  std::string err;

  // Standard output split at line feeds (the text after the last one is not a line).
  std::vector<std::string> lines() const;
  // The only line, read as JSON; a test failure (and null) unless there is exactly one.
  nlohmann::json onlyMessage() const;
};

// One running process with its standard input on a pipe and its output kept in files.
//
//   ToolProcess p({hostPath(), toolPath("orlim-quorla-nereo")}, env);
//   p.write("{\"action\":\"status\"}\n");
//   p.closeInput();
//   ToolResult r = p.wait();
class ToolProcess {
 public:
  ToolProcess(const std::vector<std::string>& argv, const Environment& env);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to standard input; false when the process no longer reads it.
  bool write(std::string_view bytes);
  void closeInput();
  // Waits until the first child of this process (the tool under the host) handles `signal`
  // itself, which it does once it is ready for it.
  ::testing::AssertionResult waitUntilChildHandles(int signal, std::chrono::milliseconds limit = kWaitLimit) const;
  void signal(int number) const;
  // Standard output and standard error as written so far.
  std::string outputSoFar() const;
  std::string errorsSoFar() const;
  // Polls until `done` holds for the standard output written so far. A failure (after `limit`)
  // shows what the process wrote on both outputs and whether it still runs.
  ::testing::AssertionResult waitForOutput(const std::function<bool(const std::string&)>& done,
                                           std::chrono::milliseconds limit = kWaitLimit) const;
  // Waits until standard output holds at least `count` complete lines; as waitForOutput.
  ::testing::AssertionResult waitForLines(size_t count, std::chrono::milliseconds limit = kWaitLimit) const;
  // The first child of this process (the tool under the host); -1 when there is none.
  pid_t childPid() const;
  // Whether it still runs: false once it has ended, waited for or not.
  bool running() const;
  // Whether it still runs and what it wrote so far, for a failure message.
  std::string describe() const;
  // Waits for the end (killing the process after `limit`) and collects its output.
  ToolResult wait(std::chrono::milliseconds limit = kWaitLimit);

 private:
  TempDir io_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool waited_ = false;
  int status_ = -1;
};

// Runs the tool through the host with `input` on standard input (then closed).
ToolResult runTool(const std::string& name, const std::string& input, const Environment& env = {});

}  // namespace desktop_test
