// nlohmann/json for the tools. Include this, not the library's header: GCC 12 reports a false
// out-of-bounds access inside the library's object handling.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
