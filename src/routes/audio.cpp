// Signed audio links: the owner's way to a kept chunk (GET, no CSRF step, no rate limit).
#include "routes/areas.hpp"

#include "app/app.hpp"
#include "core/auth.hpp"
#include "recording/audio_links.hpp"

using app::App;

namespace http {

namespace {

Response audio_link(App& app, Request& req);
Response signed_object(App& app, Request& req);

}  // namespace

void audio_routes(Rows& t) {
  t.get("/meetings/{id}/audio/{seq}", audio_link).integer_param("seq");
  t.get("/objects/{token}", signed_object);
}

namespace {

// GET /meetings/{id}/audio/{seq}: 303 to "/objects/{token}" for the kept chunk at that index.
// Failures (no session, not found) go to fail().
Response audio_link(App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> base::Result<Response> {
    const std::int64_t seq = TRY(req.integer("seq"));
    return redirect("/objects/" + TRY(audio_links::link(app.links(), session, req.param("id"), seq)));
  });
}

// GET /objects/{token}: 200 with the opened audio, its stored content type, "content-disposition"
// attachment; filename="trecho.audio" and "cache-control" private, no-store. Without a session
// fail(); every refusal is not found.
Response signed_object(App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> base::Result<Response> {
    auto download = TRY(audio_links::fetch(app.links(), session, req.param("token")));
    Response r;
    r.status = 200;
    r.headers.set("content-type", download.content_type);
    r.headers.set("content-disposition", R"(attachment; filename="trecho.audio")");
    r.headers.set("cache-control", "private, no-store");
    r.body.assign(download.audio.begin(), download.audio.end());
    return r;
  });
}

}  // namespace

}  // namespace http
