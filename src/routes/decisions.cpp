// The decision log and its spreadsheet download.
#include "routes/areas.hpp"

#include <optional>
#include <vector>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "domain/text.hpp"
#include "notes/decisions.hpp"
#include "notes/export.hpp"
#include "routes/meeting_forms.hpp"
#include "ui/decisions_page.hpp"

using app::App;

namespace http {

namespace {

Response get_decisions(App& app, Request& req);
Response get_decisions_csv(App& app, Request& req);

}  // namespace

void decisions_routes(Rows& t) {
  t.get("/decisions", get_decisions, {"q", "page"}).count_field("page");
  t.get("/decisions.csv", get_decisions_csv, {"q", "page"}).count_field("page");
}

namespace {

// The filter of both routes: the first 120 characters of `q`, untrimmed.
std::string filter_of(const Request& req) {
  return domain::text::first_chars(req.q("q").value_or(""), decisions::kFilterChars);
}

// GET /decisions (query q, page): 50 matching decisions a page; the router has refused a
// `page` that is not an unsigned integer.
Response get_decisions(App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> base::Result<Response> {
    const std::string filter = filter_of(req);
    std::optional<std::uint64_t> asked;
    if (auto p = req.q("page")) asked = domain::text::parse_unsigned(*p);
    const decisions::Page page = decisions::page_of(TRY(decisions::matching(app.store(), session, filter)), asked);
    auto live = banner(app, session);
    return Response::html(
        200, ui::decisions(session, live ? &*live : nullptr, page.decisions, page.total, filter, page.page));
  });
}

// GET /decisions.csv (query q; page ignored): every matching decision as a sheet, with dates in
// the user's zone, and the audit row "note.exported" / "decisions-csv" (its failure does not stop
// the download).
Response get_decisions_csv(App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> base::Result<Response> {
    const std::vector<decisions::Decision> all = TRY(decisions::matching(app.store(), session, filter_of(req)));
    const auto rows = decisions::csv_rows(all, domain::time::zone_or_utc(session.timezone));
    decisions::record_csv_export(app.store(), session);
    return csv_download("decisoes-tallyroom.csv", exports::csv(rows));
  });
}

}  // namespace

}  // namespace http
