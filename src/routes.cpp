#include "routes.hpp"

#include "app.hpp"

namespace http {

router::Table router() {
  router::Table t;
  t.fallback([](App&, Request&) { return Response::html(404, "Não encontrado."); });
  return t;
}

}  // namespace http
