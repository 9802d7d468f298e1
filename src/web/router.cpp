/*
 * Matches requests to routes and checks them before a handler runs. Table::add splits each pattern
 * once into segments and a score, which find() compares with the path's raw segments. plan()
 * answers from method and path alone, while handle() and handle_from_memory() both go through
 * admit(), which fills the request's parameters and forms or yields a refusal. The routes and
 * their compiled patterns share one index. Plans and rows point into the route vector, so adding a
 * route can invalidate them.
 */
#include "web/router.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "domain/text.hpp"

namespace router {

namespace {

// Yields views into `path`, which must outlive them. There is at least one segment: "/" gives one
// empty segment, and "/a/" gives "a" and "", so a trailing slash makes a different path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces bytes that are not UTF-8 with U+FFFD.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length; a stray continuation byte (10xxxxxx) or 0xF8 and
    // above gives 0, which is invalid.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    if (ok && len > 1) {
      // Keeps the lead byte's payload bits, and each continuation byte then adds six: C3 A9 gives
      // 0x03, then 0x03 << 6 | 0x29 = 0xE9.
      char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < len && ok; ++k) {
        unsigned char d = static_cast<unsigned char>(in[i + k]);
        if ((d & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      // Refuses overlong forms (C0 80 would decode to 0, below 0x80), values past U+10FFFF and
      // surrogates.
      if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
                 (cp >= 0xD800 && cp <= 0xDFFF)))
        ok = false;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 followed by "a" becomes two U+FFFD and "a".
      ++i;
    }
  }
  return out;
}

// Percent-decoding of a path segment (no "+" rule); nothing when the result is not UTF-8.
std::optional<std::string> path_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape stays as it is: "%4" and "%zz" pass through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Valid UTF-8 comes through lossy_utf8 unchanged, so any difference means a bad byte, as with
  // "%FF".
  if (lossy_utf8(out) != out) return std::nullopt;
  return out;
}

http::Response refusal(int status, std::string body) { return http::Response::text(status, std::move(body)); }

// A body over the route's limit: said in Portuguese, as JSON to a request that accepts it, so that
// the browser script shows the sentence where it shows a route's own refusals, and otherwise on
// the error page, whose link leads back into the app (a plain form post lands there).
http::Response too_large(const Table& table, const http::Request& req) {
  // The sentence goes into the JSON unescaped, so kBodyTooLarge must stay free of quotes,
  // backslashes and control characters.
  if (req.wants_json()) return http::Response::json(413, fmt::format(R"({{"error":"{}"}})", kBodyTooLarge));
  return table.refusal_page(413, kBodyTooLarge, &req);
}

// True when `names` holds `name`: a field of a route's query form, or a parameter it declares.
bool declared(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Compares the media type without its parameters, outer blanks or letter case, so
// "Application/X-WWW-Form-Urlencoded; charset=utf-8" passes. A missing header does not.
bool is_form_type(std::optional<std::string_view> ct) {
  if (!ct) return false;
  std::string_view v = *ct;
  auto semi = v.find(';');
  std::string_view mime = v.substr(0, semi);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  std::string lower;
  for (char c : mime) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "application/x-www-form-urlencoded";
}

}  // namespace

// Unlike path_decode, this never fails: "a%2Bb+c" gives "a+b c", and bad bytes are replaced.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return lossy_utf8(out);
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its name or value. Empty parts
// are dropped and only the first '=' separates: "a=b=c&&d" gives ("a", "b=c") and ("d", "").
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto amp = s.find('&', start);
    std::string_view part = s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace_back(form_decode(part), std::string());
      else out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

const Place Plan::kOnPool{};

// The name must be the pattern's parameter without its braces, since admit() looks it up in that
// form.
Route& Route::integer_param(std::string name) {
  integer_params.push_back(std::move(name));
  return *this;
}

// Takes effect only for a field also listed in the route's query, because admit() skips the others
// before this check.
Route& Route::count_field(std::string name) {
  count_fields.push_back(std::move(name));
  return *this;
}

