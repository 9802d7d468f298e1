// The areas of the route table. Each area of routes lives in its own file of src/routes/, where
// it registers its rows beside their bodies; http::router() (top/route_table.hpp) lists the
// areas. Adding an area is one new file there and one line in top/route_table.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "routes/helpers.hpp"
#include "store/db.hpp"
#include "web/router.hpp"

namespace ui {
struct Refill;
}  // namespace ui

namespace http {

// A route body as an area writes it (the App and the request), what a route keeps whole
// (router::Place::whole: the App alone), and what a route answers from memory (router::FromMemory,
// on the I/O thread: the App and the request).
using RouteBody = Response (*)(app::App&, Request&);
using KeepBody = Kept (*)(app::App&);
using MemoryBody = Kept (*)(app::App&, const Request&);

// The rows of the table as the areas write them: router::Table's rows, whose bodies take the App,
// which the rows bind as they are added; below them, the engine and the server see requests only.
class Rows {
 public:
  Rows(app::App& app, router::Table& table) : app_(app), table_(table) {}

  router::Route& get(std::string pattern, RouteBody body);
  router::Route& get(std::string pattern, RouteBody body, std::vector<std::string> query);
  router::Route& get(std::string pattern, RouteBody body, std::vector<std::string> query, MemoryBody from_memory);
  router::Route& get_kept(std::string pattern, Response answer);
  router::Route& get_kept(std::string pattern, KeepBody keep, RouteBody body);
  router::Route& post_form(std::string pattern, RouteBody body);
  router::Route& post_form(std::string pattern, RouteBody body, std::size_t limit);
  router::Route& put_bytes(std::string pattern, std::size_t limit, RouteBody body);
  router::Route& post_bytes(std::string pattern, RouteBody body);
  // A row of any other shape, its handler bound here (bind).
  router::Route& add(router::Route route) { return table_.add(std::move(route)); }

  // The body with the App bound: a row's handler.
  Handler bind(RouteBody body) const;

 private:
  app::App& app_;
  router::Table& table_;
};

// ---- the areas (src/routes/<area>.cpp) ----

void accounts_routes(Rows& t);              // login, logout, sign-up, the host app's start
void health_routes(Rows& t);                // health and the job queue page
void assets_routes(Rows& t);                // the embedded style sheets and script
void meetings_routes(Rows& t);              // home page, meeting page, meeting forms, attendees, rough notes
void capture_routes(Rows& t);               // recording: start, pause, resume, stop, chunks, progress
void review_routes(Rows& t);                // edits of the note in review
void finish_routes(Rows& t);                // publish, reopen, retry, keep notes, delete
void exports_routes(Rows& t);               // Markdown and subtitle downloads
void audio_routes(Rows& t);                 // signed audio links
void tasks_routes(Rows& t);                 // the task page, its actions and the task feeds
void settings_routes(Rows& t);              // settings page, preferences, folders, templates, deletion retry, archive
void calendar_connections_routes(Rows& t);  // the connections page, its forms, the host app's connect
void people_routes(Rows& t);                // the people directory and the person page
void decisions_routes(Rows& t);             // the decision log and its spreadsheet
void search_routes(Rows& t);                // the full-text search page
void calendar_routes(Rows& t);              // the agenda page and the import of an event
void oauth_routes(Rows& t);                 // Google and Microsoft sign-in: start and return
void hooks_routes(Rows& t);                 // the signed calendar webhook

// ---- bodies reached without the table ----

// The settings page for the session with an optional flash and error text, answered with
// `status` when it lies in 100..999, else 200; always HTML. `refill`, when given, is a refused
// form of the page drawn again. A failure to load its data goes to fail().
Response render_settings(app::App& app, const core::Session& session, const Request& req,
                         std::optional<std::string> flash, std::optional<std::string> error, int status,
                         const ui::Refill* refill = nullptr);

// The body of POST /actions/{aid}/done (`done`) and /actions/{aid}/reopen: session, CSRF,
// tasks::set_done, then {"ok":true} for JSON or 303 to "/actions?ok=task-done" / "task-reopened".
Response task_done(app::App& app, const Request& req, std::string_view item_id, bool done);

// GET /health: 200 {"db":"ok","jobs":{"failed":..,"pending":..,"retrying":..},"status":"ok"},
// or 503 {"db":"error","status":"degraded"} when the job counts cannot be read, or 503 with
// "disk":"full" and "status":"degraded" while people's writes (database changes, audio chunks)
// are refused for lack of room. No session.
Response health(app::App& app, Request& req);
// The same answer, kept whole (kept::Memory) with the counts `health` last read, while no commit of
// this process and no more than a second came since and no write is refused for lack of room; null
// otherwise (health must read the database).
Kept health_from_memory(app::App& app);

// The counts of jobs pending, retrying and failed (all users), in that order, from the job-count
// statement prepared on `conn`.
base::Result<std::array<std::int64_t, 3>> query_job_counts(const core::LockedConn& conn, db::Statement& stmt);

}  // namespace http
