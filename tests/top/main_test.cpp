#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "search/search.hpp"
#include "store/db.hpp"
#include "support/index_damage.hpp"
#include "support/small_disk.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

namespace {

using testsupport::run_tallyroom;

const char* kUsage =
    "uso: tallyroom <comando>\n"
    "\n"
    "  serve              sobe o servidor e o worker\n"
    "  migrate            aplica migrações pendentes\n"
    "  rollback           desfaz a última migração (exige TALLYROOM_ALLOW_DOWN=1; apaga dados)\n"
    "  seed               cria os usuários de demonstração (exige TALLYROOM_SEED_PASSWORD)\n"
    "  backup <arquivo>   cópia consistente do banco\n"
    "  restore <arquivo>  restaura um backup (pare o servidor antes)\n"
    "  jobs               roda uma vez os trabalhos vencidos e sai\n";

TEST(Cli, NoArgumentPrintsUsageEvenWithABadConfiguration) {
  auto r = run_tallyroom({}, {{"TALLYROOM_BIND", "nonsense"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.out, "");
}

TEST(Cli, UnknownCommandsPrintUsage) {
  testsupport::TempDir dir;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"Serve"}, {"help"}, {"backup"}, {"restore"}, {"MIGRATE"}}) {
    auto r = run_tallyroom(args, {{"TALLYROOM_DATA_DIR", dir.path().string()}});
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, kUsage) << args[0];
  }
}

