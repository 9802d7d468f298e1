#include "top/route_table.hpp"

#include <cstdint>
#include <optional>

#include "core/auth.hpp"
#include "routes/areas.hpp"
#include "routes/helpers.hpp"
#include "ui/frame.hpp"

namespace http {

router::Table router(app::App& app) {
  router::Table table;
  Rows t(app, table);
  accounts_routes(t);
  health_routes(t);
  assets_routes(t);
  meetings_routes(t);
  capture_routes(t);
  review_routes(t);
  finish_routes(t);
  exports_routes(t);
  audio_routes(t);
  tasks_routes(t);
  settings_routes(t);
  calendar_connections_routes(t);
  people_routes(t);
  decisions_routes(t);
  search_routes(t);
  calendar_routes(t);
  oauth_routes(t);
  hooks_routes(t);
  table.fallback([&app](Request& req) { return not_found(app, req); });
  // The routes of all of an account's sessions count together; a cookie that resolves to no
  // session counts as none.
  table.whose([&app](Request& req) { return owner_of(app, req); });
  // A body too large is refused where its route would run: its page shows the navigation to
  // whoever is signed in, like every other page.
  table.error_page([&app](const Request* asking, int status, std::string_view text) {
    std::optional<core::Session> session;
    if (asking)
      if (auto s = current(app, *asking)) session = std::move(*s);
    return ui::error_page(session ? &*session : nullptr, static_cast<std::uint16_t>(status), text);
  });
  return table;
}

}  // namespace http
