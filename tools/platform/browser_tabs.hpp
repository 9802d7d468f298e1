// The addresses of a browser's tabs, as the browser publishes them on the accessibility bus.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tools::platform::browser_tabs {

// The address of every document frame of the browser's application, in tree order; none when
// there is no accessibility bus, the application is not found, the walk does not end before
// `deadline` (a system uptime in seconds), or it publishes no address at all.
std::optional<std::vector<std::string>> tabAddresses(int pid, double deadline);

}  // namespace tools::platform::browser_tabs