TEST(Cli, ConfigurationErrorWinsOverAnUnknownCommand) {
  auto r = run_tallyroom({"bogus"}, {{"TALLYROOM_BIND", "localhost:1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tallyroom: TALLYROOM_BIND inválido.\n");
}

TEST(Cli, RollbackNeedsTheExactOptIn) {
  testsupport::TempDir dir;
  for (const char* allow : {"", " 1", "true", "yes"}) {
    std::map<std::string, std::string> env{{"TALLYROOM_DATA_DIR", (dir.path() / "d").string()}};
    if (*allow) env["TALLYROOM_ALLOW_DOWN"] = allow;
    auto r = run_tallyroom({"rollback"}, env);
    EXPECT_EQ(r.status, 1) << allow;
    EXPECT_EQ(r.err, "tallyroom: rollback apaga dados. Faça um backup e rode com TALLYROOM_ALLOW_DOWN=1.\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "d")) << "the database is never opened";
  }
}

// ---- database commands ----

using Env = std::map<std::string, std::string>;

Env data_env(const testsupport::TempDir& dir) { return {{"TALLYROOM_DATA_DIR", (dir.path() / "data").string()}}; }

// The data directory in production with the real providers and no data key.
Env production_env(const testsupport::TempDir& dir) {
  auto env = data_env(dir);
  env.insert({{"TALLYROOM_ENV", "production"},
              {"TALLYROOM_SPEECH_PROVIDER", "openai"},
              {"TALLYROOM_LLM_PROVIDER", "openai"},
              {"TALLYROOM_CALENDAR_PROVIDER", "none"}});
  return env;
}

std::filesystem::path live_file(const testsupport::TempDir& dir) { return dir.path() / "data" / "tallyroom.sqlite"; }

std::string user_ids(const std::filesystem::path& database) {
  auto c = db::open(database);
  if (!c) return "(cannot open)";
  auto r = c->query_one("SELECT ifnull(group_concat(id, ','), '') FROM (SELECT id FROM users ORDER BY id)");
  return r ? r->text(0) : "(no users table)";
}

void add_user(const std::filesystem::path& database, const std::string& id) {
  auto c = db::open(database);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES (?1, ?1 || '@example.com', ?1, 'h', 'T')",
      {id}));
}

TEST(Cli, MigrateTwiceThenRollbackToTheBottom) {
  testsupport::TempDir dir;
  auto env = data_env(dir);
  auto first = run_tallyroom({"migrate"}, env);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "migrações aplicadas: [1, 2, 3, 4, 5]\n");
  auto second = run_tallyroom({"migrate"}, env);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "migrações aplicadas: []\n");

  env["TALLYROOM_ALLOW_DOWN"] = "1";
  for (const char* expected : {"desfeita: Some(5)\n", "desfeita: Some(4)\n", "desfeita: Some(3)\n",
                               "desfeita: Some(2)\n", "desfeita: Some(1)\n", "desfeita: None\n"}) {
    auto r = run_tallyroom({"rollback"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
  EXPECT_EQ(testsupport::mode_of(live_file(dir)), 0600u);
}

TEST(Cli, RollbackOfADatabaseNeverMigratedFails) {
  testsupport::TempDir dir;
  auto env = data_env(dir);
  env["TALLYROOM_ALLOW_DOWN"] = "1";
  auto r = run_tallyroom({"rollback"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tallyroom: a migração não foi desfeita: no such table: schema_migrations\n")
      << "a command says what failed, never the pages' sentence about a request id";
}

TEST(Cli, DatabaseCommandsNeedNoDataKeyInProduction) {
  testsupport::TempDir dir;
  auto env = production_env(dir);
  auto r = run_tallyroom({"migrate"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "migrações aplicadas: [1, 2, 3, 4, 5]\n");
  const auto copy = (dir.path() / "copy.sqlite").string();
  EXPECT_EQ(run_tallyroom({"backup", copy}, env).status, 0);
  EXPECT_EQ(run_tallyroom({"restore", copy}, env).status, 0);
}

TEST(Cli, BackupThenRestore) {
  testsupport::TempDir dir;
  auto env = data_env(dir);
  ASSERT_EQ(run_tallyroom({"migrate"}, env).status, 0);
  add_user(live_file(dir), "ana");

  const auto copy = (dir.path() / "new" / "dir" / "copy.sqlite").string();
  auto b = run_tallyroom({"backup", copy, "ignored"}, env);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "backup em " + copy + "\n");
  EXPECT_EQ(testsupport::mode_of(copy), 0600u);

  add_user(live_file(dir), "bia");
  auto r = run_tallyroom({"restore", copy}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restaurado de " + copy + "\n");
  EXPECT_EQ(user_ids(live_file(dir)), "ana");
}

TEST(Cli, RestoreRefusalsLeaveTheLiveDatabaseAsItWas) {
  testsupport::TempDir dir;
  auto env = data_env(dir);
  ASSERT_EQ(run_tallyroom({"migrate"}, env).status, 0);
  add_user(live_file(dir), "ana");

  const auto damaged = dir.path() / "damaged.sqlite";
  ASSERT_EQ(run_tallyroom({"backup", damaged.string()}, env).status, 0);
  {
    // Page 2 onwards: the schema and the tables.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 + 8);
    const std::string junk(2000, '\x33');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const auto empty = dir.path() / "empty.sqlite";
  std::ofstream(empty).close();

  const std::pair<std::filesystem::path, std::string> cases[] = {
      {damaged, "tallyroom: O backup não passou na verificação de integridade.\n"},
      {dir.path() / "missing.sqlite", "tallyroom: O arquivo de backup não existe.\n"},
      {empty, "tallyroom: O arquivo de backup está vazio.\n"},
  };
  for (const auto& [source, message] : cases) {
    auto r = run_tallyroom({"restore", source.string()}, env);
    EXPECT_EQ(r.status, 1) << source;
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(user_ids(live_file(dir)), "ana");
  }
}

// ---- the search index at start ----

// Breaks the search index of the database as SQLite 3.40's FTS5 does: "insert one row; optimize"
// until its structure record can no longer be read (about 1,300 rounds), after which no
// statement opens the table. Fails the test when the loop did not break it.
void break_search_index(const std::filesystem::path& database) {
  auto c = db::open(database);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch("PRAGMA synchronous = OFF"));  // the rounds need no disk syncs
  int round = 1;
  for (; round <= 3000; ++round)
    if (!c->execute("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES ('x', 'x', 'lixo', 'lixo')") ||
        !c->execute("INSERT INTO note_search(note_search) VALUES ('optimize')"))
      break;
  ASSERT_LE(round, 3000) << "the loop no longer breaks the index";
  auto again = db::open(database);
  ASSERT_TRUE(again);
  auto opened = again->execute("SELECT count(*) FROM note_search");
  ASSERT_FALSE(opened) << "broken at round " << round << ", yet the table still opens";
}

// A restored copy whose index was broken is mended by `migrate`, and a broken live index by
// `serve`: each start writes a warning, and the server then creates and finds meetings, the old
// ones included.
TEST(Cli, StartsMendABrokenSearchIndex) {
  testsupport::ServerProcess first;
  const auto ana = testsupport::sign_up(first, "ana@example.com");
  testsupport::create_meeting(first, ana, "Orçamento anual");
  ASSERT_EQ(first.interrupt(), 0);
  const Env env{{"TALLYROOM_DATA_DIR", first.data_dir().string()}};
  auto warned = [](std::string_view line) {
    return line.find(R"("level":"WARN")") != std::string::npos &&
           line.find("search index damaged: creating it again from the meetings") != std::string::npos;
  };

  const auto copy = (first.data_dir().parent_path() / "copy.sqlite").string();
  ASSERT_EQ(run_tallyroom({"backup", copy}, env).status, 0);
  break_search_index(copy);
  auto restored = run_tallyroom({"restore", copy}, env);
  ASSERT_EQ(restored.status, 0) << "the database's own check passes: " << restored.err;
  auto migrated = run_tallyroom({"migrate"}, env);
  EXPECT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_TRUE(warned(migrated.out)) << migrated.out;
  EXPECT_NE(migrated.out.find("migrações aplicadas: []\n"), std::string::npos) << migrated.out;
  {
    testsupport::ServerDb db(first.database());
    EXPECT_EQ(db.row("SELECT count(*) FROM note_search WHERE note_search MATCH 'orcamento'").i64(0), 1);
  }

  break_search_index(first.database());
  testsupport::ServerProcess second(env);
  EXPECT_TRUE(second.wait_for_line(warned)) << second.describe();
  testsupport::create_meeting(second, ana, "Planejamento trimestral");
  for (const auto& [query, hit] : {std::pair{"planejamento", "<mark>Planejamento</mark> trimestral"},
                                   std::pair{"orcamento", "<mark>Orçamento</mark> anual"}}) {
    auto page = testsupport::http_get(second.url(), std::string("/search?q=") + query, ana.headers());
    EXPECT_EQ(page.status, 200) << query;
    EXPECT_NE(page.body.find(hit), std::string::npos) << query << "\n" << page.body;
  }
  EXPECT_EQ(second.interrupt(), 0);
}

// Every damage of the search index, each met by one of the three commands that start on the
// database: the command comes up (exit 0, or a server that answers), says that it makes the
// index again, and leaves the meetings all there, found by their words, in a file that passes
// SQLite's own check.
TEST(Cli, StartsComeUpWhateverTheSearchIndexDamage) {
  testsupport::ServerProcess first;
  const auto ana = testsupport::sign_up(first, "ana@example.com");
  testsupport::create_meeting(first, ana, "Orçamento anual");
  testsupport::create_meeting(first, ana, "Plano de vendas");
  ASSERT_EQ(first.interrupt(), 0);
  const auto database = first.database();
  const auto pristine = first.data_dir().parent_path() / "pristine.sqlite";
  const Env env{{"TALLYROOM_DATA_DIR", first.data_dir().string()}};
  ASSERT_EQ(run_tallyroom({"backup", pristine.string()}, env).status, 0);
  auto warned = [](std::string_view line) {
    return line.find(R"("level":"WARN")") != std::string::npos &&
           line.find("search index damaged: creating it again from the meetings") != std::string::npos;
  };

  const std::string commands[] = {"migrate", "jobs", "serve"};
  std::size_t next = 0;
  for (const auto& damage : testsupport::index_damages()) {
    const std::string& command = commands[next++ % std::size(commands)];
    SCOPED_TRACE(command + " after: " + damage.name);
    // The last command ended without closing the database: its -wal file must not meet this copy.
    for (const char* companion : {"-wal", "-shm"}) std::filesystem::remove(database.string() + companion);
    std::filesystem::copy_file(pristine, database, std::filesystem::copy_options::overwrite_existing);
    damage.apply(database);

    std::vector<std::string> out;
    if (command == "serve") {
      testsupport::ServerProcess server(env);
      for (const auto& [query, hit] : {std::pair{"orcamento", "<mark>Orçamento</mark> anual"},
                                       std::pair{"vendas", "Plano de <mark>vendas</mark>"}}) {
        auto page = testsupport::http_get(server.url(), std::string("/search?q=") + query, ana.headers());
        EXPECT_EQ(page.status, 200) << query;
        EXPECT_NE(page.body.find(hit), std::string::npos) << query << "\n" << page.body;
      }
      EXPECT_EQ(server.interrupt(), 0);
      out = server.lines();
    } else {
      auto r = run_tallyroom({command}, env);
      EXPECT_EQ(r.status, 0) << r.err;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) out.push_back(line);
    }
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), warned)) << testing::PrintToString(out);
    EXPECT_EQ(testsupport::integrity_of(database), "ok");
    testsupport::ServerDb db(database);
    EXPECT_EQ(db.row("SELECT group_concat(title, ' | ') FROM (SELECT title FROM meetings ORDER BY title)").text(0),
              "Orçamento anual | Plano de vendas");
    EXPECT_EQ(db.row("SELECT count(*) FROM note_search WHERE note_search MATCH 'orcamento OR vendas'").i64(0), 2);
  }
}

// A damaged index that cannot be made again, because another process holds the write lock for
// the whole start: the server still comes up with the meetings, a search answers that search is
// off, and the log names the index and `tallyroom restore`.
TEST(Cli, ServeComesUpWithSearchOffWhenTheIndexCannotBeMadeAgain) {
  testsupport::ServerProcess first;
  const auto ana = testsupport::sign_up(first, "ana@example.com");
  testsupport::create_meeting(first, ana, "Orçamento anual");
  ASSERT_EQ(first.interrupt(), 0);
  testsupport::index_damages().front().apply(first.database());

  testsupport::ServerDb holder(first.database());
  holder.run("BEGIN IMMEDIATE");
  testsupport::ServerProcess second({{"TALLYROOM_DATA_DIR", first.data_dir().string()}});
  holder.run("ROLLBACK");
  EXPECT_TRUE(second.wait_for_line([](std::string_view line) {
    return line.find(R"("level":"ERROR")") != std::string::npos && line.find("note_search") != std::string::npos &&
           line.find("`tallyroom restore`") != std::string::npos;
  })) << second.describe();

  auto search = testsupport::http_get(second.url(), "/search?q=orcamento", ana.headers());
  EXPECT_EQ(search.status, 409);
  EXPECT_NE(search.body.find(search::kSearchOff), std::string::npos) << search.body;
  auto home = testsupport::http_get(second.url(), "/", ana.headers());
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("Orçamento anual"), std::string::npos) << home.body;
  EXPECT_EQ(second.interrupt(), 0);
}

