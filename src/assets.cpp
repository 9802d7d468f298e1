#include "assets.hpp"

#include <cstddef>
#include <string>

// Generated from assets/ at build time (cmake/embed_assets.cmake); the table ends with an entry
// whose data is null.
namespace assets_data {
struct Entry {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};
extern const Entry entries[];
}  // namespace assets_data

namespace assets {

std::optional<std::string_view> file(std::string_view name) {
  for (const assets_data::Entry* e = assets_data::entries; e->data != nullptr; ++e)
    if (e->name == name) return std::string_view(reinterpret_cast<const char*>(e->data), e->size);
  return std::nullopt;
}

}  // namespace assets

namespace http {

namespace {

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

Response app_css(App&, Request&) { return asset("app.css", "text/css; charset=utf-8"); }
Response app_js(App&, Request&) { return asset("app.js", "text/javascript; charset=utf-8"); }
Response calendar_css(App&, Request&) { return asset("calendar.css", "text/css; charset=utf-8"); }

}  // namespace http
