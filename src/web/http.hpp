// HTTP as route bodies see it: plain requests and responses, the cookies and the client key read
// from them, statuses, redirects and downloads. What needs a session, the
// database or a page (the CSRF check, the error answers, flash messages) is the routes' own
// (routes/helpers.hpp). The network itself lives in the server unit; nothing here knows about
// sockets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "domain/address.hpp"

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
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as received
  std::string path;    // without the query; "/" when empty
  std::string query;   // raw query string, without "?"
  Headers headers;
  std::map<std::string, std::string> params;      // path parameters
  std::map<std::string, std::int64_t> integers;   // the path parameters the route reads as integers
  std::map<std::string, std::string> query_form;  // the route's declared query fields that were present
  std::map<std::string, std::string> form;        // decoded form body (form routes)
  std::string body;                               // raw body (bytes routes)
  logging::Spans spans;                           // the request span
  bool body_too_large = false;                    // set by the server when the body passed the limit
  // The address of the connection's other end as the server saw it (an IPv4-mapped address as
  // its IPv4 form; "" outside a connection): who is really there, unlike what X-Forwarded-For
  // says.
  std::string peer;
  // What was learnt of who asks while the server counted the request's owner (router::Whose: the
  // session its cookie holds, or why it holds none), for the route to take as it stands rather
  // than look it up again; null when nothing was looked up. Its type is the application's, which
  // writes and reads it (routes/helpers.hpp).
  std::shared_ptr<const void> asker;

  const std::string& param(const std::string& name) const;
  // A path parameter that the route reads as an integer (router::Route::integer_param). Any other
  // name is the route's own fault (it reads what it never declared): an internal error, never a
  // number the client did not send.
  base::Result<std::int64_t> integer(const std::string& name) const;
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

// A route body: what it needs besides the request was bound to it when the table was built.
using Handler = std::function<Response(Request&)>;

// An answer kept whole in memory and given to many requests as it stands (an embedded file, the
// job counts while they hold): the route's answer, before the middleware's headers, which are
// stamped on it per request (stamp). Built once and shared, never changed.
using Kept = std::shared_ptr<const Response>;

// True when every byte is a tab or in 0x20..0x7E.
bool visible_ascii(std::string_view s);

// A request id: a new random version-4 UUID, 36 lower-case hexadecimal characters and hyphens.
struct RequestId {
  std::array<char, 36> text;
  std::string_view view() const { return {text.data(), text.size()}; }
};
RequestId new_request_id();

// What the log line of a request says but its status, from the moment observe took it up.
struct Observed {
  RequestId id{};
  std::string method;
  std::string path;
  std::chrono::steady_clock::time_point start{};
};

// The middleware around every request: request id, span, security headers, one log line. With
// `held`, the line is not written: what it says is kept there (before the rest of the chain runs,
// so also when that throws), for the server to write with log_request once it knows whether the
// answer reached its client.
Response observe(Request& req, const std::function<Response(Request&)>& next, Observed* held = nullptr);

// The log line of a request that observe held, with its answer's status (or the one that says
// what came of it instead) and the milliseconds since observe took it up.
void log_request(const Observed& seen, int status);

// What observe sets on every answer, in this order, each replacing any line of its name: the
// request id, the content-security policy and the other security headers; then "no-store" when
// the answer has no cache-control.
void stamp(Response& res, std::string_view request_id);

// The content-security policy sent with every answer.
const std::string& content_security_policy();

// ---- cookies, client key ----

// The name of the session cookie.
inline constexpr std::string_view SESSION_COOKIE = "tr_session";

// The value of the first piece named `name` over all Cookie lines in order (lines that are not
// visible ASCII skipped); nothing when that piece's value is empty or has `most` bytes or more.
std::optional<std::string> cookie_from(const Headers& headers, std::string_view name, std::size_t most);

// The raw session token of the first `tr_session` cookie piece; nothing when that piece's value
// is empty or has 200 bytes or more.
std::optional<std::string> token_from(const Headers& headers);

// Who sent a request, as rate limits count clients and the shares of what the server has place them.
struct Client {
  // The client's address as domain::address::client_key names it (an IPv6 address by its /64);
  // "local" outside a connection.
  std::string key;
  // The trusted proxy the request came through, by its key; empty when it came directly.
  std::string via;
  // Where the client stands among those who share what the server has: the networks of its own
  // address (not its proxy's), the widest first, then the address (domain::address::share_path);
  // none outside a connection.
  std::vector<std::string> path{};
};

// The client of a request from `peer` (Request::peer). X-Forwarded-For is believed only from a
// peer within `trusted`: the client is then its right-most address that is not itself within
// `trusted` (each proxy appends the address it was reached from), the proxy's own address when
// the header names none that reads as an address. From any other peer the header is ignored and
// the client is the peer.
Client client_of(const Headers& headers, std::string_view peer, const std::vector<domain::address::Network>& trusted);

// The key of client_of: what the rate limits of logins and sign-ups are keyed by.
std::string client_key(const Headers& headers, std::string_view peer,
                       const std::vector<domain::address::Network>& trusted);

// ---- statuses, redirects ----

// The HTTP status of an error kind: 422, 404, 401, 401, 403, 409, 429, 500, 503.
int status_of(base::ErrorKind kind);

// The seconds a busy server asks a client to wait before it tries again (Retry-After).
inline constexpr std::string_view RETRY_AFTER_SECONDS = "5";

// Sets Retry-After on an answer that asks its client to come back shortly: 503 (the server is
// busy), and the 429 that `soon` says is over in seconds (not a rate limit's long window).
void ask_to_retry(Response& r, bool soon = false);

// 303 See Other to the target, with an empty body.
Response redirect(std::string_view target);

// Route bodies that render their own page for an error still log internal failures, with the
// request span, like fail() (routes/helpers.hpp).
void log_if_internal(const Request& req, const base::AppError& error);

// ---- forms and downloads ----

// A form checkbox: true only when the field is present and exactly "1", "on", "yes" or "true".
bool checked(const std::map<std::string, std::string>& form, std::string_view name);
// The same test on the request's form.
bool checked(const Request& req, std::string_view name);

// A form field's text; the empty text when the form has no such field.
std::string form_text(const Request& req, const std::string& name);

// A file download: 200 with content-type, content-disposition `attachment; filename="{name}"`
// and cache-control "private, no-store", in that order. The name must hold no quotation mark.
Response download(std::string_view content_type, std::string_view file_name, std::string body);

// A CSV file download ("text/csv; charset=utf-8").
Response csv_download(std::string_view file_name, std::string csv);

}  // namespace http
