// The route table of the server: every area of src/routes/ (routes/areas.hpp), in one table.
#pragma once

#include "web/router.hpp"

namespace http {

// The one HTTP application: every area's rows, and the not-found fallback.
router::Table router();

}  // namespace http
