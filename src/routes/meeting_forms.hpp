// What the route areas of the meeting pages share: the recording banner, the meeting page drawn by
// status, and the one shape of a meeting form action.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "notes/review.hpp"
#include "recording/capture.hpp"
#include "routes/helpers.hpp"

namespace ui {
struct Refill;
}  // namespace ui

namespace http {

// The recording banner of the signed-in owner now (capture::banner); nothing on any error.
std::optional<capture::LiveBanner> banner(app::App& app, const core::Session& session);

// The meeting page drawn by the meeting's status from review::page: draft and live the live
// page (with `rough_notes`, when given, in place of the stored notes), processing, failed and
// review the review page, published the published note (with the search terms); a meeting being
// deleted, or any failure of the load, is answered by fail(). `status` is used when it lies in
// 100..999, else 200. `refill`, when given, is a refused form of the page drawn again.
Response render_meeting(app::App& app, const core::Session& session, const Request& req, std::string_view meeting_id,
                        std::span<const std::string> terms, std::optional<std::string> flash,
                        std::optional<std::string> error, std::optional<std::string> rough_notes, int status,
                        const ui::Refill* refill = nullptr);

// The field of a refused form that its checks name first, which gets the focus when the page is
// drawn again; empty when they name none. The name is a literal of the module's checks.
using FieldInError = std::function<std::string_view(const Request&)>;

// The refused form of `req` drawn again: what was posted, the refusal's text and the field it is
// about: the one the refusal names itself (AppError::field), else the one `field` finds.
ui::Refill refill_of(const Request& req, const base::AppError& refusal, const FieldInError& field = {});

// Where a meeting form's success lands: the page with the flash key and, for a form that changes
// one section of the page, that section's id as the fragment, so that the browser shows the
// section again instead of the top of the page.
struct Landing {
  Landing(const char* key) : flash(key) {}  // implicit: a flash key alone lands at the top
  Landing(std::string_view key, std::string id) : flash(key), section(std::move(id)) {}
  std::string_view flash;
  std::string section;
};

// The JSON body of a meeting form's success unless its route answers its own.
inline constexpr std::string_view kOkJson = R"({"ok":true})";

// The one shape of a meeting form action: session, CSRF, the operation (which gives its JSON
// success body), then JSON or 303 to "/meetings/{id}?ok={flash}#{section}". An invalid-input or
// conflict refusal of a plain form draws the meeting page again around the message, with the
// posted `rough_notes` and the refused form holding what was posted, the focus on the field that
// `field` names; every other failure, and every failure of a JSON request, goes to fail().
Response meeting_post(
    app::App& app, Request& req, const Landing& landing,
    const std::function<base::Result<std::string>(const core::Session&, const std::string& meeting_id)>& op,
    const FieldInError& field = {});

// meeting_post for an operation without a result of its own: its JSON success is kOkJson.
Response meeting_form(app::App& app, Request& req, const Landing& landing,
                      const std::function<base::Result<void>(const core::Session&, const std::string& meeting_id)>& op,
                      const FieldInError& field = {});

// The connections page for the session, with the flash `ok` and the `error` text shown above it,
// answered as HTML with `status` (200 when it lies outside 100..999); `refused`, when given, is a
// refused add form drawn again in its card. A failure to list the connections is answered by
// fail().
Response render_connections(app::App& app, const core::Session& session, const Request& req,
                            std::optional<std::string_view> ok, std::optional<std::string_view> error, int status,
                            const ui::Refill* refused = nullptr);

// A refusal of a connection form: invalid input, conflict and too many requests draw the
// connections page again with the error's text and the kind's status (422, 409, 429), a refused
// add form in its card with what was typed; every other kind goes to fail().
Response connections_refusal(app::App& app, const core::Session& session, const Request& req,
                             const base::AppError& error);

// The action form as posted: `body`, `assignee_id` and `due` as sent (empty when absent) and the
// checkbox `done`.
review::ActionForm action_form(const std::map<std::string, std::string>& form);

}  // namespace http
