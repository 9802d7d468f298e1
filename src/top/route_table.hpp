// The route table of the server: every area of src/routes/ (routes/areas.hpp), in one table.
#pragma once

#include "web/router.hpp"

namespace app {
struct App;
}  // namespace app

namespace http {

// The one HTTP application over `app`: every area's rows, and the not-found fallback. The table
// holds `app`, which must outlive it.
router::Table router(app::App& app);

}  // namespace http
