// The browser assets compiled into the program.
#include "routes/areas.hpp"

#include "ui/assets.hpp"

namespace http {

namespace {

Response app_css(App& app, Request& req);
Response app_js(App& app, Request& req);
Response calendar_css(App& app, Request& req);

}  // namespace

void assets_routes(Rows& t) {
  t.get_inline("/assets/app.css", app_css);
  t.get_inline("/assets/app.js", app_js);
  t.get_inline("/assets/calendar.css", calendar_css);
}

namespace {

// 200 with the embedded bytes, their content type and "public, max-age=300"; no session, no
// validators, no content encoding.
Response asset(std::string_view name, std::string_view content_type) {
  // Every file of assets/ is compiled in, so only a broken build lacks one.
  auto bytes = assets::file(name);
  if (!bytes) return Response::text(404, "Não encontrado.");
  Response r;
  r.status = 200;
  r.headers.set("content-type", content_type);
  r.headers.set("cache-control", "public, max-age=300");
  r.body = std::string(*bytes);
  return r;
}

Response app_css(App&, Request&) { return asset("app.css", "text/css; charset=utf-8"); }
Response app_js(App&, Request&) { return asset("app.js", "text/javascript; charset=utf-8"); }
Response calendar_css(App&, Request&) { return asset("calendar.css", "text/css; charset=utf-8"); }

}  // namespace

}  // namespace http