// A start that cannot go on says what an operator must mend, naming the file or the directory it
// is about: never the bare "unable to open database file" or "File exists", nor a variable nobody
// set; a key file is left as it was. Covers the start's messages of src/top/boot.cpp (the key
// file) and src/store/db.cpp (the database's place, with_cause_told). The cases on a disk of
// their own need to mount one (SmallDisk), and a directory this user may not write needs a user
// the directory is closed to: as root, the start runs as nobody, on a copy of the binary that
// nobody may reach wherever the build lies.
TEST(Cli, AStartThatCannotGoOnNamesWhatToMend) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    // Makes the data directory in `root` (a fresh directory, or the root of a small disk when
    // `disk` is set) as the start finds it.
    std::function<void(const fs::path& data)> make;
    std::uint64_t disk = 0;  // the size of a disk of its own
    bool full = false;       // that disk filled before the directory is made
    bool as_nobody = false;
    std::vector<std::string> said;  // in the failure line, after "tallyroom: o servidor não subiu: "
  };
  const std::string key = [] {
    crypto::Key k{};
    return crypto::base64_encode(k);
  }();
  const Case cases[] = {
      {"a data directory this user may not write",
       [&](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "master.key") << key;
         // The key is the user's; the directory is not.
         ASSERT_EQ(::chown((data / "master.key").c_str(), 65534, 65534), 0);
         fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
       },
       0,
       false,
       true,
       {"o diretório ", "/data não permite escrita a este usuário (unable to open database file)"}},
      {"a data directory on a disk mounted read-only",
       [&](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "master.key") << key;
         auto made = testsupport::run_program({"mount", "-o", "remount,ro", data.parent_path().string()});
         ASSERT_EQ(made.status, 0) << made.err;
       },
       8'000'000,
       false,
       false,
       {"o disco do diretório ", "/data está montado só para leitura ("}},
      {"a key file that is a link to nothing",
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::create_symlink(data / "old" / "master.key", data / "master.key");
       },
       0,
       false,
       false,
       {"/data/master.key é um link para ", "/data/old/master.key, que não existe"}},
      {"a key file of text that is not base64",
       [](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "master.key") << "minha chave secreta";
       },
       0,
       false,
       false,
       {"/data/master.key não guarda uma chave de dados: o texto não é base64."}},
      {"a fresh data directory on a full disk",
       [](const fs::path&) {},
       4'000'000,
       true,
       false,
       {"o disco dos dados está cheio. Libere espaço no disco e tente de novo. (", ": No space left on device)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && ::geteuid() != 0) {
      std::cout << "skipped: only root may give the key to another user and start as that user\n";
      continue;
    }
    std::optional<testsupport::SmallDisk> disk;
    std::optional<testsupport::TempDir> dir;
    fs::path root;
    if (c.disk > 0) {
      disk.emplace(c.disk);
      if (!disk->error().empty()) {
        std::cout << "skipped: " << disk->error() << "\n";
        continue;
      }
      root = disk->path();
      if (c.full) disk->leave_free(0);
    } else {
      dir.emplace();
      root = dir->path();
      // A user other than the directory's own may reach it.
      fs::permissions(root, fs::perms::others_exec, fs::perm_options::add);
    }
    const fs::path data = root / "data";
    c.make(data);
    const std::string before =
        fs::is_regular_file(data / "master.key") ? testsupport::read_file(data / "master.key") : "";
    testsupport::RunResult ran;
    if (!c.as_nobody) {
      ran = run_tallyroom({"serve"}, {{"TALLYROOM_DATA_DIR", data.string()}, {"TALLYROOM_BIND", "127.0.0.1:0"}});
    } else {
      // The other user runs a copy in the directory opened to it: the build's own binary may lie
      // under a directory closed to others (a clone in root's home, or in a `mktemp -d`).
      const fs::path bin = root / "tallyroom";
      fs::copy_file(testsupport::tallyroom_bin(), bin);
      fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
      ran = testsupport::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i",
                                      "TALLYROOM_DATA_DIR=" + data.string(), "TALLYROOM_BIND=127.0.0.1:0", bin.string(),
                                      "serve"});
    }
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("tallyroom: o servidor não subiu: ")) << ran.err;
    for (const std::string& part : c.said) EXPECT_NE(ran.err.find(part), std::string::npos) << part << "\n" << ran.err;
    for (const char* wrong : {"File exists", "TALLYROOM_DATA_KEY"})
      EXPECT_EQ(ran.err.find(wrong), std::string::npos) << ran.err;
    if (!before.empty()) {
      EXPECT_EQ(testsupport::read_file(data / "master.key"), before) << "the key file is left";
    }
  }
}

}  // namespace

