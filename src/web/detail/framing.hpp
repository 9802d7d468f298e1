// The framing of a request as the server reads it off the wire: the parser, the limit of a request
// header, and what the head the parser has read says of the body, read once (domain/framing.hpp)
// and held against what the parser itself found. Part of the server unit: only its files include
// this header (detail/request_conversion.hpp, and through it the others). It includes nothing of
// the server beyond Beast's parser, so that the fuzz target of the request reader compiles it alone.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "domain/framing.hpp"

namespace server {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
inline constexpr std::size_t kHeaderLimit = 16 * 1024;

// The framing of the head `header` (a whole one, or the part read before an error), read from its
// Transfer-Encoding lines, its Content-Length and its version.
domain::framing::Framing framing_of(const Parser::value_type& header);

// The answer to a request refused for its framing, which closes its connection.
struct FramingRefusal {
  int status;  // 400, or 501 for a transfer coding the server does not know
  std::string_view text;
};

// Whether the request whose head `parser` has read (`ec`: that read's error) is refused for its
// framing: a head framing_of refuses; a Transfer-Encoding or Content-Length that the parser itself
// refused (one beside the other, `chunked` twice, a length that is no number or two lengths);
// and, never expected, a head whose reading and the parser's differ on whether the body is chunked.
// Nothing for a head whose body the parser is to read (as that one reading says) and for a read
// that failed otherwise. So what the parser takes as the body is always what the reading says.
std::optional<FramingRefusal> refusal_of_framing(const Parser& parser, boost::beast::error_code ec);

}  // namespace server
