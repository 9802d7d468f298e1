// The US English model of pocketsphinx, in the directory its package installs it to (given
// by the build as POCKETSPHINX_MODEL_DIR).
#include <sys/stat.h>

#include <string>

#include "speech.hpp"

namespace tools::platform::speech {

namespace {

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool recognizerAvailable(std::string_view locale) {
  if (locale != "en-US") return false;
  const std::string dir = std::string(POCKETSPHINX_MODEL_DIR) + "/en-us";
  return regular_file(dir + "/en-us/mdef") && regular_file(dir + "/en-us.lm.bin") &&
         regular_file(dir + "/cmudict-en-us.dict");
}

}  // namespace tools::platform::speech
