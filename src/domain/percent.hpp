// Percent-encoding of text for URLs, in the two forms the server writes.
#pragma once

#include <string>
#include <string_view>

namespace domain::percent {

// One value of an application/x-www-form-urlencoded body or query string: ASCII letters, digits
// and * - . _ kept, a space as "+", every other byte as %XX (upper-case hex).
std::string form_encode(std::string_view value);

// A URI component: the unreserved characters (ASCII letters, digits and - . _ ~) and the bytes of
// `keep` kept, every other byte as %XX (upper-case hex).
std::string uri_encode(std::string_view value, std::string_view keep = {});

}  // namespace domain::percent
