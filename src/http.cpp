#include "http.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>

namespace http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const std::string kEmpty;

}  // namespace

void Headers::add(std::string_view name, std::string_view value) { lines_.push_back({lower(name), std::string(value)}); }

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::string n = lower(name);
  std::erase_if(lines_, [&](const Header& h) { return h.name == n; });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& h : lines_)
    if (h.name == n) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::string n = lower(name);
  std::vector<std::string_view> out;
  for (const auto& h : lines_)
    if (h.name == n) out.emplace_back(h.value);
  return out;
}

const std::string& Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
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
  return accept && visible_ascii(*accept) && accept->find("application/json") != std::string_view::npos;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::html(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::string request_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

const std::string& content_security_policy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
      "connect-src 'self'; form-action 'self' https://accounts.google.com https://login.microsoftonline.com; "
      "frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
  return policy;
}

Response observe(App& /*app*/, Request& req, const std::function<Response(Request&)>& next) {
  std::string id = request_id();
  std::string method = req.method;
  std::string path = req.path.empty() ? "/" : req.path;
  auto start = std::chrono::steady_clock::now();

  req.spans = {logging::Span{"request", {{"request_id", id}}}};
  Response res = next(req);
  req.spans.clear();

  res.headers.set("x-request-id", id);
  res.headers.set("content-security-policy", content_security_policy());
  res.headers.set("x-content-type-options", "nosniff");
  res.headers.set("referrer-policy", "same-origin");
  res.headers.set("permissions-policy", "microphone=(self), camera=(), geolocation=()");
  res.headers.set("cross-origin-opener-policy", "same-origin");
  if (!res.headers.has("cache-control")) res.headers.set("cache-control", "no-store");

  auto elapsed = std::chrono::steady_clock::now() - start;
  std::int64_t ms = elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() : 0;
  logging::info("tallyroom::http", "request",
                {{"request_id", id}, {"method", method}, {"path", path}, {"status", res.status}, {"ms", ms}});
  return res;
}

}  // namespace http
