#include <boost/beast/core/read_size.hpp>

#include "base/log.hpp"
#include "web/detail/state.hpp"

namespace server {

namespace {

// Bytes asked of the socket by the first read of a request, which tells that it has begun (as
// Beast's own reads ask).
constexpr std::size_t kFirstRead = 65536;
// Bytes asked of the socket per read while a body arrives. The read buffer grows to this only for
// the body and is given back afterwards, so an idle connection keeps no large buffer; left at its
// small size, a 2 MB chunk would take about four thousand reads.
constexpr std::size_t kBodyReadSize = 64 * 1024;

// Where a connection's request stands, as the crowd counts it: nothing of it has come (idle: it may
// be let go for a newcomer); some of it has come (reading: it may still be let go for a newcomer of
// another branch); all of it has come (whole: it keeps its place until it waits again).
enum class Counted : std::uint8_t { Idle, Reading, Whole };

// Counts the connection as `as`; false when it no longer counts among the open ones, because a
// newcomer took its place.
bool counted_as(State& st, const Connection& conn, Counted as) {
  std::lock_guard lock(st.mutex);
  switch (as) {
    case Counted::Idle: return st.crowd.idle(conn.id);
    case Counted::Reading: return st.crowd.reading(conn.id);
    case Counted::Whole: return st.crowd.whole(conn.id);
  }
  return false;
}

// Answers a connection let go for a newcomer (Refusals::let_go); from then on nothing ends that
// answer early.
asio::awaitable<void> let_go(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
  conn.let_go = true;
  conn.leaving = true;
  return st.refusals.let_go(conn.stream, buffer, parser, !conn.served, st.stopping.load(std::memory_order_acquire));
}

// A read that ended before its request came whole: for a connection let go for a newcomer, its
// answer (let_go); while the server stops, the busy answer to a request that has arrived whole
// all the same (the stop ended the read, not the client); else nothing.
asio::awaitable<void> stop_reading(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
  if (conn.let_go) {
    co_await let_go(st, conn, buffer, parser);
  } else if (st.stopping.load(std::memory_order_acquire)) {
    conn.leaving = true;
    co_await st.refusals.answer_arrived(conn.stream, buffer, parser);
  }
}

// The items of a comma-separated header value, without white space around each and without their
// parameters (after ";"), empty ones left out, in order.
template <class Each>
void each_item(std::string_view value, Each&& each) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) each(item);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
}

// Whether the connection stays open after the answer, as the request asks: a Connection header
// that names close (on any of its lines) closes it, whatever else it names; else HTTP/1.1 keeps
// it, and HTTP/1.0 when it names keep-alive.
bool keeps_alive(const Parser::value_type& header) {
  bool keep = header.version() >= 11;
  bool close = false;
  for (const auto& field : header) {
    if (field.name() != bhttp::field::connection) continue;
    each_item(field.value(), [&](std::string_view option) {
      if (beast::iequals(option, "close")) close = true;
      if (beast::iequals(option, "keep-alive")) keep = true;
    });
  }
  return keep && !close;
}

// Answers a request refused for its framing (refusal_of_framing) through the middleware, and closes
// after what the client still sends has been read and dropped for a while: what follows its head
// may be a body or a request hidden in one, so nothing more of the connection is read as a
// request. Its log line is written once the answer is (499 when the write failed).
asio::awaitable<void> refuse_framing(State& st, Connection& conn, Parser& parser, Incoming& in,
                                     FramingRefusal refusal) {
  conn.reading = false;
  (void)counted_as(st, conn, Counted::Whole);  // answered whether or not a newcomer took its place meanwhile
  st.memory->request_begun();
  const auto& header = parser.get();
  in.req = to_request(parser, conn.peer);
  in.version = header.version() == 10 ? 10 : 11;
  in.head = header.method() == bhttp::verb::head;
  in.keep_alive = false;
  in.kept = nullptr;
  http::Response res = http::observe(
      in.req, [&refusal](http::Request&) { return http::Response::text(refusal.status, std::string(refusal.text)); },
      &in.observed);
  const beast::error_code ec = co_await write_answer(st, conn.stream, in, std::move(res));
  if (!ec) co_await drain(conn.stream);
}

// The answer to a body that came too slowly: below the floor rate past its grace, or not whole
// within the body's time (server::Limits).
constexpr std::string_view kSlowBody = "Failed to read the request: the body came too slowly";

// Answers a body that came too slowly 408 (kSlowBody) through the middleware, and closes after what
// the client still sends has been read and dropped for a while. The connection counts among those
// held no more from the start: a newcomer takes its place at once.
asio::awaitable<void> refuse_slow_body(State& st, Connection& conn, Incoming& in) {
  conn.reading = false;
  conn.leaving = true;
  {
    std::lock_guard lock(st.mutex);
    st.crowd.leave(conn.id);
  }
  in.keep_alive = false;
  http::Response res = http::observe(
      in.req, [](http::Request&) { return http::Response::text(408, std::string(kSlowBody)); }, &in.observed);
  const beast::error_code ec = co_await write_answer(st, conn.stream, in, std::move(res));
  if (!ec) co_await drain(conn.stream);
}

