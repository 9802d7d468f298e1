/*
 * Builds the server's route table: each area registers its rows through a Rows object, which wraps
 * a body taking App and Request into a handler taking only the Request, and forwards it to the
 * table. The handlers keep a reference to App, so App must outlive the table.
 */
#include "routes.hpp"

#include <cstdint>

#include "ui/frame.hpp"

namespace http {

router::Table router(App& app) {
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
  // Has no request to look up a session from, so the page is drawn with a null session.
  table.error_page([](int status, std::string_view text) {
    return ui::error_page(nullptr, static_cast<std::uint16_t>(status), text);
  });
  return table;
}

// Captures the App itself, not this Rows, so handlers stay valid after the local Rows in router()
// is gone.
Handler Rows::bind(RouteBody body) const {
  return [&app = app_, body](Request& req) { return body(app, req); };
}

router::Route& Rows::get(std::string pattern, RouteBody body) { return table_.get(std::move(pattern), bind(body)); }

router::Route& Rows::get(std::string pattern, RouteBody body, std::vector<std::string> query) {
  return table_.get(std::move(pattern), bind(body), std::move(query));
}

router::Route& Rows::get_inline(std::string pattern, RouteBody body) {
  return table_.get_inline(std::move(pattern), bind(body));
}

// bind accepts only a RouteBody, so the quick body gets its own lambda with the same capture.
router::Route& Rows::get_quick(std::string pattern, QuickBody quick, RouteBody body) {
  return table_.get_quick(
      std::move(pattern), [&app = app_, quick](Request& req) { return quick(app, req); }, bind(body));
}

router::Route& Rows::post_form(std::string pattern, RouteBody body) {
  return table_.post_form(std::move(pattern), bind(body));
}

// Passes the caller's body limit on, where the overload above leaves it to the table.
router::Route& Rows::post_form(std::string pattern, RouteBody body, std::size_t limit) {
  return table_.post_form(std::move(pattern), bind(body), limit);
}

router::Route& Rows::put_bytes(std::string pattern, std::size_t limit, RouteBody body) {
  return table_.put_bytes(std::move(pattern), limit, bind(body));
}

router::Route& Rows::post_bytes(std::string pattern, RouteBody body) {
  return table_.post_bytes(std::move(pattern), bind(body));
}

}  // namespace http
