// Commands killed in the middle of their work on the database file, and what the next command
// finds: a start killed during the VACUUM it owes (src/top/boot.cpp, src/store/room.cpp: db::pay_owed_vacuum),
// and `tallyroom backup` killed while it copies (src/store/copies.cpp: db::backup, db::restore). Each kill is
// timed by what the command leaves on disk (its log line, its files growing), never by a clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/db.hpp"
#include "support/builders.hpp"
#include "support/index_damage.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using testsupport::run_tallyroom;

// The kills that each test tries at most before it gives up: a kill that comes too late (the
// command already done) is tried again on a fresh file.
constexpr int kAttempts = 5;

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// A migrated database in the data directory of `env`, grown by about 40 MB of audit rows (which
// no start reads), with two meetings in its search index.
void large_database(const Env& env) {
  ASSERT_EQ(run_tallyroom({"migrate"}, env).status, 0);
  auto c = db::open(fs::path(env.at("TALLYROOM_DATA_DIR")) / "tallyroom.sqlite");
  ASSERT_TRUE(c);
  testsupport::seed::grown_database(*c, 20000);
}

std::int64_t owed_bits(const fs::path& database) {
  auto c = db::open(database);
  if (!c) return -1;
  auto owed = db::vacuum_owed(*c);
  return owed ? static_cast<std::int64_t>(*owed) : -1;
}

// A start that makes a broken search index again owes the VACUUM that leaves the broken pages
// behind. Killed while that VACUUM writes, it leaves the file failing SQLite's own check and the
// VACUUM still owed; the next start (here `migrate`, which finds the index sound) runs the VACUUM,
// and then the file passes the check, and a fresh copy of it is restored.
TEST(InterruptedUpkeep, AStartKilledDuringItsVacuumLeavesItToTheNextStart) {
  testsupport::TempDir dir;
  const Env env{{"TALLYROOM_DATA_DIR", (dir.path() / "data").string()},
                {"TALLYROOM_BIND", "127.0.0.1:0"},
                {"TALLYROOM_WORKER", "0"}};
  const fs::path database = dir.path() / "data" / "tallyroom.sqlite";
  const fs::path wal = database.string() + "-wal";
  large_database(env);
  testsupport::index_damages().front().apply(database);  // two leaf pages overwritten: a broken b-tree
  const fs::path damaged = dir.path() / "damaged.sqlite";
  fs::copy_file(database, damaged);

  bool killed_in_vacuum = false;
  std::string seen;
  for (int attempt = 0; attempt < kAttempts && !killed_in_vacuum; ++attempt) {
    for (const char* companion : {"-wal", "-shm"}) fs::remove(database.string() + companion);
    fs::copy_file(damaged, database, fs::copy_options::overwrite_existing);
    testsupport::RunningCommand start({"serve"}, env);
    ASSERT_TRUE(start.started());
    std::uintmax_t wal_before = 0;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          if (start.out().find("vacuuming the database") == std::string::npos) return !start.running();
          wal_before = size_of(wal);
          return true;
        },
        "the start to begin its VACUUM", [&] { return start.out(); }));
    // The VACUUM writes the whole file (about 40 MB) into the WAL before it commits.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return size_of(wal) > wal_before + 4'000'000 || !start.running(); }, "the VACUUM to write",
        [&] { return std::to_string(size_of(wal)) + " bytes of WAL; " + start.out(); }));
    const bool still_vacuuming = start.running() && start.out().find("database vacuumed") == std::string::npos;
    start.kill();
    seen = start.out();
    killed_in_vacuum = still_vacuuming && owed_bits(database) == 1 && testsupport::integrity_of(database) != "ok";
  }
  ASSERT_TRUE(killed_in_vacuum) << "no kill of " << kAttempts << " came during the VACUUM; the last start wrote:\n"
                                << seen;

  auto next = run_tallyroom({"migrate"}, env);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("database vacuumed"), std::string::npos) << next.out;
  EXPECT_EQ(testsupport::integrity_of(database), "ok");
  EXPECT_EQ(owed_bits(database), 0);
  const std::string copy = (dir.path() / "copy.sqlite").string();
  auto backup = run_tallyroom({"backup", copy}, env);
  EXPECT_EQ(backup.status, 0) << backup.err;
  auto restored = run_tallyroom({"restore", copy}, env);
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "restaurado de " + copy + "\n");
  auto again = run_tallyroom({"migrate"}, env);
  EXPECT_EQ(again.out, "migrações aplicadas: []\n") << "nothing owed any more";
}

