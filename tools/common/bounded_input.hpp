// A one-shot request read from a descriptor up to its end, never more than its limit plus one
// byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tools {

// The bytes up to the end of input (a failed read counts as the end); nothing as soon as more
// than `limit` bytes have arrived, without reading further.
std::optional<std::string> readBoundedInput(int fd, std::size_t limit);

}  // namespace tools
