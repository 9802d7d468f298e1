#include "capture.hpp"

#include "emit.hpp"

namespace nereo {

std::vector<double> microphoneReconnectDelays;

void Capture::start(const nlohmann::json&) {
  // This build has no capture backend: every start is refused.
  tools::emit(tools::errorMessage("capture-unavailable"));
  tools::exitProcess(1);
}

void Capture::stop() {
  tools::emit({{"type", "stopped"}});
  tools::exitProcess(0);
}

void CaptureOwner::start(const nlohmann::json& command) {
  if (value) {
    tools::emit(tools::errorMessage("capture-unavailable"));
    tools::exitProcess(1);
  }
  value = std::make_unique<Capture>(loop_);
  value->start(command);
}

}  // namespace nereo