// The time a body has for what it has sent so far: a timer of its own, on the connection's I/O
// thread, which ends the read under way (the socket's operations cancelled) once that time passes,
// and leaves the connection open for its answer (the stream's own time limit would close it).
class BodyClock {
 public:
  explicit BodyClock(const asio::any_io_executor& executor) : state_(std::make_shared<Shared>(executor)) {}

  // The read about to begin on `socket` ends by `due`.
  void arm(std::chrono::steady_clock::time_point due, tcp::socket& socket) {
    const std::uint64_t round = ++state_->round;
    state_->reading = true;
    state_->timer.expires_at(due);
    // Shared with the handler, which may run after the read has ended: it touches the socket only
    // while its own read is under way, when the socket is there.
    state_->timer.async_wait([s = state_, round, socket = &socket](const beast::error_code& ec) {
      if (ec || !s->reading || s->round != round) return;
      s->passed = true;
      beast::error_code ignored;
      socket->cancel(ignored);
    });
  }
  // The read has ended: true when its time had passed.
  bool disarm() {
    state_->reading = false;
    state_->timer.cancel();
    return state_->passed;
  }

 private:
  struct Shared {
    explicit Shared(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::uint64_t round = 0;
    bool reading = false;
    bool passed = false;
  };
  std::shared_ptr<Shared> state_;
};

// Reads the body of `in`, whose header `parser` has read, within its route's limit: a body
// announced or found to be past it is left unread (Request::body_too_large). Meanwhile the
// connection is not idle, but its request is not whole: a newcomer of another branch may take its
// place (Crowd). The body must keep coming: past the grace, at the floor rate on average at least,
// and whole within the body's time (server::Limits); one that falls behind is answered 408
// (refuse_slow_body), and so is one let go for a newcomer once behind. False when the connection
// is to close instead: its client left or fell behind, or the server stops (and then a body that
// has arrived whole is answered busy).
asio::awaitable<bool> read_body(State& st, Connection& conn, beast::flat_buffer& buffer, Parser& parser, Incoming& in) {
  auto& stream = conn.stream;
  beast::error_code ec;
  auto length = parser.content_length();
  if (length && *length > in.plan.limit) {
    in.req.body_too_large = true;
    in.keep_alive = false;  // the unread body makes the connection unusable
    in.unread_body = true;
    co_return true;
  }
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, in.version};
    stream.expires_after(st.limits.write);
    co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await stop_reading(st, conn, buffer, parser);
      co_return false;
    }
  }
  parser.body_limit(in.plan.limit);
  buffer.reserve(kBodyReadSize);
  // By each read's end, the bytes come so far must be what the floor asks since the grace began.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  const Clock::time_point whole_by = began + st.limits.body;
  const std::uint64_t floor = std::max<std::size_t>(1, st.limits.body_floor);
  BodyClock clock(stream.get_executor());
  stream.expires_never();
  std::uint64_t got = 0;
  Clock::time_point due = whole_by;
  bool behind = false;
  while (!parser.is_done()) {
    due = std::min(whole_by, began + st.limits.body_grace + std::chrono::milliseconds(got * 1000 / floor));
    clock.arm(due, stream.socket());
    got += co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    behind = clock.disarm();
    if (ec) break;
  }
  buffer.shrink_to_fit();
  if (ec == bhttp::error::body_limit) {
    in.req.body_too_large = true;
    in.keep_alive = false;
    in.unread_body = true;
  } else if (ec && (behind || (conn.let_go && Clock::now() >= due && !st.stopping.load(std::memory_order_acquire)))) {
    co_await refuse_slow_body(st, conn, in);
    co_return false;
  } else if (ec) {
    co_await stop_reading(st, conn, buffer, parser);
    co_return false;
  } else {
    in.req.body = std::move(parser.get().body());
  }
  co_return true;
}

}  // namespace

