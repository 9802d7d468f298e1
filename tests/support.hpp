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

#include <memory>
#include <mutex>

#include "app.hpp"

namespace testsupport {

// A clock the test moves by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(domain::time::Instant start) : now_(start) {}
  domain::time::Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(domain::time::Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  domain::time::Instant now_;
};

// An App on a fresh data directory with a migrated database, the offline providers, local
// storage and a manual clock (2025-03-04T12:00:00Z unless set).
struct TestApp {
  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<App> app;

  explicit TestApp(Config config = {});
  App& operator*() const { return *app; }
  App* operator->() const { return app.get(); }
};

// The configuration of an empty environment, with the data directory set.
Config default_config(const std::filesystem::path& data_dir);

}  // namespace testsupport
