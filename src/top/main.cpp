// The process entry of `tallyroom`: the command line and the process lifecycle.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/config.hpp"
#include "domain/text.hpp"
#include "jobs/queue.hpp"
#include "runtime/context.hpp"
#include "runtime/runtime.hpp"
#include "store/db.hpp"
#include "top/boot.hpp"
#include "top/route_table.hpp"
#include "top/seed.hpp"
#include "top/worker.hpp"
#include "upkeep/backups.hpp"
#include "upkeep/deletion.hpp"
#include "web/server.hpp"

using app::App;
using core::Config;
using runtime::Context;

namespace {

// The threads each command starts (runtime.hpp's thread table): `migrate`, `rollback`, `backup`
// and `restore` none beyond the main one, since they only run SQL; `seed` and `jobs` a context
// without the runtime (the lanes' threads, the lookup thread); `serve` a whole context.
constexpr const char* kUsage =
    "uso: tallyroom <comando>\n"
    "\n"
    "  serve              sobe o servidor e o worker\n"
    "  migrate            aplica migrações pendentes\n"
    "  rollback           desfaz a última migração (exige TALLYROOM_ALLOW_DOWN=1; apaga dados)\n"
    "  seed               cria os usuários de demonstração (exige TALLYROOM_SEED_PASSWORD)\n"
    "  backup <arquivo>   cópia consistente do banco\n"
    "  restore <arquivo>  restaura um backup (pare o servidor antes)\n"
    "  jobs               roda uma vez os trabalhos vencidos e sai\n";

// Ends the process at once: tasks still running (the worker, open connections) are abandoned.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  end_process(2);
}

[[noreturn]] void fail_text(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "tallyroom: %s\n", text.c_str());
  end_process(1);
}

// A command's failure. The sentences of the user-facing kinds are printed as they are; an
// internal error is told as the command sees it, `what` did not happen and the cause its
// diagnostic names (the pages' sentence sends people to a request id, and a command has none).
[[noreturn]] void fail(const base::AppError& e, std::string_view what) {
  if (e.kind() != base::ErrorKind::Internal) fail_text(e.display());
  if (e.for_lack_of_room())
    fail_text(fmt::format("{}: o disco dos dados está cheio. Libere espaço no disco e tente de novo. ({})", what,
                          e.detail()));
  if (e.detail().empty()) fail_text(fmt::format("{}.", what));
  fail_text(fmt::format("{}: {}", what, e.detail()));
}

