// The full-text search page.
#include "routes/areas.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "domain/text.hpp"
#include "routes/meeting_forms.hpp"
#include "search/search.hpp"
#include "ui/search_page.hpp"

namespace http {

namespace {

Response get_search(app::App& app, Request& req);

}  // namespace

void search_routes(Rows& t) { t.get("/search", get_search, {"q", "page", "ordem"}).count_field("page"); }

namespace {

// GET /search (query q, page, ordem): one page of the user's meetings matching the first 200
// characters of `q`, best match first, or newest first for `ordem` exactly "recentes". Every call
// counts against the user's search limit, also one without a text.
Response get_search(app::App& app, Request& req) {
  return with_session(app, req, [&](const core::Session& session) -> base::Result<Response> {
    const std::string query = domain::text::first_chars(req.q("q").value_or(""), search::kQueryChars);
    const bool recent = req.q("ordem") == "recentes";
    std::int64_t page = 1;
    if (auto p = req.q("page"))
      if (auto n = domain::text::parse_unsigned(*p))
        page = *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(*n);
    const search::Results result = TRY(search::search(app.store(), app.limiter, session, query, page, recent));
    auto live = banner(app, session);
    return Response::html(200, ui::search(session, live ? &*live : nullptr, query, result, recent));
  });
}

}  // namespace

}  // namespace http
