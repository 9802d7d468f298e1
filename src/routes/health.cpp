// Health and the job queue page.
#include "routes/areas.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/json.hpp"
#include "core/auth.hpp"
#include "core/disk.hpp"
#include "jobs/queue.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/diagnostics_page.hpp"
#include "upkeep/backups.hpp"

using app::App;
using base::Result;

namespace http {

namespace {
Response diagnostics(App& app, Request& req);

// The name /health's answer is kept under (kept::Memory), with the counts it says.
constexpr std::string_view kHealthName = "health";
// What an answer kept costs besides its body: its headers.
constexpr std::size_t kHeadersCost = 256;
}  // namespace

void health_routes(Rows& t) {
  t.get_kept("/health", health_from_memory, health);
  t.get("/diagnostics", diagnostics);
}

Result<std::array<std::int64_t, 3>> query_job_counts(const core::LockedConn& /*conn*/, db::Statement& stmt) {
  TRY_VOID(stmt.reset());
  if (!TRY(stmt.step())) return std::unexpected(base::AppError::internal("job counts: no row"));
  auto row = stmt.row();
  return std::array<std::int64_t, 3>{row.i64(0), row.i64(1), row.i64(2)};
}

namespace {

Response health_answer(const std::array<std::int64_t, 3>& counts) {
  auto [pending, retrying, failed] = counts;
  // Written directly (three numbers in a fixed text, the keys in the library's sorted order):
  // building the document through the JSON library was most of this route's own time.
  return Response::json(200,
                        fmt::format(R"({{"db":"ok","jobs":{{"failed":{},"pending":{},"retrying":{}}},"status":"ok"}})",
                                    failed, pending, retrying));
}

// While writes fail for lack of room, the database answers reads but takes nothing: not "ok", and
// the field "disk" says why.
Response disk_full_answer(const std::array<std::int64_t, 3>& counts) {
  auto [pending, retrying, failed] = counts;
  return Response::json(
      503, fmt::format(
               R"({{"db":"ok","disk":"full","jobs":{{"failed":{},"pending":{},"retrying":{}}},"status":"degraded"}})",
               failed, pending, retrying));
}

// True while people's writes fail for lack of room: the database's (Database::writes_refused), or
// the chunks of audio, from one refused until one is stored, while the disk of the audio is still
// short of a chunk's room.
bool refused_for_room(App& app) {
  if (app.database.writes_refused()) return true;
  if (!app.disk->audio_refused()) return false;
  const std::optional<std::uint64_t> free = app.database.room(app.config.data_dir / "objects");
  return !free || *free < static_cast<std::uint64_t>(db::kWalKept);
}

}  // namespace

Kept health_from_memory(App& app) {
  if (refused_for_room(app)) return nullptr;
  return app.kept().find<Response>(kHealthName);
}

// GET /health, without a session: the job counts of all users; 503 with "disk":"full" while writes
// that people make fail for lack of room (refused_for_room), audio chunks among them.
Response health(App& app, Request&) {
  Result<std::array<std::int64_t, 3>> counts = std::unexpected(base::AppError::internal("not read"));
  // The jobs of every account: any commit ends what is kept of them.
  kept::Reading reading = app.kept().reading({kept::Key::every_row()});
  {
    auto c = app.read();
    auto stmt = c->prepare(
        "SELECT count(*) FILTER (WHERE state = 'pending'), count(*) FILTER (WHERE state = 'retrying'), "
        "count(*) FILTER (WHERE state = 'failed') FROM jobs");
    if (stmt) counts = query_job_counts(c, *stmt);
    else counts = std::unexpected(stmt.error());
  }
  if (!counts) {
    nlohmann::json doc = {{"db", "error"}, {"status", "degraded"}};
    return Response::json(503, doc.dump());
  }
  if (refused_for_room(app)) return disk_full_answer(*counts);
  // The answer is kept whole with the counts: while they hold, it is given as it stands.
  auto answer = std::make_shared<const Response>(health_answer(*counts));
  app.kept().keep(std::string(kHealthName), "", reading, answer, answer->body.size() + kHeadersCost);
  return *answer;
}

namespace {

// GET /diagnostics: the signed-in owner's job queue page (an unreadable queue shows as empty),
// with the disk and the copies (disk::status); without a valid session, the answer of fail().
Response diagnostics(App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> Result<Response> {
    std::vector<jobs::JobView> list;
    {
      auto conn = app.read();
      if (auto found = jobs::for_owner(*conn, session.id)) list = std::move(*found);
    }
    auto live = banner(app, session);
    return Response::html(200, ui::diagnostics(session, live ? &*live : nullptr, list,
                                               disk::status(app.database, app.config.data_dir, *app.disk,
                                                            backups::list(app.config.data_dir))));
  });
}

}  // namespace

}  // namespace http
