// The areas of the route table. Each area of routes lives in its own file of src/routes/, where
// it registers its rows beside their bodies; http::router() (top/route_table.hpp) lists the
// areas. Adding an area is one new file there and one line in top/route_table.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "routes/helpers.hpp"
#include "store/db.hpp"
#include "web/router.hpp"

namespace ui {
struct Refill;
}  // namespace ui

namespace http {

// ---- the areas (src/routes/<area>.cpp) ----

void accounts_routes(router::Table& t);  // login, logout, sign-up, the host app's start
void health_routes(router::Table& t);    // health and the job queue page
void assets_routes(router::Table& t);    // the embedded style sheets and script
void meetings_routes(router::Table& t);  // home page, meeting page, meeting forms, attendees, rough notes
void capture_routes(router::Table& t);   // recording: start, pause, resume, stop, chunks, progress
void review_routes(router::Table& t);    // edits of the note in review
void finish_routes(router::Table& t);    // publish, reopen, retry, keep notes, delete
void exports_routes(router::Table& t);   // Markdown and subtitle downloads
void audio_routes(router::Table& t);     // signed audio links
void tasks_routes(router::Table& t);     // the task page, its actions and the task feeds
void settings_routes(router::Table& t);  // settings page, preferences, folders, templates, deletion retry, archive
void calendar_connections_routes(router::Table& t);  // the connections page, its forms, the host app's connect
void people_routes(router::Table& t);                // the people directory and the person page
void decisions_routes(router::Table& t);             // the decision log and its spreadsheet
void search_routes(router::Table& t);                // the full-text search page
void calendar_routes(router::Table& t);              // the agenda page and the import of an event
void oauth_routes(router::Table& t);                 // Google and Microsoft sign-in: start and return
void hooks_routes(router::Table& t);                 // the signed calendar webhook

// ---- bodies reached without the table ----

// The settings page for the session with an optional flash and error text, answered with
// `status` when it lies in 100..999, else 200; always HTML. `refill`, when given, is a refused
// form of the page drawn again. A failure to load its data goes to fail().
Response render_settings(App& app, const Session& session, const Request& req, std::optional<std::string> flash,
                         std::optional<std::string> error, int status, const ui::Refill* refill = nullptr);

// The body of POST /actions/{aid}/done (`done`) and /actions/{aid}/reopen: session, CSRF,
// tasks::set_done, then {"ok":true} for JSON or 303 to "/actions?ok=task-done" / "task-reopened".
Response task_done(App& app, const Request& req, std::string_view item_id, bool done);

// GET /health: 200 {"db":"ok","jobs":{"failed":..,"pending":..,"retrying":..},"status":"ok"},
// or 503 {"db":"error","status":"degraded"} when the job counts cannot be read. No session.
Response health(App& app, Request& req);
// The same answer from the counts `health` last read, while no commit of this process and no more
// than a second came since; nothing otherwise (health must read the database).
std::optional<Response> health_from_memory(App& app, Request& req);

// The counts of jobs pending, retrying and failed (all users), in that order, from the prepared
// job-count statement. Requires: the connection lock is held.
Result<std::array<std::int64_t, 3>> query_job_counts(db::Statement& stmt);

}  // namespace http