// ---- jobs and the worker ----

void add_due_job(const std::filesystem::path& database, const std::string& key) {
  auto c = db::open(database);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute(
      "INSERT INTO jobs (id, kind, idempotency_key, payload, state, run_after, created_at, updated_at) "
      "VALUES (?1, 'retention_sweep', ?1, '{}', 'pending', '2000-01-01T00:00:00.000Z', '2000-01-01T00:00:00.000Z', "
      "'2000-01-01T00:00:00.000Z')",
      {key}));
}

std::int64_t attempts_of(const std::filesystem::path& database, const std::string& key) {
  auto c = db::open(database);
  if (!c) return -1;
  auto r = c->query_one("SELECT attempts FROM jobs WHERE idempotency_key = ?1", {key});
  return r ? r->i64(0) : -1;
}

TEST(Cli, JobsOnAnEmptyQueue) {
  testsupport::TempDir dir;
  auto r = run_tallyroom({"jobs"}, data_env(dir));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "trabalhos rodados: 0\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "master.key")) << "jobs builds the application";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "backups")) << "and runs no hourly backup";
}

// The threads of a process, counted by name, as `top -H -p <pid>` shows them.
std::map<std::string, std::size_t> thread_names(int pid) {
  std::map<std::string, std::size_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++out[name];
  }
  return out;
}

