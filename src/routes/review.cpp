// The edits of a note in review: speakers and segments, sections, decisions and action items.
#include "routes/areas.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "notes/review.hpp"
#include "routes/meeting_forms.hpp"

using app::App;
using base::Result;
using core::Session;

namespace http {

namespace {

Response post_speaker_rename(App& app, Request& req);
Response post_segment_speaker(App& app, Request& req);
Response post_segment_delete(App& app, Request& req);
Response post_section_add(App& app, Request& req);
Response post_section_edit(App& app, Request& req);
Response post_section_delete(App& app, Request& req);
Response post_section_regenerate(App& app, Request& req);
Response post_action_add(App& app, Request& req);
Response post_action_edit(App& app, Request& req);
Response post_action_done(App& app, Request& req);
Response post_action_delete(App& app, Request& req);

}  // namespace

// A section form's body: its heading and text at their character limits.
constexpr std::size_t kSectionForm = router::text_form_limit(review::kSectionHeadingChars + review::kSectionBodyChars);

void review_routes(Rows& t) {
  t.post_form("/meetings/{id}/speakers", post_speaker_rename);
  t.post_form("/meetings/{id}/segments/{sid}/speaker", post_segment_speaker);
  t.post_form("/meetings/{id}/segments/{sid}/delete", post_segment_delete);
  t.post_form("/meetings/{id}/sections", post_section_add, kSectionForm);
  t.post_form("/meetings/{id}/sections/{sid}", post_section_edit, kSectionForm);
  t.post_form("/meetings/{id}/sections/{sid}/delete", post_section_delete);
  t.post_form("/meetings/{id}/sections/{sid}/regenerate", post_section_regenerate);
  t.post_form("/meetings/{id}/actions", post_action_add);
  t.post_form("/meetings/{id}/actions/{aid}", post_action_edit);
  t.post_form("/meetings/{id}/actions/{aid}/done", post_action_done);
  t.post_form("/meetings/{id}/actions/{aid}/delete", post_action_delete);
}

namespace {

// POST /meetings/{id}/speakers (label, name): "saved", back at the transcript; JSON {"updated":
// segments changed}.
Response post_speaker_rename(App& app, Request& req) {
  const Landing landing{"saved", "transcript-h"};
  return meeting_post(app, req, landing, [&](const Session& s, const std::string& id) -> Result<std::string> {
    auto n = TRY(review::rename_speaker(app.store(), s, id, form_text(req, "label"), form_text(req, "name")));
    return fmt::format(R"({{"updated":{}}})", n);
  });
}

// POST /meetings/{id}/segments/{sid}/speaker (name): "saved", back at the segment.
Response post_segment_speaker(App& app, Request& req) {
  return meeting_form(app, req, {"saved", "seg-" + req.param("sid")}, [&](const Session& s, const std::string& id) {
    return review::set_segment_speaker(app.store(), s, id, req.param("sid"), form_text(req, "name"));
  });
}

// POST /meetings/{id}/segments/{sid}/delete: "segment-removed", back at the transcript; JSON {"ok",
// "dropped", "regenerating"}.
Response post_segment_delete(App& app, Request& req) {
  const Landing landing{"segment-removed", "transcript-h"};
  return meeting_post(app, req, landing, [&](const Session& s, const std::string& id) -> Result<std::string> {
    auto removed = TRY(review::remove_segment(app.store(), app.wake, s, id, req.param("sid")));
    return fmt::format(R"({{"ok":true,"dropped":{},"regenerating":{}}})", removed.dropped, removed.regenerating);
  });
}

// POST /meetings/{id}/sections (kind, heading, body): "saved", back at the summary or decisions.
Response post_section_add(App& app, Request& req) {
  const Landing landing{"saved", form_text(req, "kind") == "decision" ? "dec-h" : "sum-h"};
  return meeting_form(app, req, landing, [&](const Session& s, const std::string& id) {
    return review::add_section(app.store(), s, id, form_text(req, "kind"), form_text(req, "heading"),
                               form_text(req, "body"));
  });
}

// POST /meetings/{id}/sections/{sid} (heading, body): "saved", back at the section.
Response post_section_edit(App& app, Request& req) {
  return meeting_form(app, req, {"saved", "sec-" + req.param("sid")}, [&](const Session& s, const std::string& id) {
    return review::edit_section(app.store(), s, id, req.param("sid"), form_text(req, "heading"),
                                form_text(req, "body"));
  });
}

// POST /meetings/{id}/sections/{sid}/delete: "saved", back at the note (the section is gone).
Response post_section_delete(App& app, Request& req) {
  return meeting_form(app, req, {"saved", "note"}, [&](const Session& s, const std::string& id) {
    return review::remove_section(app.store(), s, id, req.param("sid"));
  });
}

// POST /meetings/{id}/sections/{sid}/regenerate: "regenerating", back at the section; JSON {"queued":
// whether a job was added}.
Response post_section_regenerate(App& app, Request& req) {
  const Landing landing{"regenerating", "sec-" + req.param("sid")};
  return meeting_post(app, req, landing, [&](const Session& s, const std::string& id) -> Result<std::string> {
    const bool queued = TRY(review::regenerate(app.store(), app.wake, s, id, req.param("sid")));
    return fmt::format(R"({{"queued":{}}})", queued);
  });
}

std::string_view action_field(const Request& r) { return review::action_field_in_error(action_form(r.form)); }

// POST /meetings/{id}/actions (body, assignee_id, due, done): "saved", back at the next steps.
Response post_action_add(App& app, Request& req) {
  return meeting_form(
      app, req, {"saved", "act-h"},
      [&](const Session& s, const std::string& id) {
        return review::add_action(app.store(), s, id, action_form(req.form));
      },
      action_field);
}

// POST /meetings/{id}/actions/{aid} (body, assignee_id, due, done): "saved", back at the next steps.
Response post_action_edit(App& app, Request& req) {
  return meeting_form(
      app, req, {"saved", "act-h"},
      [&](const Session& s, const std::string& id) {
        return review::edit_action(app.store(), s, id, req.param("aid"), action_form(req.form));
      },
      action_field);
}

// POST /meetings/{id}/actions/{aid}/done (done checkbox): "saved", back at the next steps.
Response post_action_done(App& app, Request& req) {
  return meeting_form(app, req, {"saved", "act-h"}, [&](const Session& s, const std::string& id) {
    return review::toggle_action_done(app.store(), s, id, req.param("aid"), checked(req, "done"));
  });
}

// POST /meetings/{id}/actions/{aid}/delete: "saved", back at the next steps.
Response post_action_delete(App& app, Request& req) {
  return meeting_form(app, req, {"saved", "act-h"}, [&](const Session& s, const std::string& id) {
    return review::remove_action(app.store(), s, id, req.param("aid"));
  });
}

}  // namespace

}  // namespace http
