// The route table engine: matching paths to routes, the declared query forms, form bodies,
// body limits, and the framework's own refusals (400, 405, 413, 415, 422).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace router {

enum class Body { None, Form, Bytes };

// Where a route runs, declared with its row and read by the server in one place (server.cpp's
// dispatch) once the request's header has come.
enum class Runs : std::uint8_t {
  // On the blocking pool, counted among its owner's routes at once (server.hpp): its body may
  // block (database, providers, files). Every route that declares nothing else.
  Pool,
  // On the connection's own I/O thread: its body never blocks (no database, no provider, no file,
  // no wait).
  IoThread,
  // From memory on the connection's own I/O thread when memory has the answer (Place::memory),
  // else on the blocking pool as Pool.
  MemoryElsePool,
};

// An answer kept in memory for the request (shared, never changed), looked up on the connection's
// I/O thread: it never blocks (no database, no provider, no file, no wait but a lock held for one
// lookup). Null when it has none now: the route's handler then runs on the blocking pool, as it
// does when this throws (which the server logs).
using FromMemory = std::function<http::Kept(const http::Request&)>;

// Where a route runs (Runs), and what it answers from memory.
struct Place {
  Runs runs = Runs::Pool;
  // Runs::MemoryElsePool: the answer from memory, asked for once the request has come whole and
  // passed the table's checks (Table::handle_from_memory).
  FromMemory memory{};
  // Runs::MemoryElsePool: the answer from memory is kept whole for the route and reads nothing of
  // the request but its method and path. It is asked for as soon as the request's header has come,
  // before the rest of the request is read into a Request and without the table's checks, which a
  // route without parameters or query form cannot fail (Table::get_kept). Such a route reads no
  // session, and runs on the pool outside any owner's bound.
  bool whole = false;
};

// Whose a request's routes are, for the bound on the routes one owner runs at once (server.hpp):
// the account of the session its cookie holds; nothing when it holds none that resolves, and the
// server then counts the request's client. Called on the blocking pool, before the route, which
// it may leave what it learnt (http::Request::asker).
using Whose = std::function<std::optional<std::string>(http::Request&)>;

// The page that says a refusal the framework or the server gives on its own (a body too large, a
// server too busy), with its status and sentence: drawn by the application, in its own layout,
// and handed to the table (Table::error_page). `asking` is the refused request when the refusal
// stands in a route's place (a body too large), where the page may block to learn who asks, as a
// route would; null for the server's own refusals, which never block.
using ErrorPage = std::function<std::string(const http::Request* asking, int status, std::string_view text)>;

constexpr std::size_t kDefaultLimit = 65536;

// The most bytes one character takes in a form body: four UTF-8 bytes, each written "%XX".
constexpr std::size_t kEncodedCharBytes = 12;

// The body limit of a form whose texts may hold `characters` characters in all: those texts fully
// form-encoded, plus the default limit for the form's other fields. A limit counted in bytes alone
// would refuse a text within its character limit once its characters take several bytes.
constexpr std::size_t text_form_limit(std::size_t characters) { return characters * kEncodedCharBytes + kDefaultLimit; }

// What the answer to a body over its route's limit says: on the error page, or as the "error" of
// the JSON answer.
inline constexpr std::string_view kBodyTooLarge = "O envio passou do tamanho máximo e não foi salvo.";

struct Route {
  std::string method;
  std::string pattern;  // "/meetings/{id}/audio/{seq}"
  Body body = Body::None;
  std::size_t limit = kDefaultLimit;
  std::optional<std::vector<std::string>> query;  // the declared query form; none ignores the query
  http::Handler handler;
  // Where it runs (Runs::Pool unless declared).
  Place place{};
  // Path parameters that must read as signed 64-bit integers, which the body then reads as such
  // (http::Request::integer): "Invalid URL" (400) otherwise. Any other parameter is text.
  std::vector<std::string> integer_params{};
  // Fields of the declared query form that, when present, must read as unsigned 64-bit integers
  // (a page number): "Failed to deserialize query string" (400) otherwise.
  std::vector<std::string> count_fields{};

  // Declares a path parameter of the pattern an integer (integer_params); returns the route.
  Route& integer_param(std::string name);
  // Declares a field of the query form a count (count_fields); returns the route.
  Route& count_field(std::string name);
};

// What the server needs to know once the request header has arrived.
struct Plan {
  bool reads_body = false;
  std::size_t limit = kDefaultLimit;
  // Where the matched route runs; the pool's place for a request no route matches (the fallback's,
  // or a refusal's).
  const Place* place = &kOnPool;

  static const Place kOnPool;
};

