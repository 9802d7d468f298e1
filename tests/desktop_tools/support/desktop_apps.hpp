// Programs that stand for the apps meeting detection looks at: the small X window and the
// GTK 3 window, each started under an app's process name through a link of that name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peers.hpp"

namespace desktop_test {

class TestApp {
 public:
  // The X test window program run as `name`: one window per title (none: no display used).
  static std::vector<std::string> xWindow(const std::vector<std::string>& titles);
  // The GTK test app (python3 with meeting_app.py) run as `name`, with its arguments.
  static std::vector<std::string> gtkWindow(const std::vector<std::string>& args);

  // Starts `program` (its first element the executable, the rest its arguments) through a
  // link named `name`, with `env`, and waits (up to kWaitLimit) for its "ready" line.
  TestApp(const std::string& name, const std::vector<std::string>& program, const Environment& env);
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // The X ids of its windows, in the order of the arguments.
  const std::vector<std::string>& windows() const { return windows_; }
  // What it wrote on standard output and standard error so far.
  std::string log() const;
  // Writes a line to its standard input and waits (up to kWaitLimit) for its answer line on the
  // descriptor of its "ready" line; that answer, "" when none came.
  std::string ask(const std::string& line);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int input_ = -1;
  int answers_ = -1;
  std::vector<std::string> windows_;
  std::string error_;
};

// Gives the window the input focus (xdotool windowfocus --sync); its exit status.
int focusWindow(const std::string& window, const Environment& env);

}  // namespace desktop_test
