// nlohmann/json, for every file that reads or writes JSON. GCC 12 reports a false out-of-bounds
// access inside the library's object handling when it inlines it; the warning is silenced for
// the library's headers alone, here and nowhere else.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop
