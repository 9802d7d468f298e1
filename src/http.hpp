// HTTP as route bodies see it: plain requests and responses, and the functions every route
// body shares (session cookie, CSRF check, client key, error answers, flash messages).
// The network itself lives in the server unit; nothing here knows about sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "log.hpp"

struct App;

namespace http {

struct Header {
  std::string name;  // lower case
  std::string value;
};

// Header lines in the order they arrived (or were set); names compared without case.
class Headers {
 public:
  void add(std::string_view name, std::string_view value);
  // Replaces every line of that name with one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  bool has(std::string_view name) const { return first(name).has_value(); }
  const std::vector<Header>& lines() const { return lines_; }

 private:
  std::vector<Header> lines_;
};

// What a route body receives.
struct Request {
  std::string method;                         // "GET", "POST", ...
  std::string target;                         // path and query as received
  std::string path;                           // without the query; "/" when empty
  std::string query;                          // raw query string, without "?"
  Headers headers;
  std::map<std::string, std::string> params;  // path parameters
  std::map<std::string, std::string> query_form;  // the route's declared query fields that were present
  std::map<std::string, std::string> form;    // decoded form body (form routes)
  std::string body;                           // raw body (bytes routes)
  std::int64_t seq = 0;                       // the {seq} parameter, where the route has one
  logging::Spans spans;                       // the request span
  bool body_too_large = false;                // set by the server when the body passed the limit

  const std::string& param(const std::string& name) const;
  std::optional<std::string> q(const std::string& name) const;
  std::optional<std::string> field(const std::string& name) const;
  // True when the first Accept header is visible ASCII and contains "application/json".
  bool wants_json() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  static Response text(int status, std::string body);
  static Response html(int status, std::string body);
  static Response json(int status, std::string body);
};

// A route body.
using Handler = std::function<Response(App&, Request&)>;

// True when every byte is a tab or in 0x20..0x7E.
bool visible_ascii(std::string_view s);

// A fresh random version-4 UUID, 36 lowercase characters.
std::string request_id();

// The middleware around every request: request id, span, security headers, one log line.
Response observe(App& app, Request& req, const std::function<Response(Request&)>& next);

// The content-security policy sent with every answer.
const std::string& content_security_policy();

}  // namespace http
