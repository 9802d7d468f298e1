// Helpers shared by the tests: temporary directories and running the built program.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built `tallyroom` with the arguments, a clean environment holding only `env`
// (plus PATH), and waits for it.
RunResult run_tallyroom(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// Path of the built program.
std::string tallyroom_bin();

}  // namespace testsupport
