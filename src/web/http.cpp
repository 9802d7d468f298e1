/*
 * Keeps header lines with lower-case names, answers lookups on a request, builds responses, and
 * works out who sent a request from its cookies, peer address and proxy header. A request enters
 * through observe, which gives it an id, runs the rest of the chain, then stamps the answer with
 * the common headers and either logs it or leaves that to log_request. Route code in between
 * builds its answer with the Response makers, redirect or download. The lookups hand out views or
 * references into the request, so these last only while its headers and maps stay unchanged. The
 * one mutable state outside the arguments is each thread's pool of random bytes.
 */
#include "web/http.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "base/crypto.hpp"

using base::ErrorKind;

namespace http {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values that bytes
// from 0x80 up have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A stored (lower-case) header name against a name in any case, without a copy.
bool same_name(std::string_view stored, std::string_view name) {
  // Only `name` is folded here. The stored side must already be lower case, which Headers::add
  // sees to; a stored capital would never match.
  if (stored.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (stored[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])))) return false;
  return true;
}

// Request::param returns a reference, so its answer for a missing name has to be an object that
// outlives the call.
const std::string kEmpty;

// The result is a view into the caller's bytes; a text of blanks alone comes back empty.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
  lines_.push_back({lower(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
  // The new line goes to the end of lines_, not to the place of the old one. `value` must not be a
  // view into a line of the same name, since that line is destroyed before add copies the value.
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(lines_, [&](const Header& h) { return same_name(h.name, name); });
}

// The view points into lines_: a later add, set or remove may leave it dangling.
std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& h : lines_)
    if (same_name(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : lines_)
    if (same_name(h.name, name)) out.emplace_back(h.value);
  return out;
}

const std::string& Request::param(const std::string& name) const {
  auto it = params.find(name);
  // A missing parameter and an empty one look the same to the caller.
  return it == params.end() ? kEmpty : it->second;
}

base::Result<std::int64_t> Request::integer(const std::string& name) const {
  auto it = integers.find(name);
  if (it == integers.end())
    return std::unexpected(base::AppError::internal("the route reads the undeclared integer parameter " + name));
  return it->second;
}

std::optional<std::string> Request::q(const std::string& name) const {
  auto it = query_form.find(name);
  if (it == query_form.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::field(const std::string& name) const {
  auto it = form.find(name);
  if (it == form.end()) return std::nullopt;
  return it->second;
}

bool Request::wants_json() const {
  auto accept = headers.first("accept");
  // A case-sensitive substring search: "text/html, application/json" matches, and neither order
  // nor quality values are weighed.
  return accept && visible_ascii(*accept) && accept->find("application/json") != std::string_view::npos;
}

namespace {
Response with_body(int status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", content_type);
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::text(int status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::html(int status, std::string body) {
  return with_body(status, "text/html; charset=utf-8", std::move(body));
}

Response Response::json(int status, std::string body) { return with_body(status, "application/json", std::move(body)); }

bool visible_ascii(std::string_view s) {
  // An empty text passes; DEL and bytes from 0x80 up, hence any non-ASCII UTF-8, do not.
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

const std::string& content_security_policy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
      "connect-src 'self'; form-action 'self' https://accounts.google.com https://login.microsoftonline.com; "
      "frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
  return policy;
}

// A random version-4 UUID like app::new_id, cut from random bytes drawn a kilobyte at a time for
// each thread (one draw of the generator per 64 requests).
RequestId new_request_id() {
  thread_local std::array<unsigned char, 1024> pool;
  // Starting at the end makes the first call in each thread fill the pool: 1024 + 16 > 1024.
  thread_local std::size_t used = pool.size();
  if (used + 16 > pool.size()) {
    // There is no way to report a failure from here, and going on would hand out ids cut from a
    // pool that was not filled.
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) std::abort();
    used = 0;
  }
  std::array<unsigned char, 16> b;
  std::memcpy(b.data(), pool.data() + used, b.size());
  // Bytes already given out as an id do not stay in the pool.
  std::memset(pool.data() + used, 0, b.size());
  used += b.size();
  RequestId id;
  crypto::uuid_into(b, id.text);
  return id;
}

void stamp(Response& res, std::string_view request_id) {
  res.headers.set("x-request-id", request_id);
  res.headers.set("content-security-policy", content_security_policy());
  res.headers.set("x-content-type-options", "nosniff");
  res.headers.set("referrer-policy", "same-origin");
  res.headers.set("permissions-policy", "microphone=(self), camera=(), geolocation=()");
  res.headers.set("cross-origin-opener-policy", "same-origin");
  // Set only when absent, so that a route's own choice stands, such as the "private, no-store" of
  // download.
  if (!res.headers.has("cache-control")) res.headers.set("cache-control", "no-store");
}

Response observe(Request& req, const std::function<Response(Request&)>& next, Observed* held) {
  Observed own;
  // Everything below writes through `seen`, whether the caller keeps the record or it ends with
  // this call.
  Observed& seen = held ? *held : own;
  seen.id = new_request_id();
  seen.method = req.method;
  seen.path = req.path.empty() ? "/" : req.path;
  seen.start = std::chrono::steady_clock::now();

  req.spans = {logging::Span{"request", {{"request_id", seen.id.view()}}}};
  // If `next` throws, nothing below runs: the spans stay on the request, and the exception goes to
  // the caller.
  Response res = next(req);
  req.spans.clear();

  stamp(res, seen.id.view());
  if (!held) log_request(seen, res.status);
  return res;
}

void log_request(const Observed& seen, int status) {
  auto elapsed = std::chrono::steady_clock::now() - seen.start;
  // Whole milliseconds, cut off rather than rounded: 1.9 ms is logged as 1.
  std::int64_t ms = elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() : 0;
  logging::request(seen.id.view(), seen.method, seen.path, status, ms);
}

// ---- session cookie, CSRF check, client key ----

std::optional<std::string> cookie_from(const Headers& headers, std::string_view name, std::size_t most) {
  for (std::string_view line : headers.all("cookie")) {
    if (!visible_ascii(line)) continue;
    std::size_t start = 0;
    // `start` may equal the size after a closing semicolon: for "a=1;" it becomes 4, the piece is
    // empty, and the loop ends there.
    while (start <= line.size()) {
      auto semi = line.find(';', start);
      std::string_view piece =
          trim_ascii(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      // Split at the first "=", so a value may hold more of them: "tr_session=ab=c" yields "ab=c".
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
        std::string_view value = piece.substr(eq + 1);
        // The first match decides, even when it is unusable: no later piece or line is tried. With
        // `most` at 200 the longest value accepted has 199 bytes.
        if (value.empty() || value.size() >= most) return std::nullopt;
        return std::string(value);
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> token_from(const Headers& headers) { return cookie_from(headers, SESSION_COOKIE, 200); }

Client client_of(const Headers& headers, std::string_view peer, const std::vector<domain::address::Network>& trusted) {
  namespace address = domain::address;
  if (peer.empty()) return {"local", ""};
  const auto from = address::parse(peer);
  // A peer that does not parse as an address is its own key, cut to 64 bytes, and the forwarded
  // header is not consulted.
  if (!from) return {std::string(peer.substr(0, 64)), ""};
  if (!address::within(trusted, *from)) return {address::client_key(*from), "", address::share_path(*from)};

  // Through a proxy the operator named: the addresses it and the proxies before it appended, read
  // from the right, up to the first that is no trusted proxy's. A line that is not visible ASCII,
  // or an entry that is no address, ends the reading: the client is the last proxy read.
  Client client{address::client_key(*from), address::client_key(*from), address::share_path(*from)};
  const auto lines = headers.all("x-forwarded-for");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!visible_ascii(*line)) return client;
    std::string_view rest = *line;
    while (!rest.empty()) {
      const std::size_t comma = rest.rfind(',');
      std::string_view entry = trim_ascii(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      // "[2001:db8::1]:443" and "192.0.2.1:443" name their address with a port.
      if (entry.starts_with('[')) {
        // For "[2001:db8::1]:443" the bracket closes at 12, so 11 characters are taken from
        // position 1.
        entry = entry.substr(1, entry.find(']') - 1);
      } else if (entry.find(':') != std::string_view::npos && entry.find(':') == entry.rfind(':') &&
                 entry.find('.') != std::string_view::npos) {
        // Exactly one colon together with a dot means IPv4 with a port; a bare IPv6 address has at
        // least two colons and is left whole.
        entry = entry.substr(0, entry.find(':'));
      }
      const auto hop = address::parse(entry);
      if (!hop) return client;
      // Updated before the trust test, so that if the next entry is unreadable the client is this
      // hop. `via` keeps naming the peer.
      client.key = address::client_key(*hop);
      client.path = address::share_path(*hop);
      if (!address::within(trusted, *hop)) return client;
    }
  }
  // Reached when all entries were trusted proxies, giving the left-most of them, or when there
  // were none, giving the peer.
  return client;
}

std::string client_key(const Headers& headers, std::string_view peer,
                       const std::vector<domain::address::Network>& trusted) {
  return client_of(headers, peer, trusted).key;
}

// ---- error answers, flash messages, redirects ----

int status_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Invalid: return 422;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Unauthenticated: return 401;
    case ErrorKind::SessionExpired: return 401;
    case ErrorKind::Forbidden: return 403;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::TooManyRequests: return 429;
    case ErrorKind::Internal: return 500;
    case ErrorKind::Busy: return 503;
  }
  // Reached only by a value outside the listed kinds.
  return 500;
}

void ask_to_retry(Response& r, bool soon) {
  // Goes by r.status, so the status must be set before this is called.
  if (r.status == 503 || (soon && r.status == 429)) r.headers.set("retry-after", RETRY_AFTER_SECONDS);
}

Response redirect(std::string_view target) {
  Response r;
  // 303 has the client fetch the target with GET, even after a POST.
  r.status = 303;
  r.headers.set("location", target);
  return r;
}

void log_if_internal(const Request& req, const base::AppError& error) {
  if (error.kind() == ErrorKind::Internal)
    logging::error("tallyroom::http", "internal error", {{"error", error.detail()}}, &req.spans);
}

// ---- shared route functions ----

bool checked(const std::map<std::string, std::string>& form, std::string_view name) {
  // The map's default ordering takes only a std::string key, hence the copy.
  auto it = form.find(std::string(name));
  if (it == form.end()) return false;
  const std::string& v = it->second;
  // The comparison is exact: "On" or "true " counts as unchecked.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool checked(const Request& req, std::string_view name) { return checked(req.form, name); }

std::string form_text(const Request& req, const std::string& name) { return req.field(name).value_or(""); }

Response download(std::string_view content_type, std::string_view file_name, std::string body) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", content_type);
  r.headers.add("content-disposition", fmt::format("attachment; filename=\"{}\"", file_name));
  r.headers.add("cache-control", "private, no-store");
  r.body = std::move(body);
  return r;
}

Response csv_download(std::string_view file_name, std::string csv) {
  return download("text/csv; charset=utf-8", file_name, std::move(csv));
}

}  // namespace http
