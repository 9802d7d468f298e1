/*
 * Runs the tallyroom program with chosen arguments and environment and checks its exit status and
 * its error text. Status 2 with the usage text answers a missing or unknown command, and status 1
 * with one "tallyroom:" line answers a bad setting or a refused rollback. Together the cases fix
 * the order of the checks: a missing argument is seen before the configuration is judged, and the
 * configuration is judged before the command name.
 */
#include <gtest/gtest.h>

#include "support.hpp"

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
  // "backup" and "restore" are real commands, but without their file argument they count as
  // unknown. "Serve" and "MIGRATE" show that names match by exact case.
  for (std::vector<std::string> args : {std::vector<std::string>{"Serve"}, {"help"}, {"backup"}, {"restore"}, {"MIGRATE"}}) {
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
    // The empty entry leaves the variable unset instead of setting it to an empty string.
    if (*allow) env["TALLYROOM_ALLOW_DOWN"] = allow;
    auto r = run_tallyroom({"rollback"}, env);
    EXPECT_EQ(r.status, 1) << allow;
    EXPECT_EQ(r.err, "tallyroom: rollback apaga dados. Faça um backup e rode com TALLYROOM_ALLOW_DOWN=1.\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "d")) << "the database is never opened";
  }
}

}  // namespace