class Table {
 public:
  // Adds a row; returns it, to declare its parameters at once (Route::integer_param,
  // count_field): the reference holds until the next row is added.
  Route& add(Route r);
  void fallback(http::Handler h) { fallback_ = std::move(h); }
  // The page of the refusals below the routes (ErrorPage).
  void error_page(ErrorPage page) { error_page_ = std::move(page); }
  // Such a refusal as an answer: on the handed page (HTML), or, without one, as plain text.
  http::Response refusal_page(int status, std::string_view text, const http::Request* asking = nullptr) const;
  // Who owns the requests (Whose).
  void whose(Whose w) { whose_ = std::move(w); }
  // The owner of the request's routes; nothing without one, or when none was handed.
  std::optional<std::string> owner_of(http::Request& req) const { return whose_ ? whose_(req) : std::nullopt; }

  // The rows as areas write them, one line each; each returns its route, like add.
  // GET without a declared query form (the query is ignored).
  Route& get(std::string pattern, http::Handler h);
  // GET whose query form has exactly these fields.
  Route& get(std::string pattern, http::Handler h, std::vector<std::string> query);
  // GET of an answer that never changes, kept whole: the pattern has no parameters, the query and
  // the request's headers are not read, and the server gives it from the connection's own I/O
  // thread without building it again.
  Route& get_kept(std::string pattern, http::Response answer);
  // GET whose query form has exactly these fields, answered from memory (`memory`) when it has the
  // answer, else by `h` on the blocking pool (Runs::MemoryElsePool).
  Route& get(std::string pattern, http::Handler h, std::vector<std::string> query, FromMemory memory);
  // GET without a declared query form or path parameters, answered with what `kept` keeps whole
  // for it when it has an answer (Place::whole), and by `h` on the blocking pool when it has none.
  Route& get_kept(std::string pattern, std::function<http::Kept()> kept, http::Handler h);
  // POST of an application/x-www-form-urlencoded body of at most kDefaultLimit bytes.
  Route& post_form(std::string pattern, http::Handler h);
  // POST of an application/x-www-form-urlencoded body of at most `limit` bytes (text_form_limit).
  Route& post_form(std::string pattern, http::Handler h, std::size_t limit);
  // PUT of a raw body of at most `limit` bytes.
  Route& put_bytes(std::string pattern, std::size_t limit, http::Handler h);
  // POST of a raw body of at most kDefaultLimit bytes, whatever its content type.
  Route& post_bytes(std::string pattern, http::Handler h);

  // The body the request may send, decided from its method and path alone.
  Plan plan(std::string_view method, std::string_view path) const;

  // Runs a complete request (inside the middleware): matching, the framework's refusals in
  // order, then the route body or the fallback.
  http::Response handle(http::Request& req) const;
  // As handle, on the I/O thread, for a route that may answer from memory: its answer from memory
  // (Place::memory) when the request passes the table's checks and the route has one now; null
  // otherwise (then handle runs on the blocking pool, and gives any refusal). What memory throws
  // goes to the caller.
  http::Kept handle_from_memory(http::Request& req) const;

  // Each row's method, pattern and place, in the order added.
  struct Row {
    std::string_view method;
    std::string_view pattern;
    const Place* place;
  };
  std::vector<Row> rows() const;

 private:
  struct Found {
    const Route* route = nullptr;
    std::size_t index = 0;                // of the route, when there is one
    std::vector<std::string_view> allow;  // methods of the matched path
    bool path_known = false;
  };
  Found find(std::string_view method, std::span<const std::string_view> segs) const;
  // The request's route, its path parameters, query form and form body read into the request; the
  // framework's refusal in its place; null for a path no route has (the fallback's). Blocks only
  // to draw the page of a body too large.
  std::expected<const Route*, http::Response> admit(http::Request& req) const;

  // A route's pattern, split once when the route is added.
  struct Segment {
    std::string text;  // the fixed text, or the parameter's name
    bool param = false;
  };
  struct Compiled {
    std::vector<Segment> segments;
    std::string score;  // '1' for a fixed segment, '0' for a parameter
  };

  std::vector<Route> routes_;
  std::vector<Compiled> compiled_;  // one per route, in the same order
  // The routes whose pattern has no parameter, by their pattern: such a route is the only match
  // of its path (a fixed segment wins over a parameter), so plan() finds it without a search.
  std::map<std::string, std::vector<std::size_t>, std::less<>> fixed_;
  http::Handler fallback_;
  ErrorPage error_page_;
  Whose whose_;
};

// Decodes one application/x-www-form-urlencoded component: "+" is a space, "%" and two hex
// digits a byte, anything else kept; bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s);

// Splits "a=1&b=2" into decoded pairs in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view s);

}  // namespace router