Route& Table::add(Route r) {
  Compiled c;
  for (auto seg : segments(r.pattern)) {
    // "/meetings/{id}/audio/{seq}" gives the names "id" and "seq" and the score "1010".
    bool param = seg.starts_with('{');
    c.segments.push_back(Segment{std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
    c.score.push_back(param ? '0' : '1');
  }
  // Records the index the route is about to get, so this must come before the route is appended.
  // Routes with one pattern and different methods share an entry.
  if (c.score.find('0') == std::string::npos) fixed_[r.pattern].push_back(routes_.size());
  compiled_.push_back(std::move(c));
  return routes_.emplace_back(std::move(r));
}

Route& Table::get(std::string pattern, http::Handler h) {
  return add(Route{"GET", std::move(pattern), Body::None, kDefaultLimit, std::nullopt, std::move(h)});
}

Route& Table::get(std::string pattern, http::Handler h, std::vector<std::string> query) {
  return add(Route{"GET", std::move(pattern), Body::None, kDefaultLimit, std::move(query), std::move(h)});
}

Route& Table::get(std::string pattern, http::Handler h, std::vector<std::string> query, FromMemory memory) {
  Route r{"GET", std::move(pattern), Body::None, kDefaultLimit, std::move(query), std::move(h)};
  // The place is not whole, so the lookup waits for admit() to fill the query form it may read.
  r.place = Place{Runs::MemoryElsePool, std::move(memory)};
  return add(std::move(r));
}

Route& Table::get_kept(std::string pattern, http::Response answer) {
  // Both lambdas share this one response: the memory path hands out the pointer, while the handler
  // returns a copy.
  auto kept = std::make_shared<const http::Response>(std::move(answer));
  return get_kept(
      std::move(pattern), [kept] { return kept; }, [kept](http::Request&) { return *kept; });
}

Route& Table::get_kept(std::string pattern, std::function<http::Kept()> kept, http::Handler h) {
  Route r{"GET", std::move(pattern), Body::None, kDefaultLimit, std::nullopt, std::move(h)};
  // The wrapper drops the request, so the kept answer cannot depend on it.
  r.place = Place{Runs::MemoryElsePool, [kept = std::move(kept)](const http::Request&) { return kept(); }, true};
  return add(std::move(r));
}

Route& Table::post_form(std::string pattern, http::Handler h) {
  return add(Route{"POST", std::move(pattern), Body::Form, kDefaultLimit, std::nullopt, std::move(h)});
}

Route& Table::post_form(std::string pattern, http::Handler h, std::size_t limit) {
  return add(Route{"POST", std::move(pattern), Body::Form, limit, std::nullopt, std::move(h)});
}

Route& Table::put_bytes(std::string pattern, std::size_t limit, http::Handler h) {
  return add(Route{"PUT", std::move(pattern), Body::Bytes, limit, std::nullopt, std::move(h)});
}

Route& Table::post_bytes(std::string pattern, http::Handler h) {
  return add(Route{"POST", std::move(pattern), Body::Bytes, kDefaultLimit, std::nullopt, std::move(h)});
}

// Picks the best pattern for the path first and only then looks at the method. With GET "/a/new"
// and POST "/a/{id}", a POST to "/a/new" finds no route and allows GET and HEAD.
Table::Found Table::find(std::string_view method, std::span<const std::string_view> segs) const {
  Found best;
  // A pattern wins over another when, at the first segment where they differ, it has a fixed
  // segment where the other has a parameter.
  const Route* best_first = nullptr;
  for (std::size_t n = 0; n < routes_.size(); ++n) {
    const Route& r = routes_[n];
    const Compiled& c = compiled_[n];
    if (c.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      // A parameter needs at least one character. Fixed text is compared undecoded, so "%61" does
      // not match "a".
      if (c.segments[i].param) ok = !segs[i].empty();
      else ok = c.segments[i].text == segs[i];
    }
    if (!ok) continue;
    // Scores here have equal length, so string order favours the earliest fixed segment: "10"
    // beats "01". On a tie the pattern added first stays.
    if (!best.path_known || c.score > compiled_[best.index].score) {
      best = Found{};
      best.path_known = true;
      best.index = n;
      best_first = &r;
    }
    // Methods are gathered by the pattern's exact text, so routes meant to share a path must also
    // spell their parameter names alike.
    if (r.pattern == best_first->pattern) {
      best.allow.push_back(r.method);
      if (r.method == "GET") best.allow.push_back("HEAD");
      if (r.method == method || (method == "HEAD" && r.method == "GET")) {
        best.route = &r;
        best.index = n;
      }
    }
  }
  return best;
}

Plan Table::plan(std::string_view method, std::string_view path) const {
  const Route* route = nullptr;
  if (auto fixed = fixed_.find(path); fixed != fixed_.end()) {
    for (std::size_t n : fixed->second) {
      const Route& r = routes_[n];
      // No early exit: the last matching row wins, as in find(), so the plan and the handled route
      // agree.
      if (r.method == method || (method == "HEAD" && r.method == "GET")) route = &r;
    }
    // The path is known but not the method: the default plan reads no body and uses the pool,
    // where handle() gives the 405.
    if (!route) return {};
    return Plan{route->body != Body::None, route->limit, &route->place};
  }
  auto segs = segments(path);
  auto f = find(method, segs);
  if (!f.route) return {};
  // An answer kept whole skips the refusals of handle(): only a route that can meet none of them,
  // one without parameters (found above), has one; here it runs on the pool.
  return Plan{f.route->body != Body::None, f.route->limit, f.route->place.whole ? &Plan::kOnPool : &f.route->place};
}

http::Response Table::refusal_page(int status, std::string_view text, const http::Request* asking) const {
  if (!error_page_) return http::Response::text(status, std::string(text));
  return http::Response::html(status, error_page_(asking, status, text));
}

// Refusals come in a fixed order: 405, 400 for the path, 400 for the query, 415, then 413. The
// segments are views into req.path, which must not change while they are in use.
std::expected<const Route*, http::Response> Table::admit(http::Request& req) const {
  auto segs = segments(req.path);
  auto f = find(req.method, segs);
  if (!f.path_known) return nullptr;
  if (!f.route) {
    http::Response r;
    r.status = 405;
    std::string allow;
    for (auto m : f.allow) {
      if (!allow.empty()) allow += ',';
      allow += m;
    }
    r.headers.set("allow", allow);
    return std::unexpected(std::move(r));
  }
  const Route& route = *f.route;

  // Path parameters, percent-decoded; those the route reads as integers, parsed.
  std::map<std::string, std::string_view> raw_params;
  const Compiled& compiled = compiled_[f.index];
  for (std::size_t i = 0; i < compiled.segments.size(); ++i)
    if (compiled.segments[i].param) raw_params[compiled.segments[i].text] = segs[i];
  // The same request may pass here twice, first for the memory lookup and then for handle(), so
  // earlier results are cleared.
  req.params.clear();
  req.integers.clear();
  for (auto& [name, raw] : raw_params) {
    // Decoding after the split keeps an escaped slash inside its parameter: "a%2Fb" becomes "a/b".
    auto decoded = path_decode(raw);
    if (!decoded) return std::unexpected(refusal(400, fmt::format("Invalid URL: Cannot parse `{}` as UTF-8", raw)));
    if (declared(route.integer_params, name)) {
      auto v = domain::text::parse_signed(*decoded);
      if (!v) return std::unexpected(refusal(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", *decoded)));
      req.integers[name] = *v;
    }
    req.params[name] = std::move(*decoded);
  }

  // The declared query form.
  req.query_form.clear();
  if (route.query) {
    for (auto& [k, v] : form_pairs(req.query)) {
      // Undeclared fields are ignored even when repeated; only a declared field given twice is
      // refused.
      if (!declared(*route.query, k)) continue;
      if (req.query_form.contains(k))
        return std::unexpected(
            refusal(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", k)));
      if (declared(route.count_fields, k) && !domain::text::parse_unsigned(v))
        return std::unexpected(refusal(400, "Failed to deserialize query string: invalid digit found in string"));
      req.query_form[k] = v;
    }
  }

  // The body, last.
  if (route.body == Body::Form) {
    if (!is_form_type(req.headers.first("content-type")))
      return std::unexpected(refusal(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"));
  }
  if (route.body != Body::None && req.body_too_large) return std::unexpected(too_large(*this, req));
  if (route.body == Body::Form) {
    req.form.clear();
    // A repeated form field keeps its last value, unlike the query form, where it is an error.
    for (auto& [k, v] : form_pairs(req.body)) req.form[k] = std::move(v);
  }
  return &route;
}

http::Response Table::handle(http::Request& req) const {
  auto route = admit(req);
  if (!route) return std::move(route).error();
  // A null route is a success value meaning that no pattern fits the path, distinct from a
  // refusal.
  if (!*route) return fallback_(req);
  return (*route)->handler(req);
}

http::Kept Table::handle_from_memory(http::Request& req) const {
  auto route = admit(req);
  // Refusals, unknown paths and routes without a memory lookup all give null, and the refusal
  // itself is discarded.
  if (!route || !*route || !(*route)->place.memory) return nullptr;
  return (*route)->place.memory(req);
}

// The rows borrow from the stored routes, so use them before another route is added.
std::vector<Table::Row> Table::rows() const {
  std::vector<Row> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back(Row{r.method, r.pattern, &r.place});
  return out;
}

}  // namespace router
