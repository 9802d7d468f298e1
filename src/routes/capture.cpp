// Recording: start, pause, resume and stop, the chunk upload and the progress the meeting page polls.
#include "routes/areas.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/json.hpp"
#include "core/auth.hpp"
#include "domain/text.hpp"
#include "recording/capture.hpp"
#include "routes/meeting_forms.hpp"

using app::App;
using base::Result;
using core::Session;

namespace http {

namespace {

// The chunk upload reads up to this many body bytes (the upload itself takes at most 2,000,000).
constexpr std::size_t kChunkBodyLimit = 2'004'096;

Response post_start(App& app, Request& req);
Response post_pause(App& app, Request& req);
Response post_resume(App& app, Request& req);
Response post_stop(App& app, Request& req);
Response put_chunk(App& app, Request& req);
Response meeting_status_json(App& app, Request& req);

}  // namespace

void capture_routes(Rows& t) {
  t.post_form("/meetings/{id}/capture/start", post_start);
  t.post_form("/meetings/{id}/capture/pause", post_pause);
  t.post_form("/meetings/{id}/capture/resume", post_resume);
  t.post_form("/meetings/{id}/capture/stop", post_stop);
  t.put_bytes("/meetings/{id}/capture/{capture_id}/chunks/{seq}", kChunkBodyLimit, put_chunk).integer_param("seq");
  t.get("/meetings/{id}/status.json", meeting_status_json);
}

namespace {

// The JSON error answer {"error": text} of the routes that always answer JSON.
Response json_error(int status, std::string_view text) {
  nlohmann::json body = {{"error", text}};
  return Response::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The error's JSON answer with its kind's status; internal errors are logged.
Response json_error(const Request& req, const base::AppError& error) {
  log_if_internal(req, error);
  return json_error(status_of(error.kind()), error.display());
}

// A decimal 64-bit integer with an optional sign; -1 for anything else.
std::int64_t offset_header(const Headers& headers) {
  auto value = headers.first("x-offset-ms");
  if (!value || !visible_ascii(*value)) return -1;
  return domain::text::parse_signed(*value).value_or(-1);
}

// POST /meetings/{id}/capture/start (consent checkbox): "started"; JSON: the capture.
Response post_start(App& app, Request& req) {
  return meeting_post(app, req, "started", [&](const Session& session, const std::string& id) -> Result<std::string> {
    return capture::to_json(TRY(capture::start(app.store(), session, id, checked(req, "consent"))));
  });
}

// POST /meetings/{id}/capture/pause: "paused"; JSON: the capture.
Response post_pause(App& app, Request& req) {
  return meeting_post(app, req, "paused", [&](const Session& session, const std::string& id) -> Result<std::string> {
    return capture::to_json(TRY(capture::pause(app.store(), session, id)));
  });
}

// POST /meetings/{id}/capture/resume: "resumed"; JSON: the capture.
Response post_resume(App& app, Request& req) {
  return meeting_post(app, req, "resumed", [&](const Session& session, const std::string& id) -> Result<std::string> {
    return capture::to_json(TRY(capture::resume(app.store(), session, id)));
  });
}

// What a stop asks for besides its meeting: sent=all from the browser that recorded the capture,
// once every chunk it held is stored; `capture`, the capture it was pressed for; `at`, the
// recording's length at the press, from the tab that recorded it (a whole number of ms, 0 to the
// longest recording, else refused).
Result<capture::StopAsk> stop_ask(const Request& req) {
  capture::StopAsk asked;
  asked.all_sent = form_text(req, "sent") == "all";
  if (std::string id = form_text(req, "capture"); !id.empty()) asked.capture_id = std::move(id);
  if (std::string at = form_text(req, "at"); !at.empty()) {
    auto ms = domain::text::parse_signed(at);
    if (!ms || *ms < 0 || *ms > capture::kMaxOffsetMs)
      return std::unexpected(base::AppError::invalid("O tempo gravado até a parada é inválido."));
    asked.at_ms = *ms;
  }
  return asked;
}

// POST /meetings/{id}/capture/stop (the fields of stop_ask): "stopped", or "stopped-waiting" while
// the transcription waits for audio recorded elsewhere before the stop; JSON {"status":
// "queued"|"already_stopped", "redirect": "/meetings/{id}?ok={that key}"}.
Response post_stop(App& app, Request& req) {
  // The landing is read once the stop is done: its key is the stop's outcome.
  Landing landing("stopped");
  return meeting_post(app, req, landing, [&](const Session& session, const std::string& id) -> Result<std::string> {
    const capture::Stopped stopped = TRY(capture::stop(app.recorder(), session, id, TRY(stop_ask(req))));
    if (stopped == capture::Stopped::Arriving) landing = Landing("stopped-waiting");
    nlohmann::ordered_json doc;
    doc["status"] = stopped == capture::Stopped::Already ? "already_stopped" : "queued";
    doc["redirect"] = fmt::format("/meetings/{}?ok={}", id, landing.flash);
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
}

// PUT /meetings/{id}/capture/{capture_id}/chunks/{seq} (headers content-type, x-offset-ms,
// x-csrf-token; raw body): 201 {"result": "Stored"|"Duplicate", "seq": n, "stopped": whether the
// capture has stopped}. Missing or expired sessions go to fail(); every other failure is
// {"error": text} with the kind's status whatever the Accept header says; a failed storage write
// is 503 (the browser retries it), and a chunk recorded after the capture's stop is 410 (no part
// of the recording: the browser drops it).
Response put_chunk(App& app, Request& req) {
  auto token = token_from(req.headers);
  if (!token) return fail(nullptr, req, base::AppError::unauthenticated());
  auto session = auth::session(app.store(), *token);
  if (!session) return fail(nullptr, req, session.error());
  if (auto csrf = check_csrf(app, req.headers, *session, std::nullopt); !csrf) return json_error(req, csrf.error());

  std::string_view type = req.headers.first("content-type").value_or("");
  if (!visible_ascii(type)) type = {};
  const capture::Chunk chunk{
      type, offset_header(req.headers), {reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()}};
  const Result<std::int64_t> seq = req.integer("seq");
  if (!seq) return json_error(req, seq.error());
  auto outcome = capture::upload(app.recorder(), *session, req.param("id"), req.param("capture_id"), *seq, chunk);
  if (!outcome) {
    const capture::UploadError& e = outcome.error();
    if (e.unsaved) return json_error(503, *e.unsaved);
    if (e.after_stop) return json_error(410, e.error.display());
    return json_error(req, e.error);
  }
  nlohmann::ordered_json doc;
  doc["result"] = capture::outcome_word(outcome->outcome);
  doc["seq"] = *seq;
  doc["stopped"] = outcome->stopped;
  return Response::json(201, doc.dump());
}

// GET /meetings/{id}/status.json: 200 with the progress object. Missing sessions go to
// http::fail; other failures are {"error": text} with the kind's status.
Response meeting_status_json(App& app, Request& req) {
  return with_session(app, req, [&](const Session& session) -> Result<Response> {
    auto progress = capture::progress(app.store(), session, req.param("id"));
    if (!progress) return json_error(req, progress.error());
    return Response::json(200, capture::to_json(*progress));
  });
}

}  // namespace

}  // namespace http
