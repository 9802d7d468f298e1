// Offline speech recognition in the process.
#pragma once

#include <string_view>

namespace tools::platform::speech {

// True when a recogniser exists for the locale identifier (such as "en-US") and its model
// files are installed. Only US English has a model.
bool recognizerAvailable(std::string_view locale);

}  // namespace tools::platform::speech