std::set<std::string> names_of(const std::map<std::string, std::size_t>& threads) {
  std::set<std::string> out;
  for (const auto& [name, count] : threads) out.insert(name);
  return out;
}

// Each command starts the threads the header over the commands says, seen as it writes its first
// line: those that only run SQL none beside the main one; `seed` and `jobs` the lanes and the
// lookup thread, no runtime. Each thread goes by its row's name in the runtime's thread table.
TEST(Cli, CommandsStartOnlyTheThreadsTheyNeed) {
  testsupport::TempDir dir;
  const std::string copy = (dir.path() / "copy.sqlite").string();
  const std::set<std::string> main_only{"tallyroom"};
  const std::set<std::string> no_runtime{"tallyroom", "hashing",        "hashing keeper",
                                         "reading",   "reading keeper", "lookup"};
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {{"migrate"}, {}, main_only},
      {{"backup", copy}, {}, main_only},
      {{"restore", copy}, {}, main_only},
      {{"rollback"}, {{"TALLYROOM_ALLOW_DOWN", "1"}}, main_only},
      {{"jobs"}, {}, no_runtime},
      {{"seed"}, {{"TALLYROOM_SEED_PASSWORD", "uma senha longa o bastante"}}, no_runtime},
  };
  for (const Case& c : cases) {
    Env env = data_env(dir);
    env.insert(c.env.begin(), c.env.end());
    std::map<std::string, std::size_t> seen;
    auto r = testsupport::run_tallyroom_held(c.args, env, [&](int pid) { seen = thread_names(pid); });
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(names_of(seen), c.names) << c.args[0];
    EXPECT_EQ(seen["tallyroom"], 1u) << c.args[0];
  }
}

