// A request as the server reads it off the wire, turned into the one route bodies see. Part of the
// server unit: only its files include this header (detail/state.hpp, detail/refusals.hpp), so Asio and Beast
// stay in the unit.
#pragma once

#include <string>

#include "web/detail/framing.hpp"
#include "web/http.hpp"

namespace server {

// What reading a request and refusing one share: the parser and the limit of a request header
// (detail/framing.hpp), and the request whose header a parser has read as route bodies see it
// (from `peer`, Request::peer).
http::Request to_request(const Parser& parser, std::string peer = {});

}  // namespace server
