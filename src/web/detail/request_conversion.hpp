// A request as the server reads it off the wire, turned into the one route bodies see. Part of the
// server unit: only its files include this header (detail/state.hpp, detail/refusals.hpp), so Asio and Beast
// stay in the unit.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string>

#include "web/http.hpp"

namespace server {

// What reading a request and refusing one share: the parser, the limit of a request header, and
// the request whose header a parser has read as route bodies see it (from `peer`, Request::peer).
using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
http::Request to_request(const Parser& parser, std::string peer = {});

}  // namespace server