// `top -H` shows every thread of a running server by its row's name in the thread table.
TEST(Cli, EveryThreadOfTheServerGoesByItsRowsName) {
  testsupport::ServerProcess server;
  EXPECT_EQ(names_of(thread_names(server.pid())),
            (std::set<std::string>{"tallyroom", "io", "blocking pool", "timing", "transfer", "hashing",
                                   "hashing keeper", "reading", "reading keeper", "lookup"}));
  EXPECT_EQ(server.interrupt(), 0);
}

TEST(Cli, JobsRunsTheDueJobsAndLogsThem) {
  testsupport::TempDir dir;
  auto env = data_env(dir);
  ASSERT_EQ(run_tallyroom({"migrate"}, env).status, 0);
  add_due_job(live_file(dir), "retention:2000-01-01T00");
  auto r = run_tallyroom({"jobs"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find(
          R"("level":"INFO","fields":{"message":"job started","job_id":"retention:2000-01-01T00","kind":"retention_sweep","attempt":1},"target":"tallyroom::jobs"})"),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("trabalhos rodados: 1\n")) << r.out;
  EXPECT_EQ(attempts_of(live_file(dir), "retention:2000-01-01T00"), 1);
}

TEST(Cli, JobsInProductionWithoutTheKeyFails) {
  testsupport::TempDir dir;
  auto env = production_env(dir);
  auto r = run_tallyroom({"jobs"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tallyroom: TALLYROOM_DATA_KEY é obrigatório em produção.\n");
  EXPECT_FALSE(std::filesystem::exists(live_file(dir)));
}

TEST(Cli, ServeStartsTheWorker) {
  testsupport::TempDir dir;
  auto env = data_env(dir);
  ASSERT_EQ(run_tallyroom({"migrate"}, env).status, 0);
  add_due_job(live_file(dir), "retention:2000-01-01T00");

  env["TALLYROOM_WORKER"] = "1";
  testsupport::ServerProcess server(env);
  bool copied = false;
  const auto worked = testsupport::eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data" / "backups", ec))
          copied = copied || e.path().filename().string().starts_with("tallyroom-");
        return copied && attempts_of(live_file(dir), "retention:2000-01-01T00") == 1;
      },
      "the worker to write the daily copy and run the due job once",
      [&] {
        return std::string(copied ? "a copy" : "no copy") + ", the job run " +
               std::to_string(attempts_of(live_file(dir), "retention:2000-01-01T00")) + " times";
      });
  EXPECT_TRUE(worked);
  EXPECT_EQ(server.interrupt(), 0) << server.describe();
}

// The stop makes the writes behind that wait, whatever holds the App: with the worker on (it
// holds the App for the life of the process), SIGINT right after a page whose read of a feed
// changed the feed's connection, while another process holds the database's write lock so that
// the write still waits at the stop; the row is written before the process ends.
TEST(Cli, TheStopMakesTheWritesBehindThatWait) {
  constexpr std::string_view kDataKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes
  teststub::StubServer feed;                                                             // answers 500 to every request
  testsupport::ServerProcess server({{"TALLYROOM_WORKER", "1"},
                                     {"TALLYROOM_DATA_KEY", std::string(kDataKey)},
                                     {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}});
  const auto ana = testsupport::sign_up(server, "ana@example.com");
  ASSERT_EQ(testsupport::http_get(server.url(), "/calendar", ana.headers()).status, 200);  // the built-in calendars
  {
    testsupport::ServerDb db(server);
    const std::string owner = db.row("SELECT id FROM users WHERE email = 'ana@example.com'").text(0);
    const auto key = crypto::decode_key(kDataKey).value();
    const auto address =
        crypto::seal(key, "calendar-connection:feed-1:address", crypto::bytes_of(feed.url("/f.ics"))).value();
    db.run(
        "INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, created_at) "
        "VALUES ('feed-1', ?1, 'ics', 'Feed', 4, ?2, '2026-01-01T00:00:00.000Z')",
        {owner, db::Value(address)});
  }

  testsupport::ServerDb holder(server.database());
  holder.run("BEGIN IMMEDIATE");
  EXPECT_EQ(testsupport::http_get(server.url(), "/calendar", ana.headers()).status, 200);
  ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
  // Without writes behind to make, the process could end at once; it says it makes them first.
  EXPECT_TRUE(server.wait_for_line([](std::string_view line) {
    return line.find("the writes behind are made before the process ends") != std::string_view::npos;
  })) << server.describe();
  holder.run("ROLLBACK");
  EXPECT_EQ(server.wait_exit(testsupport::kWaitLimit), 0) << server.describe();
  EXPECT_EQ(
      testsupport::ServerDb(server).row("SELECT last_error FROM calendar_connections WHERE id = 'feed-1'").opt_text(0),
      "O servidor do calendário recusou a chamada. (HTTP 500)");
}
