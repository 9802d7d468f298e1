// The route table of the server: every path, its method, body and route body.
#pragma once

#include "router.hpp"

namespace http {

// The one HTTP application: every route, the not-found fallback, body limits.
router::Table router();

}  // namespace http
