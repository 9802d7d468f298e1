// Access rules that are pure: which redirect targets are safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace domain::authz {

// The target when it is a safe local path: not empty, begins with "/" but not "//", holds no
// backslash and no control character, is well-formed UTF-8 and at most 200 bytes; else "/".
std::string safe_next(std::optional<std::string_view> target);

}  // namespace domain::authz
