// Query strings and form bodies of the calendar provider requests, in the URL Standard's
// application/x-www-form-urlencoded form (a space as "+", every byte but ASCII letters, digits and
// "*-._" percent-encoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "providers/calendar/events.hpp"

namespace providers::calendar {

// "a=1&b=2", each name and value form-encoded, in the given order.
std::string form_text(const FormPairs& pairs);

// The absolute URL `base` with the pairs after the pairs of its own query; nothing when `base` is
// not an absolute URL.
std::optional<std::string> with_query(std::string_view base, const FormPairs& pairs);

// The text without any "/" at its end.
std::string_view without_trailing_slashes(std::string_view s);

}  // namespace providers::calendar
