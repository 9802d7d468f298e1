/*
 * Turns each area's row into a row of the router's table by wrapping its plain function in a
 * closure that supplies the App, then hands back the table's own route so the caller can refine
 * it, as audio_routes does with integer_param("seq").
 */
#include "routes/areas.hpp"

namespace http {

// Captures the App itself, not this Rows, so handlers may outlive the Rows but never the App.
Handler Rows::bind(RouteBody body) const {
  return [&app = app_, body](Request& req) { return body(app, req); };
}

router::Route& Rows::get(std::string pattern, RouteBody body) { return table_.get(std::move(pattern), bind(body)); }

router::Route& Rows::get(std::string pattern, RouteBody body, std::vector<std::string> query) {
  return table_.get(std::move(pattern), bind(body), std::move(query));
}

// bind does not fit from_memory, which takes a const request and returns Kept.
router::Route& Rows::get(std::string pattern, RouteBody body, std::vector<std::string> query, MemoryBody from_memory) {
  return table_.get(std::move(pattern), bind(body), std::move(query),
                    [&app = app_, from_memory](const Request& req) { return from_memory(app, req); });
}

router::Route& Rows::get_kept(std::string pattern, Response answer) {
  return table_.get_kept(std::move(pattern), std::move(answer));
}

// keep sees no request, so what it returns cannot vary by session or query; body can.
router::Route& Rows::get_kept(std::string pattern, KeepBody keep, RouteBody body) {
  return table_.get_kept(
      std::move(pattern), [&app = app_, keep] { return keep(app); }, bind(body));
}

router::Route& Rows::post_form(std::string pattern, RouteBody body) {
  return table_.post_form(std::move(pattern), bind(body));
}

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
