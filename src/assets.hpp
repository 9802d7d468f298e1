// The browser assets compiled into the program (every file of assets/), and the three routes that
// serve them. Nothing is read from disk at run time.
#pragma once

#include <optional>
#include <string_view>

#include "http.hpp"

struct App;

namespace assets {

// The bytes of the embedded file with exactly this name ("app.css"), or nothing.
std::optional<std::string_view> file(std::string_view name);

}  // namespace assets

namespace http {

// GET /assets/app.css, /assets/app.js, /assets/calendar.css: 200 with the embedded bytes, their
// content type and "public, max-age=300"; no session, no validators, no content encoding.
Response app_css(App& app, Request& req);
Response app_js(App& app, Request& req);
Response calendar_css(App& app, Request& req);

}  // namespace http
