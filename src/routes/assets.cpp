// The browser assets compiled into the program.
#include "routes/areas.hpp"

#include "ui/assets.hpp"

namespace http {

namespace {
Response asset(std::string_view name, std::string_view content_type);
}  // namespace

// Each answer is built once, with the table, and kept whole: the bytes never change.
void assets_routes(Rows& t) {
  t.get_kept("/assets/app.css", asset("app.css", "text/css; charset=utf-8"));
  t.get_kept("/assets/app.js", asset("app.js", "text/javascript; charset=utf-8"));
  t.get_kept("/assets/calendar.css", asset("calendar.css", "text/css; charset=utf-8"));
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

}  // namespace

}  // namespace http
