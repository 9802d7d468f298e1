// orlim-quorla-nereo: the live meeting assistant tool that the host app starts and drives
// with JSON lines on standard input and output.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "accessibility.hpp"
#include "caller_check.hpp"
#include "capture.hpp"
#include "emit.hpp"
#include "main_loop.hpp"
#include "protocol.hpp"

int main() {
  // Static set-up: termination signals wait for the loop; a closed output is not fatal; no
  // library may launch a session bus.
  tools::platform::holdTerminationSignals();
  ::signal(SIGPIPE, SIG_IGN);
  tools::platform::accessibility::keepSessionBusFromLaunching();

  nereo::microphoneReconnectDelays = {0.5, 1.0, 2.0};

  if (!tools::trustedQuorlaCaller()) {
    tools::emit(tools::errorMessage("untrusted-caller"));
    tools::exitProcess(1);
  }

  tools::platform::MainLoop loop;
  nereo::Tool tool(loop);
  std::thread([&tool] { nereo::readCommands(tool, STDIN_FILENO); }).detach();
  loop.onTerminationSignals([&tool](int) { nereo::finishOnMain(tool); });
  loop.run();
  return 0;
}