// The files in `dir` whose names begin with ".partial-" (the copies being written).
std::vector<fs::path> partials_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(".partial-")) out.push_back(entry.path());
  return out;
}

// `tallyroom backup` killed while it copies leaves nothing at the name it was given, or the
// earlier copy of that name whole; what it wrote lies under its temporary name, and `restore`
// of that half copy, with or without its journal, or of an empty file with a journal beside it,
// names the integrity check in Portuguese. The next backup to the same directory removes the half
// copy and its journal.
TEST(InterruptedUpkeep, AKilledBackupLeavesNoFileAtItsName) {
  testsupport::TempDir dir;
  const Env env{{"TALLYROOM_DATA_DIR", (dir.path() / "data").string()}};
  large_database(env);
  const fs::path copies = dir.path() / "copias";
  const fs::path target = copies / "backup.sqlite";

  // Kills a backup to `target` while it writes its copy: the half copy it left, with its journal,
  // or nothing when no backup was caught writing within the suite's limit. The backup is stopped
  // at each look, so what the look sees is what the kill leaves. A backup that finished is removed
  // unless `keep` says so.
  auto killed_backup = [&](bool keep) -> std::optional<fs::path> {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& left : partials_in(copies)) fs::remove(left);
      testsupport::RunningCommand backup({"backup", target.string()}, env);
      EXPECT_TRUE(backup.started());
      std::optional<fs::path> half;
      while (!half && backup.running()) {
        backup.pause();
        for (const auto& p : partials_in(copies))
          if (!p.string().ends_with("-journal") && fs::exists(p.string() + "-journal") && size_of(p) > 1'000'000)
            half = p;
        if (!half) {
          backup.resume();
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      backup.kill();
      if (half) return half;
      if (!keep) fs::remove(target);
    }
    return std::nullopt;
  };

  const auto half = killed_backup(false);
  ASSERT_TRUE(half) << "no backup was caught writing its copy";
  EXPECT_FALSE(fs::exists(target)) << "a killed backup left a file at its name";
  const auto restore_of = [&](const fs::path& source) { return run_tallyroom({"restore", source.string()}, env); };
  const fs::path without_journal = dir.path() / "half.sqlite";
  fs::copy_file(*half, without_journal);
  // Killed before it wrote a page: an empty file, and the journal beside it.
  const fs::path nothing_yet = dir.path() / "empty.sqlite";
  std::ofstream(nothing_yet).close();
  fs::copy_file(half->string() + "-journal", nothing_yet.string() + "-journal");
  const std::string damaged = "tallyroom: O backup não passou na verificação de integridade.\n";
  for (const fs::path& source : {*half, without_journal, nothing_yet}) {
    auto r = restore_of(source);
    EXPECT_EQ(r.status, 1) << source;
    EXPECT_EQ(r.err, damaged) << source;
  }

  // The next backup removes what the killed one left beside its name, and an earlier copy at the
  // name stays whole when the backup after it is killed.
  ASSERT_EQ(run_tallyroom({"backup", target.string()}, env).status, 0);
  EXPECT_EQ(partials_in(copies), std::vector<fs::path>{});
  ASSERT_TRUE(killed_backup(true)) << "no backup was caught writing its copy";
  auto r = restore_of(target);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(partials_in(copies), std::vector<fs::path>{});
  ASSERT_EQ(run_tallyroom({"backup", target.string()}, env).status, 0);
  EXPECT_EQ(partials_in(copies), std::vector<fs::path>{}) << "nothing is left after the next run";
  EXPECT_EQ(restore_of(target).status, 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(copies)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"backup.sqlite"}) << "reading the copy left nothing beside it";
}

}  // namespace
