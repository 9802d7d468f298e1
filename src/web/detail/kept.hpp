// Answers as the server writes them: the message of an answer for a request (its status line, its
// headers, then Connection and Content-Length as Beast writes them), and the answers a route keeps
// whole (http::Kept) as bytes ready for the wire. Part of the server unit: only its files include
// this header (detail/state.hpp), so Asio and Beast stay in the unit.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace server {

// The message of `res` for a request of HTTP `version` (10 or 11) that keeps its connection
// (`keep_alive`) or not. To a HEAD request the header alone, with the length of the body it leaves
// out; to any other, the whole answer.
boost::beast::http::response<boost::beast::http::empty_body> head_message(const http::Response& res, unsigned version,
                                                                          bool keep_alive);
boost::beast::http::response<boost::beast::http::string_body> full_message(http::Response res, unsigned version,
                                                                           bool keep_alive);

// The header of a kept answer with the middleware's headers stamped on it (http::stamp), as it
// goes on the wire for one shape of request, cut where the request id's value goes: `before_id`,
// the id, `after_id`, then (but to HEAD) the answer's body.
struct KeptHead {
  std::string before_id;
  std::string after_id;
};

// The header of `answer` for a request of HTTP 1.0 or 1.1 (`version` 10 or 11), HEAD or not, that
// keeps its connection or not: byte for byte what the message functions above give, but built
// once per shape on each thread and kept (for the last few kept answers the thread has given),
// so that a kept answer is written without building anything. The caller holds what it is given
// for as long as it writes.
std::shared_ptr<const KeptHead> kept_head(const http::Kept& answer, unsigned version, bool head, bool keep_alive);

}  // namespace server
