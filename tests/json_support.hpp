// nlohmann/json for the tests. GCC reports a false -Warray-bounds inside the library's headers
// when it inlines them; the warning is silenced for those headers alone.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
