/*
 * Copies a parser's method, target and headers, with the peer handed in, into an http::Request
 * that owns its strings, cutting the target at its first '?'.
 */
#include "web/detail/request_conversion.hpp"

namespace server {

http::Request to_request(const Parser& parser, std::string peer) {
  const auto& h = parser.get();
  http::Request req;
  req.peer = std::move(peer);
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  // A target such as "?a=1" leaves an empty path, which becomes "/".
  if (req.path.empty()) req.path.push_back('/');
  for (const auto& field : h) req.headers.add(field.name_string(), field.value());
  return req;
}

}  // namespace server