// Reads the connection's next request into `in`: its header within the header limit, then its body
// (read_body). Until something of it has come the connection is idle, and may be let go for a
// newcomer; until all of it has come, it may be let go for a newcomer of another branch (Crowd);
// once it is whole, no newcomer takes its place. A route's answer kept whole is taken here, on the
// I/O thread, before anything of the request is copied (whole_answer): then only its method and
// path are.
// False when the connection is to close instead: its client left or took too long, or it was let
// go for a newcomer (and then answered: Refusals::let_go), or its framing was refused (and then
// answered 400 or 501).
asio::awaitable<bool> read_request(State& st, Connection& conn, beast::flat_buffer& buffer, Incoming& in) {
  beast::error_code ec;
  conn.reading = true;
  Parser parser;
  parser.header_limit(kHeaderLimit);
  // The route's own limit is set once the header is known; until then Beast's default (1 MB)
  // must not refuse a Content-Length while the header is read.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // The server stops: a request that has arrived whole is answered busy, and the connection closes.
  if (st.stopping.load(std::memory_order_acquire)) {
    conn.leaving = true;
    co_await st.refusals.answer_arrived(conn.stream, buffer, parser);
    co_return false;
  }
  // Let go for a newcomer before it began to wait for this request (before its session ran at
  // all, or after its last answer).
  if (!counted_as(st, conn, Counted::Idle) || conn.let_go) {
    co_await let_go(st, conn, buffer, parser);
    co_return false;
  }
  conn.stream.expires_after(st.limits.header);
  // Idle until the first bytes of the request come (the start of the next may be here already).
  if (buffer.size() == 0) {
    const std::size_t got = co_await conn.stream.async_read_some(buffer.prepare(beast::read_size(buffer, kFirstRead)),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(got);
    if (ec || conn.let_go) {
      co_await stop_reading(st, conn, buffer, parser);
      co_return false;
    }
  }
  // Let go as its first bytes came: answered busy, its request having begun.
  if (!counted_as(st, conn, Counted::Reading)) {
    co_await let_go(st, conn, buffer, parser);
    co_return false;
  }
  co_await bhttp::async_read_header(conn.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A body framed otherwise than by its Content-Length or by `chunked` alone (or a head the
  // reading of its framing and Beast's would differ on): answered 400 or 501, and the connection
  // closes. Past this, Beast frames the body as that one reading says.
  if (!conn.let_go) {
    if (const auto refusal = refusal_of_framing(parser, ec)) {
      co_await refuse_framing(st, conn, parser, in, *refusal);
      co_return false;
    }
  }
  if (ec || conn.let_go) {
    co_await stop_reading(st, conn, buffer, parser);
    co_return false;
  }

  st.memory->request_begun();
  const auto& header = parser.get();
  const std::string_view target = header.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  in.plan = st.table.plan(header.method_string(), path);
  in.version = header.version();
  in.head = header.method() == bhttp::verb::head;
  in.keep_alive = keeps_alive(header);
  in.unread_body = false;
  in.kept = parser.is_done() ? whole_answer(in, header.method_string(), path) : nullptr;
  if (!in.kept) in.req = to_request(parser, conn.peer);
  if (!parser.is_done()) {
    const bool read = co_await read_body(st, conn, buffer, parser, in);
    if (!read) co_return false;
  }
  // Let go as its last bytes came: answered busy all the same, its place given before it was whole.
  if (!counted_as(st, conn, Counted::Whole)) {
    co_await let_go(st, conn, buffer, parser);
    co_return false;
  }
  conn.reading = false;
  conn.served = true;
  co_return true;
}

// After refusing a body that is too large, the rest of it is read and dropped for a while before
// the connection closes: closing with unread bytes resets the connection, and the client would
// lose the answer.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;

// Half-closes the connection and drops what the client still sends, for a bounded time and size.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kDrainTimeout);
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (!ec && total < kDrainLimit) {
    total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Writes the answer within the write limit (to a HEAD request its header alone, with the length
// of the body it leaves out), saying whether the connection stays open after it.
asio::awaitable<beast::error_code> write_answer(State& st, beast::tcp_stream& stream, const Incoming& in,
                                                http::Response res) {
  beast::error_code ec;
  const int status = res.status;
  stream.expires_after(st.limits.write);
  if (in.head) {
    auto out = head_message(res, in.version, in.keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto out = full_message(std::move(res), in.version, in.keep_alive);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  http::log_request(in.observed, ec ? kClientLeft : status);
  co_return ec;
}

// Writes a kept answer with the request's id in one gather write, within the write limit: its
// header as built once for this shape of request (kept_head), then the answer's own body.
asio::awaitable<beast::error_code> write_kept(State& st, beast::tcp_stream& stream, const Incoming& in,
                                              http::RequestId id) {
  beast::error_code ec;
  const std::shared_ptr<const KeptHead> head = kept_head(in.kept, in.version, in.head, in.keep_alive);
  const std::array<asio::const_buffer, 4> wire{asio::buffer(head->before_id), asio::buffer(id.text),
                                               asio::buffer(head->after_id),
                                               in.head ? asio::const_buffer() : asio::buffer(in.kept->body)};
  stream.expires_after(st.limits.write);
  co_await asio::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
  // Nothing ran: it took no millisecond.
  logging::request(id.view(), in.req.method, in.req.path, ec ? kClientLeft : in.kept->status, 0);
  co_return ec;
}

}  // namespace server
