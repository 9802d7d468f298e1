/*
 * Gives tests a scratch directory, a way to run the built binary as a child process, and an App
 * assembled inside the test process. A run returns the child's exit status with what it wrote to
 * stdout and stderr, which pass through files in a scratch directory of their own. The App is put
 * together over a migrated database and a local object store under one data directory, with a
 * clock the test holds and fakes for speech and the language model.
 */
#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

// create_directory returns false for a name already there, so a directory left by another run is
// never adopted: the loop draws a new number instead, up to 100 times.
TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("tallyroom-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
  // With the error_code overload a failed removal is dropped; a throw from a destructor would end
  // the whole test run.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tallyroom_bin() { return TALLYROOM_BIN; }

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

// Blocks until the child exits. Files take the output because a pipe nobody drains would stall a
// child that writes much; they are read before `io` goes and removes them.
RunResult run_tallyroom(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  TempDir io;
  auto out_path = io.path() / "out";
  auto err_path = io.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argv_s{tallyroom_bin()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers reach into the strings of argv_s, which must stay unchanged until the spawn;
  // the null marks the end.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  // Of the caller's environment the child sees PATH alone, so settings on the host can't sway a
  // test.
  if (const char* path = std::getenv("PATH")) env_s.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  RunResult r;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // As in a shell: exit code 3 gives 3, death by signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace testsupport

namespace testsupport {

Config default_config(const std::filesystem::path& data_dir) {
  auto c = Config::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    if (name == "TALLYROOM_DATA_DIR") return data_dir.string();
    return std::nullopt;
  });
  return *c;
}

TestApp::TestApp(Config config) {
  using namespace std::chrono;
  // An empty data_dir replaces the whole config, so a test that changes other settings must set
  // data_dir too.
  if (config.data_dir.empty()) config = default_config(dir.path());
  clock = std::make_shared<ManualClock>(sys_days{year{2025} / 3 / 4} + hours{12});
  auto conn = db::open(config.data_dir / "tallyroom.sqlite");
  if (!conn) throw std::runtime_error(conn.error().detail());
  if (auto m = db::migrate(*conn, system_clock::now()); !m) throw std::runtime_error(m.error().detail());
  crypto::Key key{};
  // Bytes 0, 1, 2 and so on: the same key for each TestApp.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto client = adapters::http_client();
  adapters::calendar::CalendarSettings calendar{
      adapters::calendar::GoogleCalendar{config.google_auth_url, config.google_token_url, config.google_api_base,
                                         config.public_url + "/oauth/google/callback", std::nullopt, std::nullopt,
                                         config.calendar_timeout, client},
      adapters::calendar::MicrosoftCalendar{config.microsoft_authority, config.microsoft_graph_base,
                                            config.public_url + "/oauth/microsoft/callback", std::nullopt,
                                            std::nullopt, config.calendar_timeout, client},
      std::nullopt,
      std::chrono::seconds(15),
      false,
      true,
  };
  adapters::storage::Storage storage = adapters::storage::LocalStore(config.data_dir / "objects");
  app = std::make_shared<App>(config, std::move(*conn), clock, key, std::move(storage),
                              std::make_shared<adapters::speech::FakeSpeech>(),
                              std::make_shared<adapters::llm::FakeLlm>(), std::move(calendar));
}

}  // namespace testsupport
