// The downloads of a meeting's note: Markdown and subtitles.
#include "routes/areas.hpp"

#include "app/app.hpp"
#include "core/auth.hpp"
#include "notes/export.hpp"

using app::App;
using core::Session;

namespace http {

namespace {

Response export_md(App& app, Request& req);
Response export_srt(App& app, Request& req);
Response export_vtt(App& app, Request& req);

}  // namespace

void exports_routes(Rows& t) {
  t.get("/meetings/{id}/export.md", export_md);
  t.get("/meetings/{id}/export.srt", export_srt);
  t.get("/meetings/{id}/export.vtt", export_vtt);
}

namespace {

// The audit row "note.exported" of a download, with the format as its detail. The download goes
// out even when the row cannot be written; the failure is logged.
void audit_export(App& app, const Request& req, const Session& session, std::string_view format) {
  const std::string now = app.now_stamp();
  auto conn = app.conn();
  conn.changes(kept::Key::account(session.id));
  if (auto audited = app::audit(conn, session.id, req.param("id"), "note.exported", format, now); !audited)
    logging::warn("tallyroom::http", "export audit failed", {{"error", audited.error().detail()}}, &req.spans);
}

// GET /meetings/{id}/export.md: the Markdown download ("text/markdown; charset=utf-8") with the
// audit row "note.exported" / "markdown".
Response export_md(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> base::Result<Response> {
    auto file = TRY(exports::markdown(app.store(), session, req.param("id")));
    audit_export(app, req, session, "markdown");
    return download("text/markdown; charset=utf-8", file.name, std::move(file.text));
  });
}

// The subtitle downloads: exports::subtitles, the audit row "note.exported" with "srt" or "vtt",
// then the file ("application/x-subrip; charset=utf-8" or "text/vtt; charset=utf-8").
Response export_subtitles(App& app, const Request& req, exports::SubtitleFormat format) {
  return with_session(app, req, [&](const Session& session) -> base::Result<Response> {
    auto file = TRY(exports::subtitles(app.store(), session, req.param("id"), format));
    const bool srt = format == exports::SubtitleFormat::Srt;
    audit_export(app, req, session, srt ? "srt" : "vtt");
    return download(srt ? "application/x-subrip; charset=utf-8" : "text/vtt; charset=utf-8", file.name,
                    std::move(file.text));
  });
}

// GET /meetings/{id}/export.srt.
Response export_srt(App& app, Request& req) { return export_subtitles(app, req, exports::SubtitleFormat::Srt); }

// GET /meetings/{id}/export.vtt.
Response export_vtt(App& app, Request& req) { return export_subtitles(app, req, exports::SubtitleFormat::WebVtt); }

}  // namespace

}  // namespace http
