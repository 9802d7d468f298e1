// The browser assets compiled into the program (every file of assets/), and the three routes that
// serve them. Nothing is read from disk at run time.
#pragma once

#include <optional>
#include <string_view>

namespace assets {

// The bytes of the embedded file with exactly this name ("app.css"), or nothing.
std::optional<std::string_view> file(std::string_view name);

}  // namespace assets