template <class T>
T must(base::Result<T> r, std::string_view what) {
  if (!r) fail(r.error(), what);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

constexpr std::string_view kNotOpened = "o banco de dados não abriu";

void print(const std::string& line) { logging::print_line(line); }

std::filesystem::path database_path(const Config& config) { return config.data_dir / "tallyroom.sqlite"; }

void run_migrate(const Config& config) {
  auto conn = must(db::open(database_path(config)), kNotOpened);
  auto updated = boot::update_database(conn, std::chrono::system_clock::now());
  if (!updated)
    fail(db::with_cause_told(std::move(updated).error(), database_path(config)), "as migrações não foram aplicadas");
  print(fmt::format("migrações aplicadas: [{}]", fmt::join(updated->applied, ", ")));
}

void run_rollback(const Config& config) {
  const char* allow = std::getenv("TALLYROOM_ALLOW_DOWN");
  if (!allow || std::string(allow) != "1")
    fail_text("rollback apaga dados. Faça um backup e rode com TALLYROOM_ALLOW_DOWN=1.");
  auto conn = must(db::open(database_path(config)), kNotOpened);
  auto undone = must(db::rollback(conn), "a migração não foi desfeita");
  print(undone ? fmt::format("desfeita: Some({})", *undone) : std::string("desfeita: None"));
}

void run_backup(const Config& config, const std::string& file) {
  auto conn = must(db::open(database_path(config)), kNotOpened);
  must(backups::copy_to(conn, file), "o backup não foi feito");
  print(fmt::format("backup em {}", file));
}

void run_restore(const Config& config, const std::string& file) {
  auto conn = must(db::open(database_path(config)), kNotOpened);
  must(db::restore(conn, file), "o backup não foi restaurado");
  print(fmt::format("restaurado de {}", file));
}

void run_serve(Context& context, Config config) {
  // Bound before the App is built, so that the App is made with the address it serves at.
  auto bound = server::bind(config.bind);
  if (!bound) fail_text(bound.error());
  std::shared_ptr<App> app =
      must(boot::build(context, boot::listening_at(std::move(config), bound->address())), "o servidor não subiu");
  runtime::Runtime& runtime = context.runtime();
  // Temporary files of writes that a previous process never finished, on the blocking pool.
  runtime.spawn_blocking([app] { jobs::sweep_partials(app->deletion()); });
  // The worker runs for the life of the process; it is abandoned when the process ends.
  if (app->config.worker) runtime.spawn_blocking([app] { jobs::worker(app); });
  router::Table table = http::router(*app);
  server::Limits limits;
  limits.trusted_proxies = app->config.trusted_proxies;
  auto served = server::serve(
      context, [&outbound = app->outbound] { outbound.cancel(); }, table, std::move(*bound), limits);
  if (!served) fail_text(served.error());
  // What the pages found out and left to be written behind is written before the process ends,
  // whatever still holds the App then (the worker holds it for the life of the process).
  logging::info("tallyroom", "server stopped: the writes behind are made before the process ends");
  app->database.settle();
}

void run_jobs(Context& context, Config config) {
  std::shared_ptr<App> app = must(boot::build(context, std::move(config)), "os trabalhos não rodaram");
  auto count = must(jobs::run_jobs_once(*app), "os trabalhos não rodaram");
  print(fmt::format("trabalhos rodados: {}", count));
}

// The password is read untrimmed and checked before anything is opened; the seed then runs on
// the offline providers and the local object store whatever the environment chose.
void run_seed(Context& context, Config config) {
  const char* raw = std::getenv("TALLYROOM_SEED_PASSWORD");
  const std::string password = raw ? raw : "";
  must(seed::check_password(password), "o seed não rodou");
  std::shared_ptr<App> app = must(boot::build(context, seed::offline(std::move(config))), "o seed não rodou");
  print(must(seed::run(*app, password), "o seed não terminou"));
}

// The threads a command's work runs on, handed down from here. It lives until the process ends:
// the process ends without stopping them (end_process).
Context& context(Context::With with) { return *new Context(with); }

void run_command(const std::vector<std::string>& args) {
  if (args.empty()) usage();
  logging::init();
  Config config = must(Config::from_env(), "a configuração não foi lida");

  const std::string& command = args[0];
  if (command == "serve") {
    run_serve(context(Context::With::Runtime), std::move(config));
  } else if (command == "migrate") {
    run_migrate(config);
  } else if (command == "rollback") {
    run_rollback(config);
  } else if (command == "seed") {
    run_seed(context(Context::With::NoRuntime), std::move(config));
  } else if (command == "backup") {
    if (args.size() < 2) usage();
    run_backup(config, args[1]);
  } else if (command == "restore") {
    if (args.size() < 2) usage();
    run_restore(config, args[1]);
  } else if (command == "jobs") {
    run_jobs(context(Context::With::NoRuntime), std::move(config));
  } else {
    usage();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!domain::text::is_valid_utf8(a)) {
      std::fputs("tallyroom: argumento com texto inválido.\n", stderr);
      return 1;
    }
    args.push_back(std::move(a));
  }
  if (args.empty()) usage();
  // The allocator, tuned for a server whose large blocks are audio chunks of 2 MB (a body and its
  // sealed copy per upload) and the password hash's 19 MB work area:
  // - Two arenas a core. With one arena, every request's small blocks waited on its one lock, and
  //   that lock was the busiest of the server; with one per thread (up to 64 here), each thread
  //   kept the chunks it had freed inside its own arena, where nothing gives them back, and a
  //   burst of parallel uploads left the process at a quarter of a gigabyte.
  // - Blocks of 4 MB and more are mapped for themselves and unmapped when freed. Left to itself,
  //   the allocator raises this bound to the largest block freed so far (the hash's work area),
  //   after which such blocks too stay in the arenas. Chunks stay below it: mapping and unmapping
  //   each one halved the upload rate.
  // - The free top of the heap is kept up to 32 MB instead of being returned at every free, so
  //   parallel uploads reuse memory already mapped. The server gives it all back once no large
  //   body is in flight any more (malloc_trim, in the server unit).
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * std::max(1u, std::thread::hardware_concurrency())));
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  // Files the server creates (database, key, backups) are the user's alone.
  ::umask(077);
  run_command(args);
  end_process(0);
}
