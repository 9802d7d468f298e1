// The route table engine: matching paths to routes, the declared query forms, form bodies,
// body limits, and the framework's own refusals (400, 405, 413, 415, 422).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"

namespace router {

enum class Body { None, Form, Bytes };

constexpr std::size_t kDefaultLimit = 65536;

struct Route {
  std::string method;
  std::string pattern;                      // "/meetings/{id}/audio/{seq}"
  Body body = Body::None;
  std::size_t limit = kDefaultLimit;
  std::optional<std::vector<std::string>> query;  // the declared query form; none ignores the query
  http::Handler handler;
};

// What the server needs to know once the request header has arrived.
struct Plan {
  bool reads_body = false;
  std::size_t limit = kDefaultLimit;
};

class Table {
 public:
  void add(Route r);
  void fallback(http::Handler h) { fallback_ = std::move(h); }

  // The rows as areas write them, one line each.
  // GET without a declared query form (the query is ignored).
  void get(std::string pattern, http::Handler h);
  // GET whose query form has exactly these fields.
  void get(std::string pattern, http::Handler h, std::vector<std::string> query);
  // POST of an application/x-www-form-urlencoded body of at most kDefaultLimit bytes.
  void post_form(std::string pattern, http::Handler h);
  // PUT of a raw body of at most `limit` bytes.
  void put_bytes(std::string pattern, std::size_t limit, http::Handler h);

  // The body the request may send, decided from its method and path alone.
  Plan plan(std::string_view method, std::string_view path) const;

  // Runs a complete request (inside the middleware): matching, the framework's refusals in
  // order, then the route body or the fallback.
  http::Response handle(App& app, http::Request& req) const;

 private:
  struct Found {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    std::vector<std::string> allow;  // methods of the matched path
    bool path_known = false;
  };
  Found find(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
  http::Handler fallback_;
};

// Decodes one application/x-www-form-urlencoded component: "+" is a space, "%" and two hex
// digits a byte, anything else kept; bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s);

// Splits "a=1&b=2" into decoded pairs in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view s);

}  // namespace router
